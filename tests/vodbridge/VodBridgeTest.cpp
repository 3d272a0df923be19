// _2DB through the real driver manager on SQLite and PostgreSQL. The library is
// loaded with dlopen and called through the shared declaration, with records
// whose strings are in the caller's reference-counted layout.
#include "SongRecord.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// The library is opened on the first call only and stays loaded for the whole run; later calls
// return the stored pointer. A failed load is stored as well, as null, so the tests assert on this
// function before anything calls through the pointer.
T2DBProc Load2DB()
{
    static const T2DBProc proc = [] {
        // RTLD_NOW resolves the library's undefined symbols here, so a missing dependency shows up
        // as a null handle and not as a crash in the middle of an import.
        void *library = dlopen(ZANT_VODBRIDGE_LIB, RTLD_NOW | RTLD_LOCAL);
        return library ? reinterpret_cast<T2DBProc>(dlsym(library, "_2DB")) : nullptr;
    }();
    return proc;
}

// Calls the entry point without testing the pointer, so Load2DB() must have been asserted first.
// Info goes by reference into the text pool that built it, and that pool has to live until the
// call returns.
int32_t Call2DB(SQLHDBC Connection, const TZantSongInfo_V1 &Info)
{
    const TVodSoft vodSoft{};
    return Load2DB()(vodSoft, Connection, Info);
}

// Each test runs once for each engine, on a new fixture with an empty database. Cases looped over
// inside one test do share that database, so they either delete rows, use different file paths or
// rely on their order.
class VodBridgeTest : public ::testing::TestWithParam<TEngine>
{
protected:
    void SetUp() override
    {
        // A library that does not load is a failure, while an engine that is not available below
        // is only a skip. The order keeps a broken build from being hidden behind a skip.
        ASSERT_NE(Load2DB(), nullptr) << dlerror();
        std::string why;
        // Skipping in SetUp also keeps the test body from running, so Db() is not reached while
        // FDatabase is still empty.
        if (!TTestDatabase::Available(GetParam(), why))
            GTEST_SKIP() << why;
        FDatabase.emplace(GetParam());
    }

    TOdbcConnection &Db() { return FDatabase->Db(); }

    // The pool is a local that outlives the call, so the record's strings stay valid for as long
    // as the library reads them.
    int32_t Import(const TTestSong &Song)
    {
        TTextPool pool;
        return Call2DB(Db().Handle(), Song.Build(pool));
    }

    // Imports Song with the driver manager's trace on; the statements it ran.
    std::vector<std::string> TracedImport(const TTestSong &Song, int32_t &Result)
    {
        // The trace is on only around the import, so the queries a test makes to check the result
        // do not appear among the statements.
        Db().StartTrace(FDatabase->TempPath() + "/trace.log");
        Result = Import(Song);
        return Db().StopTrace();
    }

    // Name is pasted into the statement because a parameter cannot stand for a column; the path
    // goes as a parameter since it may not be ASCII. The result is "" for a NULL and for a missing
    // row alike.
    std::string Column(const std::string &Name, const std::u16string &FilePath)
    {
        return Db().Value("select " + Name + " from songs where FilePath=?", {Utf8(FilePath)});
    }

    // count(*) gives one row even for an empty table, so stoi has a number to read.
    int Count(const std::string &Table)
    {
        return std::stoi(Db().Value("select count(*) from " + Table));
    }

    // Inserts directly, past the library, so that SongNumber can hold any text, including ones the
    // library would not produce.
    void AddSong(const std::string &Number, const std::string &FilePath)
    {
        Db().Exec("insert into songs (SongNumber, SongName, FilePath) values (?, 'x', ?)", {Number, FilePath});
    }

    // Optional because the database may be created only after SetUp has found the engine
    // available.
    std::optional<TTestDatabase> FDatabase;
};

