// Song records as the service and the page send them: nested, flat or both.
#include "zantGlobal_Song_V3_Json.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// A failed EXPECT_EQ on std::string prints readable UTF-8 text, so the string checks below go
// through this.
std::string U8(const QString &S) { return S.toStdString(); }

TEST(SongJsonDecode, ReadsEveryFieldOfAFullSongFile)
{
    // The numbers arrive as quoted strings except VideoBitRate, which is a bare JSON number, so
    // one record covers both spellings. FileNumber keeps its leading zeros because it is text.
    const QString Json = QStringLiteral(
        R"({"FileNumber":"0012345","FileName":"0012345.mpg","Quality":"2","MultimediaContainer":"MPEG-PS",)"
        R"("OverallBitRate":"6000000","AudioCoded":"MPEG Audio","VideoCoded":"MPEG-2","AudioResolution":"16",)"
        R"("VideoResolution":"720*576","AudioBitRate":"192000","VideoBitRate":5800000,"AudioCount":"2",)"
        R"("VideoCount":"1","Duration":"245","FileSize":"183500800","Sound":"1","Track":"2",)"
        R"("SongInfo":{"SongNumber":"S1","SongName":"月亮代表我的心","Version":"MTV","SingerName":"邓丽君",)"
        R"("LanguageName":"国语","AlbumName":"A","PublishDate":"2015-06-05","Description":"d","IsChorus":"0",)"
        R"("Tag":"t","MtvStyle":"m","MusicStyle":"pop","Feeling":"f","PYCode":"YLDBWDX","CharsCount":"7"}})");
    TZantSongFile File;
    ASSERT_TRUE(FromJson(Json, File));

    TZantSongFile Expected;
    Expected.FileNumber = "0012345";
    Expected.FileName = "0012345.mpg";
    Expected.Quality = 2;
    Expected.MultimediaContainer = "MPEG-PS";
    Expected.OverallBitRate = 6000000;
    Expected.AudioCoded = "MPEG Audio";
    Expected.VideoCoded = "MPEG-2";
    Expected.AudioResolution = "16";
    Expected.VideoResolution = "720*576";
    Expected.AudioBitRate = 192000;
    Expected.VideoBitRate = 5800000;
    Expected.AudioCount = 2;
    Expected.VideoCount = 1;
    Expected.Duration = 245;
    Expected.FileSize = 183500800;
    Expected.Sound = 1;
    Expected.Track = 2;
    // Positional, so the order must follow the member order of TZantSongInfo. The date
    // "2015-06-05" becomes 42160, a count of days, and IsChorus "0" and CharsCount "7" become
    // integers.
    Expected.SongInfo = {"S1",      QStringLiteral("月亮代表我的心"), "MTV", QStringLiteral("邓丽君"),
                         QStringLiteral("国语"), "A", 42160, "d", 0, "t", "m", "pop", "f", "YLDBWDX", 7};
    // Compares the whole record, so a field that is read wrongly or left at its default fails
    // here.
    EXPECT_EQ(File, Expected);
}

TEST(SongJsonDecode, FlatSongMembersWinOverTheNestedObject)
{
    // One File serves all three decodes on purpose: what an earlier decode left behind must not
    // show up in a later one.
    TZantSongFile File;
    // Nested and flat: the flat "SongName" wins, nested-only fields stay.
    ASSERT_TRUE(FromJson(QStringLiteral(R"({"FileNumber":"1","SongInfo":{"SongName":"nested","SingerName":"S","Tag":"t"},)"
                                        R"("SongName":"flat","Description":""})"),
                         File));
    EXPECT_EQ(U8(File.SongInfo.SongName), "flat");
    EXPECT_EQ(U8(File.SongInfo.SingerName), "S");
    EXPECT_EQ(U8(File.SongInfo.Tag), "t");
    // An empty flat member still decodes successfully and leaves the field empty.
    EXPECT_TRUE(File.SongInfo.Description.isEmpty());

    // Flat only (what the page sends): the song fields that may stand flat are read...
    ASSERT_TRUE(FromJson(QStringLiteral(R"({"FileNumber":"2","SongNumber":"S2","SongName":"n","Version":"v","SingerName":"s",)"
                                        R"("LanguageName":"l","AlbumName":"a","Description":"d","Tag":"not flat","PublishDate":"2015-06-05"})"),
                         File));
    // Tag and PublishDate stand flat in the input yet stay "" and 0, as they count only inside
    // "SongInfo". The empty Tag also shows that the "t" of the first decode is gone.
    EXPECT_EQ(File.SongInfo, (TZantSongInfo{"S2", "n", "v", "s", "l", "a", 0, "d", 0, "", "", "", "", "", 0}));
    // ...and "SongInfo" of the wrong kind is skipped, the rest still read.
    ASSERT_TRUE(FromJson(QStringLiteral(R"({"SongInfo":"x","FileSize":"10","SongName":"n"})"), File));
    EXPECT_EQ(File.FileSize, 10);
    EXPECT_EQ(U8(File.SongInfo.SongName), "n");
}

