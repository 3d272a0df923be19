// libFuzzer target: every decoder of the service answers and HexDesDecrypt get
// the same arbitrary bytes. They must not crash, and a login result that was
// read must survive being written for the page and read again.
#include "EncDES.h"
#include "ServicePageJson.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantGlobal_Song_V3_Json.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // Not null-terminated on purpose: the parser must stay within Size.
    const QByteArray Bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(Data), qsizetype(Size));

    // Answers as raw bytes, as they come off the wire.
    {
        TAppConfigResult R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TMyInfoResult R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TNotifyMyStatusResult R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TDetectorResult R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TZantSongFile R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TZantSongFiles R;
        FromJsonUtf8(Bytes, R);
    }
    {
        TDownSongAddr R;
        FromJsonUtf8(Bytes, R, QStringLiteral("AppFor"));
    }

    // The same as text, and the login round trip through the page's form.
    const QString Text = QString::fromUtf8(Bytes);
    {
        TLoginResult R;
        FromJson(Text, R);
        TLoginResult Back;
        if (!FromJson(ToJson(R), Back) || !(Back == R))
            std::abort();
    }

    // DES: the first byte picks how much of the rest is the key.
    if (Size > 0) {
        const size_t KeyLength = std::min<size_t>(Data[0] % 17, Size - 1);
        const QString Key = QString::fromUtf8(reinterpret_cast<const char *>(Data + 1), qsizetype(KeyLength));
        const QString Hex = QString::fromLatin1(reinterpret_cast<const char *>(Data + 1 + KeyLength),
                                                qsizetype(Size - 1 - KeyLength));
        bool Ok = false;
        const QString Plain = HexDesDecrypt(Hex, Key, &Ok);
        if (!Ok && !Plain.isEmpty())
            std::abort();
    }
    return 0;
}
