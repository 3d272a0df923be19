// Song tasks without the service: the naming formula, the import record and
// its texts, and how a task names itself from its song information.
#include "TestSupport.h"

#include "DownResources.h"
#include "DownSongTasks.h"
#include "RefCountedText.h"
#include "SongBroadcast.h"
#include "zantLiteSongBase.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QStringList>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Builds song files in memory and checks what comes back after naming, packing into the compact
// record, conversion to the import record, and preparing a task. The pure conversions run as plain
// tables of input and expected text. Tests that touch the disk or the shared song base run on
// sandbox fixtures. In the cached task tests a song is first stored in the shared base under its
// file number, and a task with the same number then reads it and takes its name from it.
// SongTaskTest sets up the download resources before each such test and frees the shared base
// before them.
TZantSongFile Song(const QString &Name, const QString &Singer, const QString &Language, const QString &Tag = {},
                   int Track = 0, int Quality = 0)
{
    TZantSongFile file;
    // The file number and song number are the same for every song built here, so a test that needs
    // a second identity, or a particular cache key, has to overwrite them afterwards.
    file.FileNumber = QStringLiteral("100001");
    file.Quality = Quality;
    file.Track = Track;
    file.SongInfo.SongNumber = QStringLiteral("S0001");
    file.SongInfo.SongName = Name;
    file.SongInfo.SingerName = Singer;
    file.SongInfo.LanguageName = Language;
    file.SongInfo.Tag = Tag;
    return file;
}

// ------------------------------------------------------------ naming formula

struct TNamingCase
{
    // Formula and Expected are UTF-8 bytes and must be decoded with fromUtf8 before use, because
    // the rows contain Chinese text.
    const char *Formula;
    TZantSongFile File;
    const char *Expected;
};

TEST(ApplyNamingRule, FormulasAndSongs)
{
    // One rule serves every row. Only its formula changes in the loop, so each fallback text has
    // to differ from the songs' own values to show which of the two was used.
    TNamingRule rule;
    rule.SingerNull = QStringLiteral("无名");
    rule.LaguageNull = QStringLiteral("X");
    rule.TypeNull = QStringLiteral("其他");
    rule.TrackNull = QStringLiteral("无轨");
    rule.TrackLeft = QStringLiteral("左");
    rule.TrackRight = QStringLiteral("右");
    // Tokens are replaced one after another on the growing result, not in a single pass. For "n?"
    // with the name "Ma?x" and the singer "S", the name step gives "Ma?x" and the later singer
    // step turns its "a?" into "S", giving "MSx". The type fallback depends on the whole tag being
    // empty: ",情歌" has an empty first part and still gives "_A", not "其他_A". Tracks 1 and 2 give
    // left and right, while 0 and 3 both give the no-track text.
    const TNamingCase cases[] = {
        {"n?_a?_l?", Song("A", "B", ""), "A_B_X"},
        {"n?", Song("A", "B", "C"), "A"},
        {"n?-a?", Song("A", "", "C"), "A-无名"},
        {"N?-A?-L?", Song("A", "B", "C"), "A-B-C"},                 // tokens ignore letter case
        {"t?_n?", Song("A", "B", "C", "流行,情歌"), "流行_A"},       // the tag up to its first ","
        {"t?_n?", Song("A", "B", "C", ""), "其他_A"},
        {"t?_n?", Song("A", "B", "C", ",情歌"), "_A"},                // a tag starting with ","
        {"n?(r?)", Song("A", "B", "C", "", 0), "A(无轨)"},
        {"n?(r?)", Song("A", "B", "C", "", 1), "A(左)"},
        {"n?(r?)", Song("A", "B", "C", "", 2), "A(右)"},
        {"n?(r?)", Song("A", "B", "C", "", 3), "A(无轨)"},
        {"n?", Song("黑/白", "B", "C"), "黑/白"},                    // cleaned later, by the caller
        {"[n?] a? a?", Song("月光下的约定", "林晓雨", "国语"), "[月光下的约定] 林晓雨 林晓雨"},
        {"fixed", Song("A", "B", "C"), "fixed"},
        {"", Song("A", "B", "C"), ""},
        {"n?_a?", Song("", "B", "C"), ""},                          // no song name: no name
        // A value holding a later token has it replaced by the later step.
        {"n?", Song("Ma?x", "S", "C"), "MSx"},
    };
    for (const TNamingCase &c : cases) {
        rule.RuleFormula = QString::fromUtf8(c.Formula);
        EXPECT_EQ(ApplyNamingRule(rule, c.File), QString::fromUtf8(c.Expected))
            << c.Formula << " / " << c.File.SongInfo.SongName.toStdString();
    }
}

