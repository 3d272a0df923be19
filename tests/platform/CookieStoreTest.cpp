// The user's cookie store: what outlives the program, under which address, how
// it is kept on disk; and the connected-state override.
#include "CookieStore.h"
#include "NetState.h"
#include "TestSupport.h"

#include <QFile>
#include <QUrl>

#include <sys/stat.h>

namespace {

class CookieStoreTest : public SandboxTest
{
protected:
    // The store's own memory of session cookies lives as long as the process:
    // each test uses its own host.
    QString Url(const QString &Path = QStringLiteral("/")) const
    {
        const QString host = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()).toLower();
        return QStringLiteral("http://") + host + QStringLiteral(".test") + Path;
    }

    QString Get(const QString &Url, const QString &Name = QStringLiteral("PHPSESSID")) const
    {
        QString data;
        return Platform::InternetGetCookie(Url, Name, data) ? data : QStringLiteral("<none>");
    }
};

} // namespace

TEST_F(CookieStoreTest, PersistentCookieIsKeptProtectedInAPrivateFile)
{
    ASSERT_TRUE(Platform::InternetSetCookie(Url(), QStringLiteral("PHPSESSID"),
                                            QStringLiteral("s3cr3t-id;Expires=Sun, 01-12-2093 00:00:00 GMT")));
    // Only the name and value come back; the Expires part steers the store and is not part of the
    // cookie.
    EXPECT_EQ(Get(Url()), QStringLiteral("PHPSESSID=s3cr3t-id"));

    const QString file = Platform::CookieStoreFile();
    EXPECT_TRUE(file.startsWith(LocalAppData()));
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner and nothing
    // to group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile content(file);
    ASSERT_TRUE(content.open(QIODevice::ReadOnly));
    const QByteArray bytes = content.readAll();
    // The raw bytes are searched, so the check does not depend on the file's layout. The expiry
    // and the name may be readable there, the value may not.
    EXPECT_FALSE(bytes.contains("s3cr3t-id")) << "the value is a secret";
    EXPECT_TRUE(bytes.contains("Sun, 01-12-2093 00:00:00 GMT"));
    EXPECT_TRUE(bytes.contains("PHPSESSID"));
}

TEST_F(CookieStoreTest, ExpiryDecidesWhatIsKept)
{
    struct Case { const char *data; const char *expected; };
    // The order matters, as all cases set the same cookie at the same address. The past date in
    // the third must remove "two" left by the second, and "four" then starts from nothing. The
    // first two also differ in the spelling of the attribute, the spacing and the form of the
    // month.
    const Case cases[] = {
        {"one;Expires=Sun, 01-12-2093 00:00:00 GMT", "PHPSESSID=one"},
        {"two; expires=Tue, 01-Dec-2093 00:00:00 GMT; path=/", "PHPSESSID=two"},
        {"three;Expires=Sat, 01 Jan 2000 00:00:00 GMT", "<none>"},  // a past date removes
        {"four", "PHPSESSID=four"},                                  // session cookie
        {"five;Expires=someday", "PHPSESSID=five"},                  // unreadable date: session cookie
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(Platform::InternetSetCookie(Url(), QStringLiteral("PHPSESSID"), QString::fromUtf8(c.data))) << c.data;
        EXPECT_EQ(Get(Url()), QString::fromUtf8(c.expected)) << c.data;
    }
}

TEST_F(CookieStoreTest, SessionCookiesAreNotWrittenAndShadowStoredOnes)
{
    // This persistent cookie makes the store write its file, so the open below succeeds and the
    // absence of PHPSESSID is checked against real content.
    ASSERT_TRUE(Platform::InternetSetCookie(Url(), QStringLiteral("keep"), QStringLiteral("1;Expires=Sun, 01-12-2093 00:00:00 GMT")));
    ASSERT_TRUE(Platform::InternetSetCookie(Url(), QStringLiteral("PHPSESSID"), QStringLiteral("memory-only")));
    EXPECT_EQ(Get(Url()), QStringLiteral("PHPSESSID=memory-only"));
    QFile content(Platform::CookieStoreFile());
    ASSERT_TRUE(content.open(QIODevice::ReadOnly));
    EXPECT_FALSE(content.readAll().contains("PHPSESSID"));
    // An empty name asks for every cookie that applies, joined by "; ", with the session cookie
    // ahead of the stored one.
    EXPECT_EQ(Get(Url(), QString()), QStringLiteral("PHPSESSID=memory-only; keep=1"));
}

