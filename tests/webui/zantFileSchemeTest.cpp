// The "local" scheme: which address names which file, what is served and with
// which type, and what is refused (everything outside the program's ui/).
#include "ChildProcess.h"
#include "TestSupport.h"

#include "PagePack.h"
#include "zantFileScheme.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

// Checks three layers over a small program folder that the fixture writes: LocalUrlToPath, which
// turns an address into a path whether or not a file is there; TZantFileScheme, which decides
// whether to serve it and supplies status, type and body; and PackPage with UnpackPage, the
// container used for .g8 files. A row that expects a served file needs that file written in SetUp.
// The last test runs the pack tool as a child process. PrintTo makes GoogleTest show a QString as
// quoted text when a comparison fails.
static void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

class LocalSchemeTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        WriteFile(QStringLiteral("program/ui/index.html"), "<p>page</p>");
        WriteFile(QStringLiteral("program/ui/img/a b.png"), "png");
        WriteFile(QStringLiteral("program/ui/logo.PNG"), "PNG");
        WriteFile(QStringLiteral("program/ui/app.js"), "js();");
        WriteFile(QStringLiteral("program/ui/百分%.css"), "css");
        // A .g8 file carries its own extension, and the served type follows from it: css gives
        // text/css, while the empty extension of noext.g8 falls back to text/html.
        WriteFile(QStringLiteral("program/ui/style.g8"), PackPage("body{}", QStringLiteral("css")));
        WriteFile(QStringLiteral("program/ui/noext.g8"), PackPage("<b>x</b>", QString()));
        WriteFile(QStringLiteral("program/ui/empty.g8"), PackPage(QByteArray(), QStringLiteral("js")));
        // The length byte announces three letters but only two follow, so this file must be
        // refused, unlike empty.g8, which is complete but has no content.
        WriteFile(QStringLiteral("program/ui/short.g8"), QByteArray("\x03js", 3));
        WriteFile(QStringLiteral("program/tasklist.dat"), "secret rows");
        // The folder name begins with ui, so a prefix check that left out the following slash
        // would let this file through.
        WriteFile(QStringLiteral("program/uiother/x.html"), "beside ui");
        WriteFile(QStringLiteral("outside.html"), "outside");
        // The link's own path lies in ui but its target does not; refusing it takes a check on the
        // resolved path.
        QFile::link(Root() + QStringLiteral("/outside.html"), ProgramDir() + QStringLiteral("/ui/link.html"));
        QDir().mkpath(ProgramDir() + QStringLiteral("/ui/folder.css"));
    }
};