class NamingRuleFile : public SandboxTest
{
};

TEST_F(NamingRuleFile, ReadsTheNamingSection)
{
    // The [Function] section in front makes sure that the keys are looked up in [naming] and not
    // simply at the top of the file.
    const QString ini = WriteFile(QStringLiteral("program/system.ini"),
                                  "[Function]\nRename=1\n"
                                  "[naming]\nformula=n?_a?\nANull=无名\nLNull=X\nTNull=T\n"
                                  "RNull=\"R N\"\nRLeft=L\nRRight=R\n");
    const TNamingRule rule = TNamingRule::Read(ini);
    EXPECT_EQ(rule.RuleFormula, QStringLiteral("n?_a?"));
    EXPECT_EQ(rule.SingerNull, QStringLiteral("无名"));
    EXPECT_EQ(rule.LaguageNull, QStringLiteral("X"));
    EXPECT_EQ(rule.TypeNull, QStringLiteral("T"));
    // The quotes around the value in the file are dropped, but the space inside them stays.
    EXPECT_EQ(rule.TrackNull, QStringLiteral("R N"));
    EXPECT_EQ(rule.TrackLeft, QStringLiteral("L"));
    EXPECT_EQ(rule.TrackRight, QStringLiteral("R"));

    // A missing file is no error: the rule comes back with empty texts, and no built-in defaults
    // are filled in.
    const TNamingRule none = TNamingRule::Read(Root() + QStringLiteral("/missing.ini"));
    EXPECT_TRUE(none.RuleFormula.isEmpty() && none.SingerNull.isEmpty() && none.TrackRight.isEmpty());
}

// ------------------------------------------------------------ texts and record

const TZantTextHeader &HeaderOf(const char16_t *Text)
{
    // The header lies directly in front of the first character, so stepping back by its size
    // reaches it. Text must be non-null and point at the start of such a block; a pointer into the
    // middle of a text would read characters as a header.
    return *reinterpret_cast<const TZantTextHeader *>(reinterpret_cast<const char *>(Text) - sizeof(TZantTextHeader));
}

TEST(RefCountedText, HeaderCodeUnitsAndSharing)
{
    // Eight UTF-16 code units: six Chinese characters, a space and a letter. Length must therefore
    // be 8, and the comparison below covers 16 bytes.
    const QString value = QStringLiteral("月光下的约定 A");
    Platform::TRefCountedText text(value);
    ASSERT_NE(text.Data(), nullptr);
    EXPECT_EQ(HeaderOf(text.Data()).RefCount, 1);
    EXPECT_EQ(HeaderOf(text.Data()).Length, value.size());
    EXPECT_EQ(std::memcmp(text.Data(), value.utf16(), size_t(value.size()) * 2), 0);
    // A terminating zero follows the counted characters and is not part of Length.
    EXPECT_EQ(text.Data()[value.size()], 0);
    EXPECT_EQ(text.ToString(), value);
    {
        Platform::TRefCountedText copy = text;
        EXPECT_EQ(copy.Data(), text.Data());
        EXPECT_EQ(HeaderOf(text.Data()).RefCount, 2);
        // A move hands over the reference without counting it again. The block still has two
        // holders, text and moved, and copy is left with a null pointer.
        Platform::TRefCountedText moved = std::move(copy);
        EXPECT_EQ(copy.Data(), nullptr);
        EXPECT_EQ(HeaderOf(text.Data()).RefCount, 2);
        // Assigning a new text releases the block that moved held, so the count falls from 2 to 1
        // before the scope ends.
        moved = Platform::TRefCountedText(QStringLiteral("other"));
        EXPECT_EQ(HeaderOf(text.Data()).RefCount, 1);
    }
    text = text;  // self-assignment keeps the block
    EXPECT_EQ(text.ToString(), value);
    EXPECT_EQ(HeaderOf(text.Data()).RefCount, 1);

    // A null QString gets no block at all. HeaderOf must not be used on such a text, and Length
    // has to answer 0 without reading a header.
    EXPECT_EQ(Platform::TRefCountedText(QString()).Data(), nullptr);
    EXPECT_EQ(Platform::TRefCountedText(QString()).Length(), 0);
}

