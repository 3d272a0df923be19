// The sample plug-in XELD.so, driven as the program drives it: loaded with
// dlopen from a program folder of its own (Plugin/XELD.so beside
// libvodbridge.so), ImportSong called through the plug-in contract's pointer
// type with records in the caller's string layout.
#include "SongRecord.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Each test gets a program folder of its own, and Install must run before Import, which calls
// through FImportSong without testing it.
class XeldTest : public ::testing::Test
{
protected:
    // A program folder with a Chinese name, so that paths travel as UTF-8 and UTF-16.
    void SetUp() override { FProgram = fs::path(FTemp.Path()) / "节目"; }

    // Runs before the members are destroyed, so the plug-in is unloaded before FTemp removes its
    // folder. FPlugin is null when nothing was loaded.
    void TearDown() override
    {
        if (FPlugin)
            dlclose(FPlugin);
    }

    // Lays out the program folder; Ini empty keeps the XELD.ini the build ships.
    void Install(bool WithBridge, const std::string &Ini = "")
    {
        // Creates the program folder too, which SetUp only names.
        fs::create_directories(FProgram / "Plugin");
        fs::copy_file(ZANT_XELD_PLUGIN, FProgram / "Plugin" / "XELD.so");
        if (Ini.empty())
            fs::copy_file(ZANT_XELD_INI, FProgram / "Plugin" / "XELD.ini");
        else
            std::ofstream(FProgram / "Plugin" / "XELD.ini") << Ini;
        if (WithBridge)
            fs::copy_file(ZANT_VODBRIDGE_LIB, FProgram / "libvodbridge.so");
        // Loaded last, when the ini file and the library are in place, so it does not matter when
        // the plug-in looks for them.
        FPlugin = dlopen((FProgram / "Plugin" / "XELD.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(FPlugin, nullptr) << dlerror();
        FImportSong = reinterpret_cast<TImportSongProc>(dlsym(FPlugin, "ImportSong"));
        ASSERT_NE(FImportSong, nullptr);
    }

    // The pool is local, so worker threads can call this at the same time without sharing strings.
    int32_t Import(const TTestSong &Song)
    {
        TTextPool pool;
        return FImportSong(Song.Build(pool));
    }

    std::string DefaultDatabase() const
    {
        return "Driver=SQLite3;Database=" + (FProgram / "vod.db").string() + ";";
    }

    TTempDir FTemp;
    fs::path FProgram;
    void *FPlugin = nullptr;
    TImportSongProc FImportSong = nullptr;
};

TEST_F(XeldTest, ShippedIniImportsIntoVodDbBesideTheProgram)
{
    Install(true);
    // Shows that the database found later was made by the import and not by Install.
    ASSERT_FALSE(fs::exists(FProgram / "vod.db"));

    TTestSong song;
    song.LanguageName = u"国语";
    ASSERT_EQ(Import(song), 0);
    ASSERT_TRUE(fs::exists(FProgram / "vod.db"));

    // The same record is changed and reused, so it still names the language; both rows must get id
    // 1, found the second time and not added again.
    song.FilePath = u"/songs/东风破.mkv";
    song.SongName = u"东风破";
    ASSERT_EQ(Import(song), 0);

    TOdbcConnection db(DefaultDatabase());
    using TRow = std::vector<std::optional<std::string>>;
    EXPECT_EQ(db.Rows("select SongNumber, SongName, SingerName, LanguageID from songs order by SongNumber"),
              (std::vector<TRow>{{"80000000", "青花瓷", "周杰伦", "1"}, {"80000001", "东风破", "周杰伦", "1"}}));
    EXPECT_EQ(db.Value("select LanguageName from Languages where LanguageID=1"), "国语");
}

// The ini has a comment line and blanks around the equals sign, and the import must still reach
// the named database and create no vod.db.
TEST_F(XeldTest, IniConnectionStringChoosesTheDatabase)
{
    TTestDatabase venue(TEngine::SQLite);
    Install(true, "; the venue's database\n[Database]\nConnectionString = " + venue.ConnectionString() + "\n");

    ASSERT_EQ(Import(TTestSong{}), 0);
    EXPECT_EQ(venue.Db().Value("select SongName from songs"), "青花瓷");
    EXPECT_FALSE(fs::exists(FProgram / "vod.db"));

    TTestSong nameless;
    nameless.SongName = u"";
    EXPECT_EQ(Import(nameless), -1);
}

// A new number is the largest one plus one, so two imports that read the same largest would take
// the same number. Forty imports from four threads must give forty numbers.
TEST_F(XeldTest, ConcurrentImportsTakeDistinctNumbers)
{
    Install(true);
    constexpr int threads = 4, songsEach = 10;
    std::vector<std::thread> workers;
    // One slot for each thread, so the workers count without a lock.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, as the loop goes on changing it while the threads run.
        workers.emplace_back([&, t] {
            for (int i = 0; i < songsEach; ++i) {
                TTestSong song;
                song.FilePath = Utf16("/songs/" + std::to_string(t) + "-" + std::to_string(i) + ".mkv");
                if (Import(song) != 0)
                    ++failures[t];
            }
        });
    }
    // Joined before failures is read, and before the locals captured by reference go away.
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));

    TOdbcConnection db(DefaultDatabase());
    std::set<std::string> numbers;
    for (const auto &row : db.Rows("select SongNumber from songs"))
        numbers.insert(row[0].value_or(""));
    // The set drops duplicates. Forty different numbers from 80000000 to 80000039 leave no gap
    // either.
    EXPECT_EQ(numbers.size(), size_t(threads * songsEach));
    EXPECT_EQ(*numbers.begin(), "80000000");
    EXPECT_EQ(*numbers.rbegin(), std::to_string(80000000 + threads * songsEach - 1));
}

// Install still asserts that the plug-in loads, so the absent library shows only in the result of
// the import.
TEST_F(XeldTest, WithoutVodbridgeNothingIsImported)
{
    Install(false);
    EXPECT_EQ(Import(TTestSong{}), -1);
}

} // namespace
