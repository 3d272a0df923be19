// The pin file: first use, the same key, a changed key (refused and noted),
// the operator's accept and forget, and files that hold what no version of the
// program wrote.
#include "TlsPins.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Platform;

namespace {

QByteArray Key(char Fill)
{
    return QByteArray(32, Fill);
}

QByteArray ReadAll(const QString &Path)
{
    QFile file(Path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString &Path, const QByteArray &Content)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(Content);
}

const TTlsPin *Find(const QList<TTlsPin> &Pins, const QString &Server)
{
    for (const TTlsPin &pin : Pins)
        if (pin.Server == Server)
            return &pin;
    return nullptr;
}

} // namespace

TEST(TlsPins, FirstUseSameChangedAcceptForget)
{
    enum TOp { Check, Accept, Forget };
    const QString a = QStringLiteral("ftp.example.org:21");
    const QString b = QStringLiteral("[::1]:2121");
    const struct
    {
        const char *name;
        TOp op;
        QString server;
        char key;
        int result;        // TPinResult for Check, TPinEdit otherwise
        char remembered;   // what the file decides for server afterwards; 0: nothing
        char offered;      // the key noted as offered afterwards; 0: none
    } steps[] = {
        {"first use pins", Check, a, 'A', int(TPinResult::Pinned), 'A', 0},
        {"same key matches", Check, a, 'A', int(TPinResult::Matches), 'A', 0},
        {"another server pins apart", Check, b, 'C', int(TPinResult::Pinned), 'C', 0},
        {"changed key is refused and noted", Check, a, 'B', int(TPinResult::Changed), 'A', 'B'},
        {"and refused again, not replaced", Check, a, 'B', int(TPinResult::Changed), 'A', 'B'},
        {"a key never shown cannot be accepted", Accept, a, 'Z', int(TPinEdit::NotOffered), 'A', 'B'},
        {"the old key still matches", Check, a, 'A', int(TPinResult::Matches), 'A', 'B'},
        {"the offered key is accepted", Accept, a, 'B', int(TPinEdit::Done), 'B', 0},
        {"the accepted key matches", Check, a, 'B', int(TPinResult::Matches), 'B', 0},
        {"the old key is now the changed one", Check, a, 'A', int(TPinResult::Changed), 'B', 'A'},
        {"forget", Forget, a, 0, int(TPinEdit::Done), 0, 0},
        {"forget twice", Forget, a, 0, int(TPinEdit::NoSuchServer), 0, 0},
        {"accept after forget", Accept, a, 'A', int(TPinEdit::NoSuchServer), 0, 0},
        {"after forget the next key pins anew", Check, a, 'D', int(TPinResult::Pinned), 'D', 0},
        {"the other server kept its key", Check, b, 'C', int(TPinResult::Matches), 'C', 0},
    };
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("keys/FtpTlsKeys.txt"));
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        int result = -1;
        QByteArray remembered;
        switch (s.op) {
        case Check:
            result = int(CheckTlsPin(file, s.server, Key(s.key), &remembered));
            if (result == int(TPinResult::Changed)) {
                EXPECT_EQ(remembered, Key(s.remembered));
            }
            break;
        case Accept:
            result = int(AcceptTlsKey(file, s.server, Key(s.key)));
            break;
        case Forget:
            result = int(ForgetTlsPin(file, s.server));
            break;
        }
        EXPECT_EQ(result, s.result);
        QList<TTlsPin> pins;
        ASSERT_TRUE(ReadTlsPins(file, pins));
        const TTlsPin *pin = Find(pins, s.server);
        if (!s.remembered) {
            EXPECT_EQ(pin, nullptr);
            continue;
        }
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->KeyHash, Key(s.remembered));
        EXPECT_EQ(pin->OfferedHash, s.offered ? Key(s.offered) : QByteArray());
        EXPECT_TRUE(pin->FirstSeen.isValid());
        // Owner only, from the first write on.
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(TlsPins, FilesOfEarlierVersionsAndHostileLines)
{
    const QByteArray keyA = Key('A').toBase64();
    const QByteArray keyB = Key('B').toBase64();
    const struct
    {
        const char *name;
        QByteArray content;
        QStringList listed;  // the servers the settings page may show, in order
        QString server;      // then checked with key A
        int result;
    } cases[] = {
        // A file of the first version: two fields a line, nothing else.
        {"earlier version", "h1.example:21 " + keyA + "\nh2.example:990 " + keyB + "\n",
         {QStringLiteral("h1.example:21"), QStringLiteral("h2.example:990")}, QStringLiteral("h1.example:21"),
         int(TPinResult::Matches)},
        {"earlier version, no last line break", "h1.example:21 " + keyB,
         {QStringLiteral("h1.example:21")}, QStringLiteral("h1.example:21"), int(TPinResult::Changed)},
        // The first line of a server decides; the second is not listed again.
        {"duplicate server", "h1.example:21 " + keyA + "\nh1.example:21 " + keyB + "\n",
         {QStringLiteral("h1.example:21")}, QStringLiteral("h1.example:21"), int(TPinResult::Matches)},
        // Names that would be markup, a path or a second entry: never listed,
        // never matched, and a real server beside them is still found.
        {"hostile names", "<img/src=x>:21 " + keyA + "\n../../etc/passwd:21 " + keyA + "\n'x');alert(1)//:21 "
         + keyA + "\nh1.example:21\t" + keyA + "\n#offered <b>:21 " + keyB + " 5\nh1.example:21 " + keyA + "\n",
         {QStringLiteral("h1.example:21")}, QStringLiteral("h1.example:21"), int(TPinResult::Matches)},
        // A key that is no base64 SHA-256 still refuses (it is listed without
        // a fingerprint, so that the operator can forget it).
        {"broken key", "h1.example:21 not*base64\n", {QStringLiteral("h1.example:21")},
         QStringLiteral("h1.example:21"), int(TPinResult::Changed)},
        {"binary junk", QByteArray("\x00\xff\xfe\r\n\x1b[2J\n", 10) + "h1.example:21 " + keyA + "\r\n",
         {QStringLiteral("h1.example:21")}, QStringLiteral("h1.example:21"), int(TPinResult::Matches)},
        // Notes with times that are no times give no time.
        {"bad notes", "h1.example:21 " + keyA + "\n#seen h1.example:21 yesterday\n#seen h1.example:21 -4\n",
         {QStringLiteral("h1.example:21")}, QStringLiteral("h1.example:21"), int(TPinResult::Matches)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("FtpTlsKeys.txt"));
        WriteAll(file, c.content);
        QList<TTlsPin> pins;
        ASSERT_TRUE(ReadTlsPins(file, pins));
        QStringList listed;
        for (const TTlsPin &pin : pins) {
            listed << pin.Server;
            EXPECT_TRUE(IsPinServer(pin.Server));
            EXPECT_TRUE(pin.KeyHash.isEmpty() || pin.KeyHash.size() == 32);
            EXPECT_TRUE(pin.OfferedHash.isEmpty() || pin.OfferedHash.size() == 32);
            EXPECT_FALSE(pin.FirstSeen.isValid());
        }
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(int(CheckTlsPin(file, c.server, Key('A'))), c.result);
        // A hostile name given by the page is refused before the file is read.
        EXPECT_EQ(ForgetTlsPin(file, QStringLiteral("../../etc/passwd:21")), TPinEdit::NoSuchServer);
        EXPECT_EQ(AcceptTlsKey(file, QStringLiteral("<img/src=x>:21"), Key('A')), TPinEdit::NotOffered);
        // What this version does not understand is kept as it was.
        const QByteArray after = ReadAll(file);
        for (const QByteArray &line : c.content.split('\n'))
            if (!line.trimmed().isEmpty() && !line.startsWith("h1.example") && !line.startsWith("#seen")) {
                EXPECT_TRUE(after.contains(line)) << line.toStdString();
            }
    }
}