// ------------------------------------------------------ compact song record

// Every field reads back as it was written, whichever part of the record
// keeps it, and records that differ in one field of the shared part never
// take each other's.
TEST(CompactSongFile, ReadsBackWhatItWasMadeOf)
{
    // The last two arguments are track 2 and quality 3. Nearly every field gets a value of its
    // own, so a field that is lost or swapped with another shows up in the comparison.
    TZantSongFile full = Song(QStringLiteral("月亮代表我的心"), QStringLiteral("邓丽君"), QStringLiteral("国语"),
                              QStringLiteral("经典"), 2, 3);
    full.FileName = QStringLiteral("song.mpg");
    full.MultimediaContainer = QStringLiteral("MPEG-PS");
    full.OverallBitRate = 8000;
    full.AudioCoded = QStringLiteral("MP2");
    full.VideoCoded = QStringLiteral("MPEG-2");
    full.AudioResolution = QStringLiteral("48kHz");
    full.VideoResolution = QStringLiteral("720x576");
    full.AudioBitRate = 384;
    full.VideoBitRate = 7600;
    full.AudioCount = 2;
    full.VideoCount = 1;
    full.Duration = 245;
    full.FileSize = 150000000;
    full.Sound = 1;
    // This is a reference, so the lines below write into full itself.
    TZantSongInfo &song = full.SongInfo;
    song.Version = QStringLiteral("MTV");
    song.AlbumName = QStringLiteral("专辑");
    // The half keeps a fraction in the value, so a record that stored only whole numbers would
    // fail to read back.
    song.PublishDate = 30000.5;
    song.Description = QStringLiteral("说明");
    song.IsChorus = 1;
    song.MtvStyle = QStringLiteral("风景");
    song.MusicStyle = QStringLiteral("抒情");
    song.Feeling = QStringLiteral("怀旧");
    song.PYCode = QStringLiteral("ylddwdx");
    song.CharsCount = 7;

    const struct
    {
        const char *Name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each
        // works only on the record passed to it.
        void (*Change)(TZantSongFile &);
        bool SharesRest;  // with the full record
    } cases[] = {
        {"the same", [](TZantSongFile &) {}, true},
        {"another song, same formats", [](TZantSongFile &F) {
             // Number, name, size and duration belong to the single song. Changing them must leave
             // the rest shared, which is what lets many songs of the same format use one copy of
             // it.
             F.FileNumber = QStringLiteral("100002");
             F.SongInfo.SongName = QStringLiteral("甜蜜蜜");
             F.FileSize = 1;
             F.Duration = 200;
         }, true},
        {"other audio codec", [](TZantSongFile &F) { F.AudioCoded = QStringLiteral("AC3"); }, false},
        {"other track", [](TZantSongFile &F) { F.Track = 1; }, false},
        {"other album", [](TZantSongFile &F) { F.SongInfo.AlbumName = QStringLiteral("另一张"); }, false},
        {"other date", [](TZantSongFile &F) { F.SongInfo.PublishDate = 1; }, false},
        {"nothing shared", [](TZantSongFile &F) { F = TZantSongFile(); }, false},
        // The song's own texts lie in one block: each must come back whole,
        // with its empty neighbours empty.
        {"empty texts between set ones", [](TZantSongFile &F) {
             F.FileName.clear();
             F.SongInfo.SongNumber.clear();
             F.SongInfo.SongName = QStringLiteral("S");
         }, true},
        {"only the last text", [](TZantSongFile &F) {
             // Clearing these five leaves only the PYCode text, which then starts at the very
             // beginning of the block.
             F.FileNumber.clear();
             F.FileName.clear();
             F.SongInfo.SongNumber.clear();
             F.SongInfo.SongName.clear();
             F.SongInfo.SingerName.clear();
         }, true},
        {"only the first text", [](TZantSongFile &F) {
             // Here FileNumber alone is left, and every text after it must read back empty.
             F.FileName.clear();
             F.SongInfo.SongNumber.clear();
             F.SongInfo.SongName.clear();
             F.SongInfo.SingerName.clear();
             F.SongInfo.PYCode.clear();
         }, true},
        {"neighbours that run together", [](TZantSongFile &F) {
             // Written one after another these four give "123123". The characters do not show
             // where one text ends, so the split into 12, 3, 1 and 23 has to come from what the
             // record keeps about their lengths.
             F.FileNumber = QStringLiteral("12");
             F.FileName = QStringLiteral("3");
             F.SongInfo.SongNumber = QStringLiteral("1");
             F.SongInfo.SongName = QStringLiteral("23");
         }, true},
    };
    // Made once and kept alive for the whole loop, because each row asks whether its own record
    // shares the rest with this one.
    const TCompactSongFile kept(full);
    EXPECT_EQ(kept.SongFile(), full);
    for (const auto &c : cases) {
        // Every row starts from a fresh copy of full, so changes do not add up from row to row.
        TZantSongFile other = full;
        c.Change(other);
        const TCompactSongFile compact(other);
        EXPECT_EQ(compact.SongFile(), other) << c.Name;
        EXPECT_EQ(compact.SharesRestWith(kept), c.SharesRest) << c.Name;
        // Building the second record must not write into the part it shares with the first, so the
        // first is read again after each row.
        EXPECT_EQ(kept.SongFile(), full) << c.Name;
    }

    // Through a task.
    TDownSongTask task;
    task.SetSongFileInfo(full);
    EXPECT_EQ(task.SongFileInfo(), full);
}