// A song without a number gets the largest stored number plus one, but at least 80000000. Only
// texts that are numbers as a whole count.
TEST_P(VodBridgeTest, NewSongNumbersFollowTheLargestNumberPresent)
{
    struct TCase
    {
        const char *Name;
        std::vector<std::string> Present;
        std::vector<std::string> Expected; // numbers of songs imported one after the other
    };
    // With "123" and "00200" the largest is 200, below the start, so 80000000 is given.
    // "0090000000" counts as 90000000 and yields 90000001 without the zeros. "A99999999" and
    // "99999999x" are passed over, which leaves 80000002 and yields 80000003.
    const TCase cases[] = {
        {"empty table", {}, {"80000000", "80000001"}},
        {"largest is 90000000", {"90000000", "80000000"}, {"90000001", "90000002"}},
        // A text comparison ranks "9" above "80000005".
        {"compared as numbers", {"9", "80000005"}, {"80000006"}},
        {"below the first number", {"123", "00200"}, {"80000000"}},
        {"leading zeros", {"0090000000", "80000000"}, {"90000001"}},
        {"texts that are no number", {"A99999999", "99999999x", "", "80000002"}, {"80000003"}},
        {"blanks around a number", {" 90000010 ", "90000009"}, {"90000011"}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // The next number depends on the rows present, so rows left by the previous case would
        // change this one's result.
        Db().Exec("delete from songs");
        for (size_t i = 0; i < c.Present.size(); ++i)
            AddSong(c.Present[i], "/present/" + std::to_string(i));
        for (size_t i = 0; i < c.Expected.size(); ++i) {
            TTestSong song;
            // Each import needs a path of its own; a repeated path would update the earlier row
            // and not add one.
            song.FilePath = u"/new/" + Utf16(std::to_string(i));
            ASSERT_EQ(Import(song), 0);
            EXPECT_EQ(Column("SongNumber", song.FilePath), c.Expected[i]);
        }
    }
}

// The file path decides between insert and update. The same path is imported three times: as a new
// row, with a changed name, and with a number of its own.
TEST_P(VodBridgeTest, SecondImportOfAFilePathUpdatesItsRow)
{
    TTestSong song;
    ASSERT_EQ(Import(song), 0);
    EXPECT_EQ(Column("SongNumber", song.FilePath), "80000000");

    song.SongName = u"青花瓷 (现场版)";
    ASSERT_EQ(Import(song), 0);
    EXPECT_EQ(Count("songs"), 1);
    // An empty number still asks for a new one, counting the row itself.
    EXPECT_EQ(Column("SongNumber", song.FilePath), "80000001");
    EXPECT_EQ(Column("SongName", song.FilePath), "青花瓷 (现场版)");

    // A given number is stored as it is, even one below 80000000.
    song.SongNumber = u"123";
    ASSERT_EQ(Import(song), 0);
    EXPECT_EQ(Count("songs"), 1);
    EXPECT_EQ(Column("SongNumber", song.FilePath), "123");
}

// Imports two full records under one path and compares the whole table after each, once for the
// insert and once for the update.
TEST_P(VodBridgeTest, EveryFieldLandsInItsColumnOnInsertAndUpdate)
{
    TTestSong first;
    first.SongNumber = u"10001";
    // Pasted into a statement, this text would end the literal early and start another statement;
    // it arrives unchanged only as a parameter.
    first.SongName = u"It's \"quoted\"; DROP TABLE songs; --";
    first.FilePath = u"D:/歌曲/周杰伦 - 青花瓷; 'live'.mkv";
    first.SingerName = u"周杰伦 & 𠮷野家"; // a character beyond the 16-bit range
    first.PYCode = u"QHC";
    first.CharsCount = 3;
    first.StrokesNumber = 27;
    first.LanguageID = 11;
    first.TypeID = 12;
    first.Special = u"叶惠美";
    first.Track = 1;
    first.Sound = 2;
    first.IsNew = true;
    first.DemandTimes = 99;
    first.MediaType = u"MKV";
    first.FileSize = 123456789;
    // Day 45000 counted from 1899-12-30 is 2023-03-15, and the half day is noon.
    first.PublishDate = 45000.5;
    // Not written anywhere: they must not end up in another column.
    first.SongID = 4242;
    first.SongTag = u"TAG";
    first.MtvStyle = u"MTV";
    first.MusicStyle = u"MUSIC";

    // The copy keeps FilePath, which makes the second import an update of the first row.
    TTestSong second = first;
    second.SongNumber = u"10002";
    second.SongName = u"东风破";
    second.SingerName = u"O'Neil; \"周\"";
    second.PYCode = u"DFP";
    // The numbers from here on are 4, 5, 6, 7, 8, 9, 0, 10 and -1, all different, so two swapped
    // columns would show in the second row.
    second.CharsCount = 4;
    second.StrokesNumber = 5;
    second.LanguageID = 6;
    second.TypeID = 7;
    // Expected back as an empty text. Rows() returns NULL as nullopt, so a NULL in this column
    // would fail the comparison.
    second.Special = u"";
    second.Track = 8;
    second.Sound = 9;
    second.IsNew = false;
    second.DemandTimes = 10;
    second.MediaType = u"MPG";
    second.FileSize = -1;
    second.PublishDate = 36526.25;

    // The order here must match the order of the values in firstRow and secondRow.
    const std::string columns = "SongNumber, SongName, FilePath, SingerName, PYCode, CharsCount, StrokesNumber,"
                                " LanguageID, TypeID, Special, Track, Sound, IsNew, DemandTimes, MediaType,"
                                " FileSize, PublishDate";
    using TRow = std::vector<std::optional<std::string>>;
    const TRow firstRow = {"10001", Utf8(first.SongName), Utf8(first.FilePath), Utf8(first.SingerName), "QHC", "3",
                           "27", "11", "12", "叶惠美", "1", "2", "1", "99", "MKV", "123456789",
                           "2023-03-15 12:00:00.000"};
    const TRow secondRow = {"10002", "东风破", Utf8(first.FilePath), Utf8(second.SingerName), "DFP", "4", "5", "6",
                            "7", "", "8", "9", "0", "10", "MPG", "-1", "2000-01-01 06:00:00.000"};

    ASSERT_EQ(Import(first), 0);
    // There is no where clause, so a second row or a missing one fails as well as a wrong value.
    EXPECT_EQ(Db().Rows("select " + columns + " from songs"), std::vector<TRow>{firstRow});
    ASSERT_EQ(Import(second), 0);
    EXPECT_EQ(Db().Rows("select " + columns + " from songs"), std::vector<TRow>{secondRow});
    // Both records bring their own type and language ids, so no import may add a lookup row.
    EXPECT_EQ(Count("SongTypes"), 0);
    EXPECT_EQ(Count("Languages"), 0);
}

// The type name is used only when TypeID is 0 and both the name and the song number are given.
// Otherwise TypeID is stored as it came and SongTypes is left alone.
TEST_P(VodBridgeTest, TypeIsLookedUpOrAddedOnlyWithASongNumber)
{
    struct TCase
    {
        const char *Name;
        int32_t TypeID;
        std::u16string TypeName;
        std::u16string SongNumber;
        const char *StoredTypeOf; // the stored id is that type's id...
        int32_t StoredId;         // ...or this one, when StoredTypeOf is null
        int TypeRows;
    };
    const TCase cases[] = {
        {"added when missing", 0, u"摇滚", u"123", "摇滚", 0, 2},
        {"found by its name", 0, u"流行", u"123", "流行", 0, 1},
        {"left out without a song number", 0, u"摇滚", u"", nullptr, 0, 1},
        {"a given id is kept", 7, u"摇滚", u"123", nullptr, 7, 1},
        {"no name, no type", 0, u"", u"123", nullptr, 0, 1},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Db().Exec("delete from songs");
        // Each case starts with exactly one type, so TypeRows is 2 when the import added one and 1
        // when it did not.
        Db().Exec("delete from SongTypes");
        Db().Exec("insert into SongTypes (TypeName) values (?)", {"流行"});
        TTestSong song;
        song.TypeID = c.TypeID;
        song.TypeName = c.TypeName;
        song.SongNumber = c.SongNumber;
        ASSERT_EQ(Import(song), 0);
        // The database assigns the ids, so the expected one is read by name, and only after the
        // import, which may have created the row.
        const std::string expected = c.StoredTypeOf
            ? Db().Value("select TypeID from SongTypes where TypeName=?", {c.StoredTypeOf})
            : std::to_string(c.StoredId);
        // Value() gives "" when no row is found. Without this check a missing type and a NULL
        // TypeID would both read "" and compare equal.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Column("TypeID", song.FilePath), expected);
        EXPECT_EQ(Count("SongTypes"), c.TypeRows);
    }
}

// Unlike the type, the language is looked up without a song number too. The cases run in order on
// one database and one file path: the third adds the language that the fourth finds.
TEST_P(VodBridgeTest, LanguageIsLookedUpOrAddedUnlessGiven)
{
    struct TCase
    {
        const char *Name;
        int32_t LanguageID;
        std::u16string LanguageName;
        bool StoredIdIsTheNamedOne; // else LanguageID itself
        bool QueriesLanguages;
    };
    const TCase cases[] = {
        {"a given id is written unchanged", 5, u"国语", false, false},
        {"no name stores 0 without a query", 0, u"", false, false},
        {"added when missing", 0, u"粤语", true, true},
        {"found once added", 0, u"粤语", true, true},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TTestSong song;
        song.LanguageID = c.LanguageID;
        song.LanguageName = c.LanguageName;
        // Starts as a failure, so a result that was never set cannot pass for success.
        int32_t result = -1;
        const std::vector<std::string> statements = TracedImport(song, result);
        ASSERT_EQ(result, 0);
        // The plural table name is searched for; the columns LanguageID and LanguageName do not
        // contain it, so writing the song itself does not count as a query.
        const bool queried = std::any_of(statements.begin(), statements.end(), [](const std::string &Sql) {
            return Sql.find("Languages") != std::string::npos;
        });
        EXPECT_EQ(queried, c.QueriesLanguages);
        const std::string expected = c.StoredIdIsTheNamedOne
            ? Db().Value("select LanguageID from Languages where LanguageName=?", {Utf8(c.LanguageName)})
            : std::to_string(c.LanguageID);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Column("LanguageID", song.FilePath), expected);
        // Expecting 0 rows holds only because both cases that add nothing come before the one that
        // adds.
        EXPECT_EQ(Count("Languages"), c.StoredIdIsTheNamedOne ? 1 : 0);
    }
}

