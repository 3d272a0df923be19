#include "TestSupport.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <thread>

namespace {

class AppDataTest : public SandboxTest
{
};

QString ExpectedFile(const QString &Root)
{
    const QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return Root + u'/' + base + u'/' + base + QStringLiteral(".dat");
}

} // namespace

TEST_F(AppDataTest, FirstStartCreatesFileWithDefaults)
{
    TZantAppData store;
    EXPECT_EQ(store.FilePath(), ExpectedFile(LocalAppData()));
    EXPECT_TRUE(QFile::exists(store.FilePath()));
    const std::pair<const char *, const char *> defaults[] = {
        {"DownThreadMax", "3"},        {"DiskFreeWarning", "100"},
        {"FtpTimeOut_Connect", "3000"}, {"FtpTimeOut_Read", "30000"},
        {"FtpTimeOut_Transfer", "10000"}, {"NAMINGFormula", "n?_a?_l?"},
    };
    for (const auto &[key, value] : defaults)
        EXPECT_EQ(store.GetSetting(QString::fromLatin1(key)), QString::fromLatin1(value)) << key;
    EXPECT_EQ(store.GetSetting(QStringLiteral("DownloadPath")), QString());
    EXPECT_EQ(store.GetSettingAsInteger(QStringLiteral("FtpTimeOut_Read")), 30000);
}

TEST_F(AppDataTest, FolderFallsBackToAppDataThenXdgDataHome)
{
    qunsetenv("LOCALAPPDATA");
    qputenv("APPDATA", QFile::encodeName(Root() + QStringLiteral("/roaming")));
    EXPECT_EQ(TZantAppData().FilePath(), ExpectedFile(Root() + QStringLiteral("/roaming")));

    qunsetenv("APPDATA");
    qputenv("XDG_DATA_HOME", QFile::encodeName(Root() + QStringLiteral("/xdg")));
    EXPECT_EQ(TZantAppData().FilePath(), ExpectedFile(Root() + QStringLiteral("/xdg")));

    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(TZantAppData().FilePath(), ExpectedFile(Home() + QStringLiteral("/.local/share")));
}