// A digest is kept in its 32 bytes, any other text as it is: both read back
// exactly as written.
TEST(SongTask, FileSha256ReadsBackAsWritten)
{
    // Only 64 lower-case hex digits fit the 32-byte form without loss. Packed that way, the
    // upper-case row would come back in lower case, and the 63-digit row would lose its odd
    // length.
    const char *const values[] = {
        "",
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",  // upper case stays
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0",   // 63 digits
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0g",  // not a digit
        "损坏的摘要",
    };
    // The same task takes all the values in turn, so each write must also clear the form left by
    // the one before, for example a packed digest followed by a plain text.
    TDownSongTask task;
    for (const char *value : values) {
        task.SetFileSha256(QString::fromUtf8(value));
        EXPECT_EQ(task.FileSha256(), QString::fromUtf8(value)) << value;
    }
}

TEST(SongFileToInfoV1, FillsTheRecordFromTheSongFile)
{
    TZantSongFile file = Song(QStringLiteral("月光下的约定"), QStringLiteral("林晓雨"), QStringLiteral("国语"),
                              QStringLiteral("流行,情歌"), 2, 3);
    file.Sound = 2;
    // Set on purpose to something other than 0: the record leaves its own FileSize at 0, as
    // checked below.
    file.FileSize = 4096;
    file.SongInfo.PYCode = QStringLiteral("YGXDYD");
    file.SongInfo.CharsCount = 6;
    file.SongInfo.MtvStyle = QStringLiteral("故事");
    file.SongInfo.MusicStyle = QStringLiteral("流行");
    file.SongInfo.AlbumName = QStringLiteral("月光");
    file.SongInfo.PublishDate = 43605;
    file.SongInfo.Version = QStringLiteral("原版MV");
    file.SongInfo.Description = QStringLiteral("not in the record");

    const TSongImportRecord record = SongFileToInfoV1(file);
    // Refers into record, so record has to stay alive as long as r is used.
    const TZantSongInfo_V1 &r = record.Record();
    const auto text = [](TZantText Text) {
        // The length comes from the header and not from the terminator. A null pointer becomes
        // "<null>", so a field that was never filled cannot pass for an empty text.
        return Text ? QString::fromUtf16(Text, HeaderOf(Text).Length) : QStringLiteral("<null>");
    };
    EXPECT_EQ(r.SongID, 0);
    EXPECT_EQ(text(r.SongNumber), QStringLiteral("S0001"));
    EXPECT_EQ(text(r.SongName), QStringLiteral("月光下的约定"));
    // The conversion leaves the path null. It is a separate step, done with SetText as in the copy
    // check further down.
    EXPECT_EQ(r.FilePath, nullptr);
    EXPECT_EQ(text(r.SingerName), QStringLiteral("林晓雨"));
    EXPECT_EQ(text(r.PYCode), QStringLiteral("YGXDYD"));
    EXPECT_EQ(r.CharsCount, 6);
    EXPECT_EQ(r.StrokesNumber, 0);
    EXPECT_EQ(r.LanguageID, 0);
    EXPECT_EQ(text(r.LanguageName), QStringLiteral("国语"));
    EXPECT_EQ(r.TypeID, 0);
    EXPECT_EQ(r.TypeName, nullptr);
    EXPECT_EQ(text(r.SongTag), QStringLiteral("流行,情歌"));
    EXPECT_EQ(text(r.MtvStyle), QStringLiteral("故事"));
    EXPECT_EQ(text(r.MusicStyle), QStringLiteral("流行"));
    EXPECT_EQ(r.PublishDate, 43605.0);
    EXPECT_EQ(r.Track, 2);
    EXPECT_EQ(r.Sound, 2);
    EXPECT_EQ(r.MediaType, nullptr);
    EXPECT_EQ(r.FileSize, 0);
    // Special carries the album name; the record field and the source field have different names.
    EXPECT_EQ(text(r.Special), QStringLiteral("月光"));
    EXPECT_EQ(r.IsNew, 0);
    EXPECT_EQ(r.DemandTimes, 0);

    // Every byte that no field covers is 0.
    std::vector<bool> covered(sizeof(TZantSongInfo_V1), false);
    // Marks the bytes of one field. Whatever is still unmarked after all the fields is padding
    // between or behind them.
    const auto cover = [&](size_t Offset, size_t Size) {
        for (size_t i = 0; i < Size; ++i)
            covered[Offset + i] = true;
    };
// Takes offset and size from the record type itself, so the check follows the real layout. Every
// field must be listed below: one left out would count as filler, and the test would fail as soon
// as it held a non-zero value.
#define ZANT_COVER(Field) cover(offsetof(TZantSongInfo_V1, Field), sizeof(TZantSongInfo_V1::Field))
    ZANT_COVER(SongID); ZANT_COVER(SongNumber); ZANT_COVER(SongName); ZANT_COVER(FilePath);
    ZANT_COVER(SingerName); ZANT_COVER(PYCode); ZANT_COVER(CharsCount); ZANT_COVER(StrokesNumber);
    ZANT_COVER(LanguageID); ZANT_COVER(LanguageName); ZANT_COVER(TypeID); ZANT_COVER(TypeName);
    ZANT_COVER(SongTag); ZANT_COVER(MtvStyle); ZANT_COVER(MusicStyle); ZANT_COVER(PublishDate);
    ZANT_COVER(Track); ZANT_COVER(Sound); ZANT_COVER(MediaType); ZANT_COVER(FileSize);
    ZANT_COVER(Special); ZANT_COVER(IsNew); ZANT_COVER(DemandTimes);
#undef ZANT_COVER
    // Any object may be read through unsigned char, which makes the padding bytes visible too.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&r);
    for (size_t i = 0; i < covered.size(); ++i) {
        if (!covered[i]) {
            EXPECT_EQ(bytes[i], 0) << "filler byte " << i;
        }
    }

    // A copy of the record object keeps the texts alive for its own record.
    TSongImportRecord copy;
    {
        // The source lives only inside this block. After it, copy is the only object left that can
        // keep these texts alive.
        TSongImportRecord source = SongFileToInfoV1(file);
        source.SetText(TSongImportRecord::tfFilePath, QStringLiteral("/songs/a.mpg"));
        copy = source;
    }
    EXPECT_EQ(text(copy.Record().FilePath), QStringLiteral("/songs/a.mpg"));
    EXPECT_EQ(text(copy.Record().SongName), QStringLiteral("月光下的约定"));
    // The source has given up its reference, so the count is back to 1. The record made earlier
    // from the same file does not add to it, since it has its own blocks.
    EXPECT_EQ(HeaderOf(copy.Record().SongName).RefCount, 1);
}