// A song without a name or with a date that cannot be stored is refused before the first
// statement, so no type or language is left behind for a song that was not written.
TEST_P(VodBridgeTest, RefusedSongsTouchNothing)
{
    struct TCase
    {
        const char *Name;
        std::u16string SongName;
        double PublishDate;
    };
    const double tooLate = 2958466.0;                      // 10000-01-01
    const double tooEarly = -657435.0;                     // 0099-12-31
    // About 0.04 ms before midnight. The value is below 2958466, yet rounded to whole milliseconds
    // it becomes 10000-01-01, so the limit has to hold for the rounded time.
    const double roundsPastTheEnd = 2958465.9999999995;    // 9999-12-31 23:59:59.99996
    // Every ordered comparison with NaN is false, so a check that only asks whether the date is
    // too early or too late would let it through.
    const TCase cases[] = {
        {"no song name", u"", 45000.0},
        {"after 9999", u"青花瓷", tooLate},
        {"before 0100", u"青花瓷", tooEarly},
        {"rounds past the last millisecond", u"青花瓷", roundsPastTheEnd},
        {"not a number", u"青花瓷", std::numeric_limits<double>::quiet_NaN()},
        {"infinite", u"青花瓷", std::numeric_limits<double>::infinity()},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TTestSong song;
        song.SongName = c.SongName;
        song.PublishDate = c.PublishDate;
        song.TypeName = u"摇滚"; // every lookup the song could cause
        song.LanguageName = u"粤语";
        song.SongNumber = u"";
        // Starts as success, so the -1 expected below must come from the call.
        int32_t result = 0;
        EXPECT_EQ(TracedImport(song, result), std::vector<std::string>{});
        EXPECT_EQ(result, -1);
    }
    EXPECT_EQ(Count("songs") + Count("SongTypes") + Count("Languages"), 0);
}

