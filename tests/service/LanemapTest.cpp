// The Lanemap stand-in: where its values come from, that a changed file is read
// again while texts handed out earlier stay valid, and its version block.
#include "TestSupport.h"
#include "VersionBlock.h"

#include <zant/Lanemap.h>

#include <QFileInfo>
#include <QRegularExpression>

namespace {

class LanemapTest : public SandboxTest
{
protected:
    static QString Text(const char16_t *Value) { return QString::fromUtf16(Value); }
};

} // namespace

TEST_F(LanemapTest, WithoutAFileTheDemoServiceIsNamed)
{
    EXPECT_TRUE(Text(GetProtocolUrls()).startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_EQ(Text(GetProtocolUrls()).split(QRegularExpression(QStringLiteral("[;,]"))).size(), 3);
    EXPECT_TRUE(Text(GetDetectUrlDefault()).startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_FALSE(Text(GetCookieDomain()).isEmpty());
    EXPECT_EQ(GetRepeatCount(), 2);
}

TEST_F(LanemapTest, ValuesComeFromTheFileAndFollowItsChanges)
{
    WriteFile(QStringLiteral("program/lanemap.ini"),
              "; comment\n[Other]\nRepeatCount=9\n[lanemap]\nprotocolurls = \"http://a/p;http://b/p,http://c/p\"\n"
              "DetectUrl=http://d/检测\nCookieDomain=http://e/\nRepeatCount=0\nRepeatCount=5\n");
    const char16_t *urls = GetProtocolUrls();
    EXPECT_EQ(Text(urls), QStringLiteral("http://a/p;http://b/p,http://c/p"));
    EXPECT_EQ(Text(GetDetectUrlDefault()), QStringLiteral("http://d/检测"));
    EXPECT_EQ(Text(GetCookieDomain()), QStringLiteral("http://e/"));
    EXPECT_EQ(GetRepeatCount(), 0) << "the first occurrence wins";

    WriteFile(QStringLiteral("program/lanemap.ini"), "[Lanemap]\nProtocolUrls=http://new/p\nRepeatCount=x\n");
    EXPECT_EQ(Text(GetProtocolUrls()), QStringLiteral("http://new/p"));
    EXPECT_EQ(GetRepeatCount(), 2) << "not a number: the default";
    EXPECT_EQ(Text(urls), QStringLiteral("http://a/p;http://b/p,http://c/p")) << "an earlier text stays valid";
}

TEST_F(LanemapTest, LibraryCarriesAVersionBlock)
{
    Platform::TVersionBlock block;
    ASSERT_TRUE(Platform::ReadVersionBlock(BuiltProgramDir() + QStringLiteral("/libLanemap.so"), block));
    EXPECT_FALSE(block.Strings.value(QStringLiteral("FileVersion")).isEmpty());
    EXPECT_FALSE(block.Strings.value(QStringLiteral("FileDescription")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(BuiltProgramDir() + QStringLiteral("/lanemap.ini")));
}