TEST_F(CookieStoreTest, AddressDecidesWhichCookiesApply)
{
    const QString expiry = QStringLiteral(";Expires=Sun, 01-12-2093 00:00:00 GMT");
    // Set without a path attribute, the cookie belongs to the folder of the address, /app. It
    // therefore applies to /app itself and /app/other.php, but not to /application, which shares
    // only the leading letters, nor to the parent /.
    ASSERT_TRUE(Platform::InternetSetCookie(Url(QStringLiteral("/app/portal.php")), QStringLiteral("A"), QStringLiteral("1") + expiry));
    // With an empty name, the name is taken from the data: "B=2" sets B. Set at the root, it
    // applies to every path of the host.
    ASSERT_TRUE(Platform::InternetSetCookie(Url(), QString(), QStringLiteral("B=2") + expiry));
    struct Case { QString url; const char *name; const char *expected; };
    const Case cases[] = {
        {Url(QStringLiteral("/app/other.php")), "A", "A=1"},
        {Url(QStringLiteral("/app")), "A", "A=1"},
        {Url(QStringLiteral("/application")), "A", "<none>"},
        {Url(QStringLiteral("/")), "A", "<none>"},
        {Url(QStringLiteral("/anything/deep")), "B", "B=2"},
        {QStringLiteral("https://") + QUrl(Url()).host() + QStringLiteral(":8443/x"), "B", "B=2"},  // scheme and port do not matter
        {QStringLiteral("http://elsewhere.test/"), "B", "<none>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Get(c.url, QString::fromLatin1(c.name)), QString::fromUtf8(c.expected)) << c.url.toStdString();
}

TEST_F(CookieStoreTest, RefusesWhatItCannotKeepSafely)
{
    EXPECT_FALSE(Platform::InternetSetCookie(QStringLiteral("not an address"), QStringLiteral("A"), QStringLiteral("1")));
    // A line break in a value could start a header line of its own, here "X: y", once the cookie
    // is sent.
    EXPECT_FALSE(Platform::InternetSetCookie(Url(), QStringLiteral("A"), QStringLiteral("1\r\nX: y")));
    // No name is given and the data has no "=" to take one from.
    EXPECT_FALSE(Platform::InternetSetCookie(Url(), QString(), QStringLiteral("novalue")));
    // A refused call must also leave nothing behind.
    EXPECT_EQ(Get(Url(), QStringLiteral("A")), QStringLiteral("<none>"));
}

TEST_F(CookieStoreTest, DamagedFileReadsAsEmpty)
{
    // WriteFile wants a path relative to the sandbox, so the root and its slash are cut off: with
    // root /tmp/r, /tmp/r/a/b becomes a/b by mid(7).
    WriteFile(Platform::CookieStoreFile().mid(Root().size() + 1), "{not json");
    EXPECT_EQ(Get(Url()), QStringLiteral("<none>"));
    // The damage must not block later writes: a cookie can be set and read again.
    EXPECT_TRUE(Platform::InternetSetCookie(Url(), QStringLiteral("PHPSESSID"), QStringLiteral("x;Expires=Sun, 01-12-2093 00:00:00 GMT")));
    EXPECT_EQ(Get(Url()), QStringLiteral("PHPSESSID=x"));
}

// Both override values are tried, because the machine's real state may agree with one of them. The
// override and the variable outlast a call, so the override is cleared before the variable is
// tested, and the variable is unset at the end for later tests.
TEST(NetStateTest, OverrideWinsOverTheSystem)
{
    Platform::SetInternetConnectedOverride(false);
    EXPECT_FALSE(Platform::InternetConnected());
    Platform::SetInternetConnectedOverride(true);
    EXPECT_TRUE(Platform::InternetConnected());
    Platform::SetInternetConnectedOverride(std::nullopt);
    qputenv("ZANT_NETSTATE", "offline");
    EXPECT_FALSE(Platform::InternetConnected());
    qunsetenv("ZANT_NETSTATE");
}