// The whole part of PublishDate counts days from 1899-12-30 and the fraction is the time of day.
// For -1.25 that is the day before, 1899-12-29, plus a quarter day: 06:00.
TEST_P(VodBridgeTest, PublishDateIsWrittenAsADateTime)
{
    // One millisecond as a part of a day, to build times such as 00:00:00.123.
    const double ms = 1.0 / 86400000.0;
    const struct
    {
        double Days;
        const char *Stored;
    } cases[] = {
        {0.0, "1899-12-30 00:00:00.000"},
        {45000.5, "2023-03-15 12:00:00.000"},
        {45000.0 + 123 * ms, "2023-03-15 00:00:00.123"},
        // Before 1899-12-30 the fraction still counts forward from midnight.
        {-1.25, "1899-12-29 06:00:00.000"},
        {-657434.0, "0100-01-01 00:00:00.000"},
        {2958465.0 + 86399999 * ms, "9999-12-31 23:59:59.999"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Stored);
        TTestSong song;
        song.PublishDate = c.Days;
        // A new path for each case, so each date is inserted and read back from a row of its own.
        song.FilePath = u"/dates/" + Utf16(std::to_string(n++));
        ASSERT_EQ(Import(song), 0);
        EXPECT_EQ(Db().Rows("select PublishDate from songs where FilePath=?", {Utf8(song.FilePath)}),
                  (std::vector<std::vector<std::optional<std::string>>>{{c.Stored}}));
    }
}

