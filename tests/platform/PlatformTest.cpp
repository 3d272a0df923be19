#include "Drives.h"
#include "InstanceLock.h"
#include "IniFile.h"
#include "Paths.h"
#include "SecretProtect.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

class PlatformTest : public SandboxTest
{
};

} // namespace

TEST(DrivesTest, FindRoomiestPicksLastOfTheLargest)
{
    struct Case { QList<qint64> free; int expected; };
    const Case cases[] = {
        {{10, 10}, 1},         // a tie: the later wins
        {{50, 10, 10}, 0},
        {{5, 10, 3}, 1},
        {{-1, 5}, 1},          // a failed query is never chosen
        {{-1}, -1},
        {{}, -1},
        {{0, 0}, -1},          // a full filesystem is no place for songs
    };
    for (const Case &c : cases)
        EXPECT_EQ(Platform::FindRoomiest(c.free), c.expected);
}

TEST(DrivesTest, SystemAndPseudoMountsAreNotFixedDrives)
{
    using Platform::TMountInfo;
    struct Case { TMountInfo mount; bool fixed; };
    const Case cases[] = {
        {{QStringLiteral("/dev/sda1"), QStringLiteral("/"), QStringLiteral("ext4"), false}, false},
        {{QStringLiteral("/dev/sda2"), QStringLiteral("/boot"), QStringLiteral("ext4"), false}, false},
        {{QStringLiteral("proc"), QStringLiteral("/proc"), QStringLiteral("proc"), false}, false},
        {{QStringLiteral("tmpfs"), QStringLiteral("/mnt/ram"), QStringLiteral("tmpfs"), false}, false},
        {{QStringLiteral("/dev/sdb1"), QStringLiteral("/"), QStringLiteral("ext4"), true}, false},
        {{QStringLiteral("/dev/sdb1"), QStringLiteral("/"), QStringLiteral("vfat"), false}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Platform::IsFixedDataMount(c.mount), c.fixed) << c.mount.MountPoint.toStdString();
}

TEST_F(PlatformTest, AFolderForDownloadsIsTriedBeforeItIsTaken)
{
    QDir().mkpath(Root() + QStringLiteral("/songs"));
    QFile file(Root() + QStringLiteral("/a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case
    {
        QString Path;
        bool Usable;
        const char *Problem;  // part of the refusal
    };
    const Case cases[] = {
        {Root() + QStringLiteral("/songs"), true, ""},
        {Root() + QStringLiteral("/not/yet/made"), true, ""},  // can be made: not made now
        {Root() + QStringLiteral("/a-file"), false, "不是文件夹"},
        // Nothing can be written there, whatever the permission bits say to root.
        {QStringLiteral("/proc"), false, "此文件夹不能写入"},
        {QStringLiteral("/proc/zant-nowhere/songs"), false, "无法在 /proc 中创建下载文件夹"},
        {QStringLiteral("  "), false, "没有选择文件夹"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        const Platform::TFolderCheck check = Platform::CheckWritableFolder(c.Path);
        EXPECT_EQ(check.Usable, c.Usable);
        EXPECT_TRUE(check.Problem.contains(QString::fromUtf8(c.Problem))) << check.Problem.toStdString();
        if (c.Usable) {
            EXPECT_GT(check.FreeBytes, 0);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(Root() + QStringLiteral("/not")));
    // The probe leaves nothing behind.
    EXPECT_EQ(QDir(Root() + QStringLiteral("/songs")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

TEST_F(PlatformTest, FreeSpaceAndMountPointOfAFolderNotYetMade)
{
    const QString missing = Root() + QStringLiteral("/not/yet/there");
    EXPECT_GT(Platform::FreeBytesOfFilesystem(missing), 0);
    EXPECT_GE(Platform::FreeBytesOfFilesystem(missing), Platform::FreeBytesForUser(missing));
    EXPECT_FALSE(Platform::MountPointOf(missing).isEmpty());
}

TEST_F(PlatformTest, IniReadingLikeTheVenueTools)
{
    const QString path = WriteFile(QStringLiteral("system.ini"),
        "\xEF\xBB\xBF; comment\n[Misc]\nPctPrecision = 1\r\nrepeatspace=3\nBad=12x\n"
        "[Naming]\nFormula=n?;a?\nQuoted=\" x \"\nANull='佚名'\nMixed='x\"\nLone='\n"
        "[misc]\nPctPrecision=9\n");
    const TIniFile ini(path);
    EXPECT_TRUE(ini.Exists());
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("MISC"), QStringLiteral("pctprecision"), 2), 1);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Misc"), QStringLiteral("RepeatSpace"), 10), 3);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Misc"), QStringLiteral("Bad"), 10), 10);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Misc"), QStringLiteral("Missing"), 10), 10);
    EXPECT_EQ(ini.ReadString(QStringLiteral("Naming"), QStringLiteral("Formula"), QString()), QStringLiteral("n?;a?"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Naming"), QStringLiteral("Quoted"), QString()), QStringLiteral(" x "));
    // Single quotes go too, like double ones; quotes that do not pair stay.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Naming"), QStringLiteral("ANull"), QString()), QStringLiteral("佚名"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Naming"), QStringLiteral("Mixed"), QString()), QStringLiteral("'x\""));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Naming"), QStringLiteral("Lone"), QString()), QStringLiteral("'"));

    const TIniFile none(Root() + QStringLiteral("/none.ini"));
    EXPECT_FALSE(none.Exists());
    EXPECT_EQ(none.ReadInteger(QStringLiteral("Misc"), QStringLiteral("PctPrecision"), 2), 2);
}

TEST_F(PlatformTest, SecretsRoundTripAndRefuseForeignTexts)
{
    const QString secret = QStringLiteral("pässwörd;'\"");
    const std::optional<QString> sealed = Platform::ProtectSecret(secret);
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(sealed->contains(QStringLiteral("pä")));
    EXPECT_NE(*Platform::ProtectSecret(secret), *sealed); // a fresh nonce each time
    EXPECT_EQ(Platform::UnprotectSecret(*sealed), secret);

    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(Platform::UserDataFolder() + QStringLiteral("/secret.key")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    QString tampered = *sealed;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == u'A' ? u'B' : u'A';
    for (const QString &foreign : {QStringLiteral("plain"), QStringLiteral("zp1:"), QStringLiteral("zp1:!!"), tampered})
        EXPECT_FALSE(Platform::UnprotectSecret(foreign)) << foreign.toStdString();
    EXPECT_EQ(Platform::ProtectSecret(QString()), QString());
}

TEST_F(PlatformTest, FoldersFollowTheEnvironment)
{
    EXPECT_EQ(Platform::ProgramFolder(), ProgramDir());
    EXPECT_EQ(Platform::ProgramFile(QStringLiteral("system.ini")), ProgramDir() + QStringLiteral("/system.ini"));
    EXPECT_TRUE(Platform::UserDataFolder().startsWith(LocalAppData() + u'/'));
}

namespace {

// Sets an environment variable for the scope; the old value comes back after.
class TEnvScope
{
public:
    TEnvScope(const char *Name, const QByteArray &Value) : FName(Name), FHad(qEnvironmentVariableIsSet(Name))
    {
        FOld = qgetenv(Name);
        qputenv(Name, Value);
    }
    ~TEnvScope()
    {
        if (FHad)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }

private:
    const char *FName;
    bool FHad;
    QByteArray FOld;
};

} // namespace

TEST_F(PlatformTest, InstanceLockTellsAHeldLockFromOneThatCannotBeMade)
{
    using Lock = Platform::TInstanceLock;
    const QByteArray runtime = QFile::encodeName(Root() + QStringLiteral("/run"));
    ASSERT_TRUE(QDir().mkpath(Root() + QStringLiteral("/run")));
    const QByteArray missing = QFile::encodeName(Root() + QStringLiteral("/gone"));
    // (runtime folder, temporary folder, first lock, second lock of the same key)
    struct Case
    {
        const char *What;
        QByteArray Runtime, Temp;
        Lock::TLockResult First, Second;
    } cases[] = {
        {"usable runtime folder", runtime, runtime, Lock::lrLocked, Lock::lrHeld},
        {"runtime folder gone, temporary folder usable", missing, runtime, Lock::lrLocked, Lock::lrHeld},
        // Files cannot be made in /proc, not even by root.
        {"read-only runtime folder", "/proc", runtime, Lock::lrUnavailable, Lock::lrUnavailable},
        {"runtime folder gone, temporary folder read-only", missing, "/proc", Lock::lrUnavailable,
         Lock::lrUnavailable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        TEnvScope xdg("XDG_RUNTIME_DIR", c.Runtime);
        TEnvScope tmp("TMPDIR", c.Temp);
        Lock first(QStringLiteral("/opt/zantKova/zantKova"));
        Lock second(QStringLiteral("/opt/zantKova/zantKova"));
        EXPECT_EQ(first.TryLock(), c.First);
        EXPECT_EQ(second.TryLock(), c.Second);
        EXPECT_EQ(first.Locked(), c.First == Lock::lrLocked);
        EXPECT_EQ(first.Error().isEmpty(), c.First != Lock::lrUnavailable) << first.Error().toStdString();
        // Let go, the lock is free for the next one.
        first.Unlock();
        if (c.First == Lock::lrLocked) {
            EXPECT_EQ(second.TryLock(), Lock::lrLocked);
        }
    }
}
