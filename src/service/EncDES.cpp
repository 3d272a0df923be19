#include "EncDES.h"

#include <QByteArray>

#include <nettle/des.h>

#include <algorithm>
#include <cstring>

namespace {

int HexDigit(char16_t C)
{
    if (C >= u'0' && C <= u'9')
        return C - u'0';
    if (C >= u'A' && C <= u'F')
        return C - u'A' + 10;
    if (C >= u'a' && C <= u'f')
        return C - u'a' + 10;
    return -1;
}

} // namespace

QString HexDesDecrypt(const QString &CipherHex, const QString &Key, bool *Ok, QString *ErrorText)
{
    if (Ok)
        *Ok = false;
    if (ErrorText)
        ErrorText->clear();

    // Two characters per byte; a final single character is not read.
    const qsizetype ByteCount = CipherHex.size() / 2;
    QByteArray Cipher(ByteCount, Qt::Uninitialized);
    for (qsizetype I = 0; I < ByteCount; ++I) {
        const int High = HexDigit(CipherHex[2 * I].unicode());
        const int Low = HexDigit(CipherHex[2 * I + 1].unicode());
        if (High < 0 || Low < 0) {
            if (ErrorText)
                *ErrorText = QStringLiteral("错误: 这不是一个16进制字符");
            return QString();
        }
        Cipher[I] = static_cast<char>((High << 4) | Low);
    }

    QByteArray Plain = DesEcbDecrypt(Key.toUtf8(), Cipher);
    qsizetype End = Plain.size();
    while (End > 0 && Plain[End - 1] == '\0')
        --End;
    Plain.truncate(End);

    if (Ok)
        *Ok = true;
    return QString::fromUtf8(Plain);
}

QByteArray DesEcbDecrypt(const QByteArray &Key, const QByteArray &Cipher)
{
    // des_set_key ignores the parity bits and answers 0 for weak and semi-weak
    // keys, but sets the schedule all the same; the service chooses the key, so
    // a weak one is used as it is.
    uint8_t KeyBytes[DES_KEY_SIZE] = {};
    std::memcpy(KeyBytes, Key.constData(), std::min<size_t>(DES_KEY_SIZE, size_t(Key.size())));
    des_ctx Context;
    (void)des_set_key(&Context, KeyBytes);

    const size_t Length = size_t(Cipher.size()) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
    QByteArray Plain(qsizetype(Length), Qt::Uninitialized);
    if (Length > 0)
        des_decrypt(&Context, Length, reinterpret_cast<uint8_t *>(Plain.data()),
                    reinterpret_cast<const uint8_t *>(Cipher.constData()));
    return Plain;
}