// The strings of a built record are replaced by ones whose header disagrees with their text. The
// stored text ends at the header's length or at the first zero unit, whichever comes first.
TEST_P(VodBridgeTest, TextsAreReadUpToTheLengthInTheirHeader)
{
    TTextPool pool;
    TTestSong song;
    TZantSongInfo_V1 info = song.Build(pool);
    // Six characters under a header that says 3, with a reference count of 2: "ABC" is stored.
    info.SongName = pool.AddRaw(u"ABCDEF", 3, 2);
    // The view is given its length of 5, since a plain literal would end at the embedded zero. The
    // header allows five units, but the text stops after "AB".
    info.SingerName = pool.AddRaw(std::u16string_view(u"AB\0CD", 5), 5);
    // A negative length reads as an empty text.
    info.PYCode = pool.AddRaw(u"XYZ", -1);
    ASSERT_EQ(Call2DB(Db().Handle(), info), 0);

    EXPECT_EQ(Column("SongName", song.FilePath), "ABC");
    EXPECT_EQ(Column("SingerName", song.FilePath), "AB");
    EXPECT_EQ(Column("PYCode", song.FilePath), "");
    // The caller's strings are left as they were.
    EXPECT_EQ(TTextPool::HeaderOf(info.SongName).RefCount, 2);
    EXPECT_EQ(TTextPool::HeaderOf(info.SongName).Length, 3);
    EXPECT_EQ(std::u16string(info.SongName), u"ABCDEF");

    // A name whose header says 0 is no name, whatever follows it.
    info.FilePath = pool.Add(u"/other");
    info.SongName = pool.AddRaw(u"ABC", 0);
    EXPECT_EQ(Call2DB(Db().Handle(), info), -1);
}

// Dropping tables affects this test only, as the next one gets a new database.
TEST_P(VodBridgeTest, DatabaseFailuresAreMinusOne)
{
    TTestSong song;
    Db().Exec("drop table songs");
    EXPECT_EQ(Import(song), -1);

    Db().Exec("drop table SongTypes");
    // A number together with a type name brings in the type lookup, whose table is now gone as
    // well.
    song.SongNumber = u"1";
    song.TypeName = u"摇滚";
    EXPECT_EQ(Import(song), -1);
}

// The engine's name becomes the end of each test's name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, VodBridgeTest, ::testing::Values(TEngine::SQLite, TEngine::PostgreSQL),
                         [](const ::testing::TestParamInfo<TEngine> &Info) { return EngineName(Info.param); });

// Stands outside the fixture because it needs no database and so also runs where neither engine is
// available.
TEST(VodBridgeConnection, AConnectionThatCannotRunStatementsIsMinusOne)
{
    ASSERT_NE(Load2DB(), nullptr) << dlerror();
    TTextPool pool;
    const TZantSongInfo_V1 info = TTestSong{}.Build(pool);
    EXPECT_EQ(Call2DB(nullptr, info), -1);

    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)));
    // ODBC wants the version set before a connection is allocated from the environment.
    SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection)));
    EXPECT_EQ(Call2DB(connection, info), -1); // allocated, never connected
    // The connection goes first; an environment that still has connections cannot be freed.
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
}

} // namespace