// ------------------------------------------------------------ task naming

class SongTaskTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // The base part runs first here and last in TearDown, so the sandbox is there for as long
        // as the download resources are in use.
        SandboxTest::SetUp();
        InitDownloadResources();
    }
    void TearDown() override
    {
        // The reverse order of setting up: the shared song base that the tests fill goes before
        // the resources, and both go before the sandbox.
        FreeSharedSongBase();
        FreeDownloadResources();
        SandboxTest::TearDown();
    }
};

TEST_F(SongTaskTest, PrepareNamesTheTaskAfterTheSong)
{
    struct TCase
    {
        TZantSongFile File;
        const char *Expected;
    };
    // Name, singer and language are joined with "_", and an empty part brings no separator.
    // Qualities 1 to 5 add a label in brackets, while 0 and 6 add nothing. With an empty language
    // and quality 5 the result is "A_B[蓝光]". A singer is judged by its trimmed text but appended
    // untrimmed, so "   " disappears and " B " keeps its spaces.
    const TCase cases[] = {
        {Song("A", "B", "C", "", 0, 3), "A_B_C[高清]"},
        {Song("A", "B", "C", "", 0, 0), "A_B_C"},
        {Song("A", "B", "C", "", 0, 6), "A_B_C"},
        {Song("A", "B", "C", "", 0, 1), "A_B_C[一般]"},
        {Song("A", "B", "C", "", 0, 2), "A_B_C[标清]"},
        {Song("A", "B", "C", "", 0, 4), "A_B_C[超清]"},
        {Song("A", "B", "", "", 0, 5), "A_B[蓝光]"},
        {Song("A", "   ", "C", "", 0, 0), "A_C"},       // a singer of spaces adds nothing
        {Song("A", " B ", "", "", 0, 0), "A_ B "},        // the untrimmed text is appended
        {Song("黑/白", "", "", "", 0, 0), "黑&白"},       // cleaned for the file system
    };
    for (const TCase &c : cases) {
        TDownSongTask task;
        QStringList changes;
        task.OnDownTaskChanged.Set([&](TDownloadTask *, const QString &Fields) { changes << Fields; });
        TZantSongFile file = c.File;
        // The size is not set on the task directly, so finding 12345 there later shows that
        // Prepare took it over from the song information.
        file.FileSize = 12345;
        task.SetSongFileInfo(file);
        task.SetTaskNumber(QStringLiteral("100001"));
        task.SetTargetDir(Root() + QStringLiteral("/songs"));
        // Drops whatever the setters above reported, so that first() and last() below speak of
        // Prepare alone.
        changes.clear();
        EXPECT_TRUE(task.Prepare());
        const QString expected = QString::fromUtf8(c.Expected);
        EXPECT_EQ(task.TaskName(), expected);
        EXPECT_EQ(task.FileSize(), 12345);
        EXPECT_TRUE(task.Prepared());
        // A prepared task does not start by itself: it rests in the pausing state until it is
        // started.
        EXPECT_EQ(task.State(), dksPausing);
        // The folder was given without a closing slash, so the slash before the name has to be
        // added by the task. The name used is the cleaned one, for example "黑&白.td".
        EXPECT_EQ(task.DownDataFile(), Root() + QStringLiteral("/songs/") + expected + QStringLiteral(".td"));
        EXPECT_EQ(changes.first(), QStringLiteral("State"));
        // The new state and the prepared flag arrive in one report, so a listener never hears of
        // the end of preparing without the flag.
        EXPECT_EQ(changes.last(), QStringLiteral("State,Prepared"));
        EXPECT_TRUE(changes.contains(QStringLiteral("TaskName")));
        EXPECT_TRUE(changes.contains(QStringLiteral("FileSize")));
    }
}

