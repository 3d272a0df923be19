// The FTP client's own checks, without a server: what it blots out of texts
// and which accounts and addresses it refuses to send.
#include "FtpClient.h"

#include <gtest/gtest.h>

using Platform::TFtpClient;
using Platform::TFtpErrorKind;
using Platform::TFtpSettings;

TEST(FtpClientTest, ScrubHidesThePasswordWhereItCanAppearOnly)
{
    const struct { const char *password, *text, *expected; } cases[] = {
        // A short password inside ordinary words leaves them alone.
        {"p", "server response timeout", "server response timeout"},
        {"on", "Connection refused: port 21", "Connection refused: port 21"},
        {"ass", "PASS ass", "PASS ******"},
        {"zz", "bad pass phrase", "bad pass phrase"},
        // The places it does appear.
        {"ftp-pass-01", "> PASS ftp-pass-01", "> PASS ******"},
        {"x", "pass x\r\nUSER a", "pass ******\r\nUSER a"},
        {"s3cret", "ftp://mv01:s3cret@127.0.0.1:21/%2Fmv/", "ftp://mv01:******@127.0.0.1:21/%2Fmv/"},
        {"s3cret", "login with 's3cret' denied", "login with '******' denied"},
        {"a b/c", "password a%20b%2Fc refused", "password ****** refused"},
        {"a b/c", "password a b/c refused", "password ****** refused"},
    };
    for (const auto &c : cases) {
        TFtpSettings settings;
        settings.Password = QString::fromUtf8(c.password);
        const TFtpClient client(settings);
        EXPECT_EQ(client.Scrub(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected))
            << c.password << " / " << c.text;
    }
}

TEST(FtpClientTest, SettingsThatWouldChangeWhatIsSentAreRefused)
{
    const auto settingsWith = [](auto Change) {
        TFtpSettings settings;
        settings.Host = QStringLiteral("127.0.0.1");
        settings.UserName = QStringLiteral("mv01");
        settings.Password = QStringLiteral("ftp-pass-01");
        Change(settings);
        return settings;
    };
    const struct { const char *name; TFtpSettings settings; TFtpErrorKind kind; } cases[] = {
        {"plain", settingsWith([](TFtpSettings &) {}), TFtpErrorKind::None},
        {"host name", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("ftp1.example.com"); }),
         TFtpErrorKind::None},
        {"IPv6", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("::1"); }), TFtpErrorKind::None},
        {"IPv6 in brackets", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("[::1]"); }),
         TFtpErrorKind::None},
        {"password with CR LF",
         settingsWith([](TFtpSettings &s) { s.Password = QStringLiteral("x\r\nDELE a.mpg"); }),
         TFtpErrorKind::BadAccount},
        {"user with LF", settingsWith([](TFtpSettings &s) { s.UserName = QStringLiteral("mv01\nNOOP"); }),
         TFtpErrorKind::BadAccount},
        {"password with NUL", settingsWith([](TFtpSettings &s) { s.Password = QString(QChar(0)) + u'x'; }),
         TFtpErrorKind::BadAccount},
        {"proxy password with CR",
         settingsWith([](TFtpSettings &s) { s.ProxyPassword = QStringLiteral("p\rq"); }),
         TFtpErrorKind::BadAccount},
        {"host with @", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("evil.example@127.0.0.1"); }),
         TFtpErrorKind::BadAddress},
        {"host with /", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("127.0.0.1/x"); }),
         TFtpErrorKind::BadAddress},
        {"host with a port", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral("127.0.0.1:2121"); }),
         TFtpErrorKind::BadAddress},
        {"host with blanks", settingsWith([](TFtpSettings &s) { s.Host = QStringLiteral(" 127.0.0.1 "); }),
         TFtpErrorKind::BadAddress},
        {"empty host", settingsWith([](TFtpSettings &s) { s.Host.clear(); }), TFtpErrorKind::BadAddress},
        {"proxy host with #", settingsWith([](TFtpSettings &s) {
             s.ProxyType = 8;
             s.ProxyHost = QStringLiteral("proxy#x");
         }), TFtpErrorKind::BadAddress},
    };
    for (const auto &c : cases) {
        TFtpErrorKind kind = TFtpErrorKind::Other;
        const QString why = TFtpClient::CheckSettings(c.settings, kind);
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(why.isEmpty(), c.kind == TFtpErrorKind::None) << c.name;
        // The reason never quotes the secret it refuses.
        EXPECT_FALSE(why.contains(QStringLiteral("DELE"))) << c.name;
    }
}
