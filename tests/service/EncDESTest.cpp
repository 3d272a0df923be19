// DES decryption of the FTP account fields: the published known answers, the
// key and hexadecimal rules, and agreement with an independent implementation.
#include "ChildProcess.h"
#include "EncDES.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace {

std::string U8(const QString &S) { return S.toStdString(); }

// Known answers: FIPS 81 appendix B (ECB example) and the NIST SP 800-17
// validation tables (variable plaintext, variable key, permutation and
// substitution tests). Several keys are weak keys with wrong parity on purpose.
TEST(EncDES, MatchesThePublishedKnownAnswers)
{
    struct Vector {
        const char *Key, *Plain, *Cipher;
    };
    const Vector Vectors[] = {
        // FIPS 81: "Now is the time for all " under 0123456789ABCDEF
        {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        // SP 800-17 variable plaintext (key 0101010101010101, a weak key)
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        // SP 800-17 variable key
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
        // SP 800-17 permutation and substitution tests
        {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
        // Parity bits ignored: the all-zero key is 0101010101010101.
        {"0000000000000000", "8000000000000000", "95f8a5e5dd31d900"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
    };
    for (const auto &V : Vectors) {
        SCOPED_TRACE(V.Key);
        EXPECT_EQ(DesEcbDecrypt(QByteArray::fromHex(V.Key), QByteArray::fromHex(V.Cipher)).toHex(),
                  QByteArray(V.Plain));
    }
}

TEST(EncDES, KeyAndHexadecimalRules)
{
    struct Case {
        const char *Name;
        QString Hex;
        QString Key;
        bool Ok;
        QString Plain;
    };
    // "hello", zero-padded, under the key "zantKova", made with
    // `openssl enc -des-ecb -nopad` (the round trip below checks more such texts).
    const QString KeyText = "zantKova";
    const QString HelloHex = "87e9c45c6c94982d";
    const Case Cases[] = {
        {"lower case", HelloHex, KeyText, true, "hello"},
        {"upper case", HelloHex.toUpper(), KeyText, true, "hello"},
        {"final odd character ignored (17 characters)", HelloHex + "7", KeyText, true, "hello"},
        {"final odd non-hex character ignored", HelloHex + "z", KeyText, true, "hello"},
        {"incomplete final block dropped (12 bytes)", HelloHex + "00112233", KeyText, true, "hello"},
        {"longer key cut to 8 bytes", HelloHex, KeyText + "-and-more", true, "hello"},
        {"fewer than 8 bytes give nothing", "0011223344", KeyText, true, ""},
        {"empty", "", KeyText, true, ""},
        {"not hexadecimal", "87e9c45c6c94982g", KeyText, false, ""},
        {"blank inside", "87e9c45c 6c94982d", KeyText, false, ""},
        {"sign", "-7e9c45c6c94982d", KeyText, false, ""},
        {"full-width digit", QStringLiteral("８7e9c45c6c94982d"), KeyText, false, ""},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        bool Ok = !C.Ok;
        QString Error = "stale";
        EXPECT_EQ(U8(HexDesDecrypt(C.Hex, C.Key, &Ok, &Error)), U8(C.Plain));
        EXPECT_EQ(Ok, C.Ok);
        EXPECT_EQ(U8(Error), C.Ok ? "" : "错误: 这不是一个16进制字符");
    }

    // An empty key is eight zero bytes, a short key is zero-padded: "hello"
    // under the all-zero key and under "ab".
    EXPECT_EQ(U8(HexDesDecrypt("6eff9dee14c40f43", QString())), "hello");
    EXPECT_EQ(U8(HexDesDecrypt("23f83e4cfe097ec4", "ab")), "hello");
    // Only trailing zero bytes go: eight zero bytes decrypt to nothing, while the
    // cipher itself keeps them.
    EXPECT_EQ(U8(HexDesDecrypt("8ca64de9c1b123a7", QString())), "");
    EXPECT_EQ(DesEcbDecrypt("", QByteArray::fromHex("8ca64de9c1b123a7")), QByteArray(8, '\0'));
}

// Encrypts with an implementation that shares no code with ours: openssl's
// command line (legacy provider), else pycryptodome. Empty when neither runs.
// The tools read and write files: children are started with fork and exec
// (see ChildProcess.h), which gives them no pipes.
QByteArray EncryptIndependently(const QByteArray &Key8, const QByteArray &Plain, QString *Tool)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return QByteArray();
    const QString in = dir.filePath(QStringLiteral("plain")), out = dir.filePath(QStringLiteral("cipher"));
    {
        QFile file(in);
        if (!file.open(QIODevice::WriteOnly) || file.write(Plain) != Plain.size())
            return QByteArray();
    }
    const auto run = [&](const QString &Program, const QStringList &Arguments) {
        QFile::remove(out);
        TChildProcess child;
        if (!child.Start(Program, Arguments, QStringLiteral("/dev/null")) || !child.WaitForFinished(10000)
            || !child.NormalExit() || child.ExitCode() != 0)
            return false;
        QFile file(out);
        return file.open(QIODevice::ReadOnly);
    };
    const auto read = [&] {
        QFile file(out);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QString OpenSsl = QStandardPaths::findExecutable("openssl");
    if (!OpenSsl.isEmpty()
        && run(OpenSsl, {"enc", "-des-ecb", "-provider", "legacy", "-provider", "default", "-nopad", "-K",
                         QString::fromLatin1(Key8.toHex()), "-in", in, "-out", out})) {
        *Tool = "openssl";
        return read();
    }
    for (const QString &Python : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        if (run(Python, {"-c", "import sys\n"
                               "try:\n from Cryptodome.Cipher import DES\n"
                               "except ImportError:\n from Crypto.Cipher import DES\n"
                               "k=bytes.fromhex(sys.argv[1]); d=open(sys.argv[2],'rb').read()\n"
                               "open(sys.argv[3],'wb').write(DES.new(k, DES.MODE_ECB).encrypt(d))\n",
                         QString::fromLatin1(Key8.toHex()), in, out})) {
            *Tool = "pycryptodome";
            return read();
        }
    }
    return QByteArray();
}

TEST(EncDES, RoundTripsWithAnIndependentEncryption)
{
    struct Case {
        QString Key;
        QString Plain;
    };
    const Case Cases[] = {
        {"zantKova", "hello"}, // also the fixture of KeyAndHexadecimalRules
        {"AppFor", "ftp.example.net"},                                       // short key, zero-padded
        {"k3y-that-is-longer", QStringLiteral("密码: p\"a\\ss 一二三四五六七八九十")}, // cut, several blocks
        {"", "21"},                                                          // empty key: weak all-zero key
        {QStringLiteral("密钥"), "exactly8"},                                  // key of multi-byte characters
        {"zantKova", QString::fromLatin1("a\0b", 3)},                          // an inner zero byte stays
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(U8(C.Key));
        QByteArray Key8 = C.Key.toUtf8().left(8);
        Key8.append(8 - Key8.size(), '\0');
        QByteArray Plain = C.Plain.toUtf8();
        Plain.append((8 - Plain.size() % 8) % 8, '\0');
        QString Tool;
        const QByteArray Cipher = EncryptIndependently(Key8, Plain, &Tool);
        if (Cipher.isEmpty())
            GTEST_SKIP() << "neither `openssl enc -des-ecb` (legacy provider) nor pycryptodome is available";
        ASSERT_EQ(Cipher.size(), Plain.size()) << Tool.toStdString();
        bool Ok = false;
        EXPECT_EQ(U8(HexDesDecrypt(QString::fromLatin1(Cipher.toHex()), C.Key, &Ok)), U8(C.Plain)) << Tool.toStdString();
        EXPECT_TRUE(Ok);
        EXPECT_EQ(U8(HexDesDecrypt(QString::fromLatin1(Cipher.toHex().toUpper()), C.Key)), U8(C.Plain));
    }
}

} // namespace