TEST_F(SongTaskTest, PrepareWithoutSongInformationFails)
{
    // No cache entry and no service client.
    TDownSongTask task;
    task.SetTaskNumber(QStringLiteral("123456"));
    task.SetTargetDir(Root() + QStringLiteral("/songs"));
    EXPECT_FALSE(task.Prepare());
    EXPECT_EQ(task.ErrorText(), QStringLiteral("歌曲信息获取失败！"));
    EXPECT_EQ(task.State(), dksError);
    // Failing again with the same text leaves the task failed, not preparing.
    EXPECT_FALSE(task.Prepare());
    EXPECT_EQ(task.State(), dksError);
}

TEST_F(SongTaskTest, TaskNumberNamesAnUnnamedTask)
{
    TDownSongTask task;
    // Set before the handler is attached, so a report caused by the folder cannot end up in
    // changes.
    task.SetTargetDir(QStringLiteral("/songs/"));
    QStringList changes;
    task.OnDownTaskChanged.Set([&](TDownloadTask *, const QString &Fields) { changes.append(Fields); });
    task.SetTaskNumber(QStringLiteral("123456"));
    EXPECT_EQ(task.TaskNumber(), QStringLiteral("123456"));
    EXPECT_EQ(task.TaskName(), QStringLiteral("123456"));
    // Quietly: no notification and no file names derived from the number.
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(task.DownDataFile(), QString());
    // The number serves as a name only while the task has none. The first number has already
    // become the name, so the second one changes the number alone.
    task.SetTaskNumber(QStringLiteral("654321"));
    EXPECT_EQ(task.TaskName(), QStringLiteral("123456"));
}