TEST(TlsPins, FileThatCannotBeReadFails)
{
    QTemporaryDir dir;
    // A folder where the file should be cannot be read as a file.
    const QString file = dir.filePath(QStringLiteral("FtpTlsKeys.txt"));
    ASSERT_TRUE(QDir().mkpath(file));
    QList<TTlsPin> pins;
    EXPECT_FALSE(ReadTlsPins(file, pins));
    EXPECT_EQ(CheckTlsPin(file, QStringLiteral("h1.example:21"), Key('A')), TPinResult::Failed);
    EXPECT_EQ(ForgetTlsPin(file, QStringLiteral("h1.example:21")), TPinEdit::Failed);
}

TEST(TlsPins, FingerprintsReadBack)
{
    const QByteArray hash = QByteArray::fromHex("00ff10ab");
    EXPECT_EQ(TlsFingerprint(hash), QStringLiteral("00:FF:10:AB"));
    EXPECT_EQ(TlsFingerprintHash(QStringLiteral("00:FF:10:AB")), hash);
    EXPECT_EQ(TlsFingerprintHash(QStringLiteral("00ff10ab")), hash);
    EXPECT_TRUE(TlsFingerprintHash(QStringLiteral("00:FF:1")).isEmpty());
    EXPECT_TRUE(TlsFingerprintHash(QStringLiteral("zz:00")).isEmpty());
}