TEST_F(AppDataTest, SecondConstructionKeepsUserValuesAndDeletedRows)
{
    {
        TZantAppData store;
        EXPECT_TRUE(store.SetSetting(QStringLiteral("DownThreadMax"), QStringLiteral("5")));
        SQLite::Database db(store.FilePath().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("delete from settings where KeyName='DiskFreeWarning'");
    }
    TZantAppData again;
    EXPECT_EQ(again.GetDownThreadMax(), 5);
    EXPECT_EQ(again.GetSetting(QStringLiteral("DiskFreeWarning")), QString());
    EXPECT_EQ(again.GetSettingAsInteger(QStringLiteral("DiskFreeWarning")), 0);
}

TEST_F(AppDataTest, IntegerReadingRules)
{
    TZantAppData store;
    struct Case { const char *stored; int asInteger; int threadMax; };
    const Case cases[] = {
        {"abc", 0, 3}, {"", 0, 3}, {"4", 4, 4}, {"-2", -2, -2}, {"12.5", 0, 3}, {"007", 7, 7},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(store.SetSetting(QStringLiteral("DownThreadMax"), QString::fromLatin1(c.stored)));
        EXPECT_EQ(store.GetSettingAsInteger(QStringLiteral("DownThreadMax")), c.asInteger) << c.stored;
        EXPECT_EQ(store.GetDownThreadMax(), c.threadMax) << c.stored;
    }
    EXPECT_EQ(store.GetSettingAsInteger(QStringLiteral("NoSuchKey")), 0);
}

TEST_F(AppDataTest, ValuesAndKeysStoredVerbatim)
{
    TZantAppData store;
    const QString longValue(10000, u'歌');
    const QString trickyKey = QStringLiteral("a'b\"c;d -- drop table settings; ");
    EXPECT_TRUE(store.SetSetting(trickyKey, QStringLiteral("x';y\"")));
    EXPECT_TRUE(store.SetSetting(QStringLiteral("LongValue_LongerThanTwentyChars"), longValue));
    EXPECT_TRUE(store.SetSetting(QStringLiteral("NAMINGFormula"), QStringLiteral("n?_a?_l?")));

    TZantAppData reopened;
    EXPECT_EQ(reopened.GetSetting(trickyKey), QStringLiteral("x';y\""));
    EXPECT_EQ(reopened.GetSetting(QStringLiteral("LongValue_LongerThanTwentyChars")), longValue);
    EXPECT_EQ(reopened.GetSetting(QStringLiteral("DownThreadMax")), QStringLiteral("3"));
}

TEST_F(AppDataTest, EmptyFileWithoutTableGetsTableAndDefaults)
{
    const QString path = ExpectedFile(LocalAppData());
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile(path).open(QIODevice::WriteOnly);
    ASSERT_EQ(QFileInfo(path).size(), 0);

    TZantAppData store;
    EXPECT_EQ(store.GetSetting(QStringLiteral("FtpTimeOut_Connect")), QStringLiteral("3000"));
    EXPECT_TRUE(store.SetSetting(QStringLiteral("ImportPath"), QStringLiteral("/x")));
    EXPECT_EQ(store.GetImportPath(), QStringLiteral("/x"));
}

TEST_F(AppDataTest, UnreadableFileFailsQuietly)
{
    const QString path = ExpectedFile(LocalAppData());
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x')); // not a database
    file.close();

    TZantAppData store;
    EXPECT_EQ(store.GetSetting(QStringLiteral("DownThreadMax")), QString());
    EXPECT_EQ(store.GetDownThreadMax(), 3);
    EXPECT_FALSE(store.SetSetting(QStringLiteral("DownThreadMax"), QStringLiteral("4")));
    file.open(QIODevice::ReadOnly);
    EXPECT_EQ(file.readAll(), QByteArray(4096, 'x')); // left as it was
}

TEST_F(AppDataTest, ProxyPasswordIsProtectedOnDisk)
{
    const QString secret = QStringLiteral("s3cr3t-Pässwort");
    {
        TZantAppData store;
        ASSERT_TRUE(store.SetSetting(QStringLiteral("Proxy_Password"), secret));
        EXPECT_EQ(store.GetSetting(QStringLiteral("Proxy_Password")), secret);
    }
    QFile file(ExpectedFile(LocalAppData()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains(secret.toUtf8()));
    EXPECT_FALSE(bytes.contains("s3cr3t"));
    EXPECT_EQ(TZantAppData().GetSetting(QStringLiteral("Proxy_Password")), secret);

    // A value written in the clear by hand is read back as it is.
    {
        SQLite::Database db(file.fileName().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("update settings set KeyValue='plain' where KeyName='Proxy_Password'");
    }
    EXPECT_EQ(TZantAppData().GetSetting(QStringLiteral("Proxy_Password")), QStringLiteral("plain"));
}

TEST_F(AppDataTest, TwoStoresOnOneFileFromTwoThreads)
{
    TZantAppData shared;
    TZantAppData own;
    std::atomic<int> failures{0};
    auto writer = [&](TZantAppData &store, const QString &prefix) {
        for (int i = 0; i < 200; ++i) {
            const QString key = prefix + QString::number(i % 10);
            if (!store.SetSetting(key, QString::number(i)))
                ++failures;
            if (store.GetSetting(QStringLiteral("FtpTimeOut_Read")) != QStringLiteral("30000"))
                ++failures;
        }
    };
    std::thread a(writer, std::ref(shared), QStringLiteral("a"));
    std::thread b(writer, std::ref(own), QStringLiteral("b"));
    std::thread c(writer, std::ref(own), QStringLiteral("c"));
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.GetSetting(QStringLiteral("b9")), QStringLiteral("199"));
    EXPECT_EQ(own.GetSetting(QStringLiteral("a9")), QStringLiteral("199"));
}