TEST_F(SongTaskTest, SongInformationComesFromTheCache)
{
    TZantSongFile cached = Song(QStringLiteral("城市的风"), QStringLiteral("陈子航"), QStringLiteral("国语"));
    // The cache is looked up by file number, so this must equal the task number set below. The 0
    // returned by SetSongFileInfo means that the song was stored.
    cached.FileNumber = QStringLiteral("100003");
    cached.SongInfo.SongNumber = QStringLiteral("S0002");
    ASSERT_EQ(SharedSongBase()->SetSongFileInfo(cached), 0);

    TDownSongTask task;
    task.SetTaskNumber(QStringLiteral("100003"));
    task.GetSongFileInfo(false);
    EXPECT_EQ(task.SongFileInfo().SongInfo.SongName, QStringLiteral("城市的风"));

    // Without IsForce a known song is not read again; with it, it is.
    TZantSongFile changed = cached;
    // Stored under the same file number, this replaces the first entry. The task still holds its
    // own copy, which is why the next two reads can differ.
    changed.SongInfo.SongName = QStringLiteral("changed");
    ASSERT_EQ(SharedSongBase()->SetSongFileInfo(changed), 0);
    task.GetSongFileInfo(false);
    EXPECT_EQ(task.SongFileInfo().SongInfo.SongName, QStringLiteral("城市的风"));
    task.GetSongFileInfo(true);
    EXPECT_EQ(task.SongFileInfo().SongInfo.SongName, QStringLiteral("changed"));
}

TEST_F(SongTaskTest, StartPrepareRunsOnItsOwnThread)
{
    TZantSongFile cached = Song(QStringLiteral("城市的风"), QStringLiteral("陈子航"), QStringLiteral("国语"));
    cached.FileNumber = QStringLiteral("100003");
    ASSERT_EQ(SharedSongBase()->SetSongFileInfo(cached), 0);
    // Held by pointer so that the test itself picks the moment of destruction.
    auto task = std::make_unique<TDownSongTask>();
    task->SetTaskNumber(QStringLiteral("100003"));
    task->SetTargetDir(Root() + QStringLiteral("/songs"));
    task->StartPrepare();
    // The flag is set on the other thread, so the test waits for it before reading the name. If
    // the wait runs out, the assertion ends the test here.
    ASSERT_TRUE(WaitUntil([&] { return task->Prepared(); }));
    EXPECT_EQ(task->TaskName(), QStringLiteral("城市的风_陈子航_国语"));
    // Destroying a task right after StartPrepare waits for the thread.
    task->StartPrepare();
    task.reset();
}

TEST(SongBroadcast, NothingWithoutABus)
{
    // Both variables are saved because the changes below apply to the whole process and would
    // otherwise reach the tests that run later.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset address is not enough, since a bus can also be found through the runtime folder.
    // Pointing that at an empty folder closes the second way.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(empty.path()));
    EXPECT_TRUE(Platform::SessionBusAddress().isEmpty());
    // Without a bus the broadcast reports false and does nothing more. Both checks are EXPECT and
    // not ASSERT, so the variables are restored even when one fails.
    EXPECT_FALSE(Platform::BroadcastSongImported(0, QStringLiteral("100001"), QStringLiteral("/songs/a.mpg")));
    if (!address.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // Unlike the address, this variable was overwritten and not removed. If it was empty before,
    // it has to be unset, or it would keep naming the temporary folder after that is deleted.
    if (!runtime.isEmpty())
        qputenv("XDG_RUNTIME_DIR", runtime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
}

} // namespace