TEST_F(LocalSchemeTest, AddressesMapToPathsOfTheProgramFolder)
{
    // The expected paths show the decoding: %20 and + both give a space, 100%%.css gives 100%.css,
    // and a wrong or cut-off escape (%zz, %4) refuses the whole address. An empty path stands for
    // refusal.
    const QString program = ProgramDir();
    const struct {
        const char *Url;
        QString Path;
    } cases[] = {
        {"local://app/ui/index.g8", program + "/ui/index.g8"},
        {"local://APP/ui/index.g8", program + "/ui/index.g8"},
        {"local://app/ui/img/a%20b.png?v=2", program + "/ui/img/a b.png"},
        {"local://app/ui/a+b.png", program + "/ui/a b.png"},
        {"local://app/ui/100%%.css", program + "/ui/100%.css"},
        {"local://app/ui/%E7%99%BE.css", program + QStringLiteral("/ui/百.css")},
        {"local://app/ui/%zz.css", QString()},
        {"local://app/ui/%4", QString()},
        {"local:/app/ui/index.g8", QString()},
        {"local://app", QString()},
        {"local://c/Tools/ui/index.g8", QString()},
        {"no scheme", QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LocalUrlToPath(QString::fromUtf8(c.Url)), c.Path) << c.Url;
}

TEST_F(LocalSchemeTest, ServesOnlyRegularFilesInsideUi)
{
    // ui%2f..%2ftasklist.dat decodes to ui/../tasklist.dat, so the check for ui has to work on the
    // decoded path with its dots resolved.
    const struct {
        const char *Url;
        bool Served;
        const char *Type;
        QByteArray Body;
    } cases[] = {
        {"local://app/ui/index.html", true, "text/html", "<p>page</p>"},
        {"local://app/ui/img/a%20b.png?v=2", true, "image/png", "png"},
        {"local://app/ui/logo.PNG", true, "text/html", "PNG"},  // letter case counts
        {"local://app/ui/app.js", true, "application/javascript", "js();"},
        {"local://app/ui/%E7%99%BE%E5%88%86%%.css", true, "text/css", "css"},
        {"local://app/ui/style.g8", true, "text/css", "body{}"},
        {"local://app/ui/noext.g8", true, "text/html", "<b>x</b>"},
        {"local://app/ui/empty.g8", true, "application/javascript", ""},
        {"local://app/ui/short.g8", false, "", ""},
        {"local://app/ui/missing.html", false, "", ""},
        {"local://app/ui/folder.css", false, "", ""},
        {"local://app/tasklist.dat", false, "", ""},
        {"local://app/ui/../tasklist.dat", false, "", ""},
        {"local://app/ui/%2e%2e/tasklist.dat", false, "", ""},
        {"local://app/ui%2f..%2ftasklist.dat", false, "", ""},
        {"local://app/uiother/x.html", false, "", ""},
        {"local://app/ui/link.html", false, "", ""},
        {"local://app//etc/passwd", false, "", ""},
        {"local://app/ui/%2fetc%2fpasswd", false, "", ""},
    };
    for (const auto &c : cases) {
        TZantFileScheme scheme;
        const bool served = scheme.ProcessRequest(QString::fromUtf8(c.Url));
        EXPECT_EQ(served, c.Served) << c.Url;
        // Type and Body of refused rows are never compared; a wrong decision is already reported
        // above.
        if (served && c.Served) {
            EXPECT_EQ(scheme.Status(), 200) << c.Url;
            EXPECT_EQ(scheme.MimeType(), QString::fromUtf8(c.Type)) << c.Url;
            EXPECT_EQ(scheme.Data(), c.Body) << c.Url;
        }
    }
}

TEST(PagePackTest, PackingRoundTripsAndRefusesShortFiles)
{
    const QByteArray content = QStringLiteral("<html>歌曲 \x01\xff</html>").toUtf8();
    const QByteArray packed = PackPage(content, QStringLiteral("html"));
    // The 9 extra bytes come before the content: the extension's length in byte 0 (4 for html),
    // its letters from byte 1, and the content from byte 9.
    ASSERT_EQ(packed.size(), content.size() + 9);
    EXPECT_EQ(packed[0], char(4));
    EXPECT_EQ(packed.mid(1, 4), QByteArray("html"));
    EXPECT_NE(packed.mid(9), content);  // not readable as it is
    QByteArray unpacked;
    QString ext;
    ASSERT_TRUE(UnpackPage(packed, unpacked, ext));
    EXPECT_EQ(unpacked, content);
    EXPECT_EQ(ext, QStringLiteral("html"));
    EXPECT_FALSE(UnpackPage(QByteArray(8, '\0'), unpacked, ext));
    QByteArray tooLong = packed;
    // Only 8 bytes lie between the length byte and the content, so a length of 9 cannot be true.
    tooLong[0] = char(9);
    EXPECT_FALSE(UnpackPage(tooLong, unpacked, ext));
}

TEST(PagePackTest, ToolPacksWhatTheSchemeUnpacks)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("Index.html"));
    QFile file(in);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<p>页</p>");
    file.close();
    const QString packed = dir.filePath(QStringLiteral("Index.g8"));
    const QString back = dir.filePath(QStringLiteral("back.html"));
    // Started with fork and exec (see ChildProcess.h).
    const auto pack = [](const QStringList &Arguments) {
        TChildProcess tool;
        // The chain stops at the first failure: no start, more than 30 seconds, an abnormal end or
        // a non-zero exit code.
        return tool.Start(QStringLiteral(ZANT_PACK_TOOL), Arguments) && tool.WaitForFinished(30000)
               && tool.NormalExit() && tool.ExitCode() == 0;
    };
    ASSERT_TRUE(pack({in, packed}));
    ASSERT_TRUE(pack({QStringLiteral("-d"), packed, back}));
    QFile result(back);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("<p>页</p>"));
}