// The stored date is the number of days since 1899-12-30, so 1900-01-01 gives 2 and the day before
// the start gives -1.
TEST(SongJsonDecode, PublishDateIsAnIsoDate)
{
    struct Case {
        const char *Value;
        double Expected;
    };
    // Each Value is raw JSON with its own quotes, which lets the bare number 42160 and null stand
    // beside the strings. A month or day may have one digit, but separators, order and calendar
    // validity are strict: 2016-02-29 is accepted and 2015-02-29 is not.
    const Case Cases[] = {
        {R"("2015-06-05")", 42160}, {R"("2015-6-5")", 42160},   {R"("1899-12-30")", 0},
        {R"("1900-01-01")", 2},     {R"("1899-12-29")", -1},    {R"("9999-12-31")", 2958465},
        {R"("2016-02-29")", 42429},
        // not a date: stays 0
        {R"("2015-02-29")", 0},     {R"("2015/06/05")", 0},     {R"("05-06-2015")", 0},
        {R"("2015-06-05 12:00")", 0}, {R"("2015-06-05T00:00:00")", 0}, {R"(" 2015-06-05")", 0},
        {R"("2015-13-01")", 0},     {R"("0000-01-01")", 0},     {R"("2015-06")", 0},
        {R"("")", 0},               {"42160", 0},               {"null", 0},
        {R"("+015-06-05")", 0},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Value);
        TZantSongInfo Info;
        // Description stands after the date to prove that an unreadable date neither fails the
        // decode nor stops the members behind it.
        ASSERT_TRUE(FromJson(QStringLiteral(R"({"PublishDate":%1,"Description":"after"})").arg(QString::fromUtf8(C.Value)), Info));
        EXPECT_EQ(Info.PublishDate, C.Expected);
        EXPECT_EQ(U8(Info.Description), "after");
    }
}

// Reading stops at the first element that is not an object and returns false, but the files before
// it are kept: for 1, "2", 3 only file 1 remains. Text that is no complete array yields an empty
// list.
TEST(SongJsonDecode, ArraysHoldObjectsOnly)
{
    struct Case {
        const char *Json;
        // The expected return value; true also for the empty array.
        bool Complete;
        QStringList Numbers; // FileNumber of each file read
    };
    const Case Cases[] = {
        {R"([{"FileNumber":"1"},{"FileNumber":"2","SongName":"x"}])", true, {"1", "2"}},
        {"[]", true, {}},
        {R"([{"FileNumber":"1"},"2",{"FileNumber":"3"}])", false, {"1"}},
        {R"([{"FileNumber":"1"},null])", false, {"1"}},
        {R"({"FileNumber":"1"})", false, {}},
        {R"([{"FileNumber":"1"})", false, {}},
        {"", false, {}},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Json);
        // If the default entry put in here survived, Numbers would begin with an extra empty
        // string.
        TZantSongFiles Files{TZantSongFile{}}; // stale content goes
        EXPECT_EQ(FromJson(QString::fromUtf8(C.Json), Files), C.Complete);
        QStringList Numbers;
        for (const auto &F : Files)
            Numbers << F.FileNumber;
        EXPECT_EQ(Numbers, C.Numbers);
    }
}

} // namespace
