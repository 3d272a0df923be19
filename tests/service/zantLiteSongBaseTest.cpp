// The song-information cache on a real SQLite file in the sandbox's program folder.
#include "TestSupport.h"

#include "DateTime.h"
#include "zantLiteSongBase.h"

#include <QDir>
#include <QFile>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Base of the cache tests. Each test runs in a sandbox, so the cache file is missing until the
// test or the cache creates it.
class SongBaseTest : public SandboxTest
{
protected:
    void TearDown() override
    {
        // The shared cache goes first, because its file lies in the program folder of the sandbox
        // that is torn down next.
        FreeSharedSongBase();
        SandboxTest::TearDown();
    }

    QString CacheFile() const { return ProgramDir() + QStringLiteral("/zantSongs.dat"); }

    // A record whose fields are all set to something other than empty or 0, so that a column lost
    // on the way shows up in a comparison. SongNumber is the same for each FileNumber, so samples
    // with different file numbers share one song row unless a test changes it.
    static TZantSongFile Sample(const QString &FileNumber = QStringLiteral("100001"))
    {
        TZantSongFile file;
        file.FileNumber = FileNumber;
        file.FileName = FileNumber + QStringLiteral(".mpg");
        file.Quality = 3;
        file.MultimediaContainer = QStringLiteral("MPEG-PS");
        file.OverallBitRate = 4500;
        file.AudioCoded = QStringLiteral("MP2");
        file.VideoCoded = QStringLiteral("MPEG-2");
        file.AudioResolution = QStringLiteral("48000Hz/16bit");
        file.VideoResolution = QStringLiteral("1280x720");
        file.AudioBitRate = 256;
        file.VideoBitRate = 4244;
        file.Duration = 245;
        file.FileSize = 137000000;
        file.Sound = 1;
        file.Track = 2;
        file.AudioCount = 7;  // neither stored nor read
        file.VideoCount = 8;
        TZantSongInfo &info = file.SongInfo;
        info.SongNumber = QStringLiteral("S0001");
        info.SongName = QStringLiteral("月亮代表我的心");
        info.Version = QStringLiteral("原版MV");
        info.SingerName = QStringLiteral("邓丽君");
        info.LanguageName = QStringLiteral("国语");
        info.AlbumName = QStringLiteral("岛国之情歌");
        // The time of day goes down to milliseconds, so the stored date has to keep a fraction of
        // a day and not just the day.
        info.PublishDate = Platform::FromQDateTime(QDateTime(QDate(1977, 5, 1), QTime(8, 30, 15, 250)));
        info.Description = QStringLiteral("经典");
        info.IsChorus = 1;
        info.Tag = QStringLiteral("怀旧,经典");
        info.MtvStyle = QStringLiteral("演唱会");
        info.MusicStyle = QStringLiteral("流行");
        info.Feeling = QStringLiteral("温柔");
        info.PYCode = QStringLiteral("YLDBWDX");
        info.CharsCount = 7;
        return file;
    }

    // What a fresh record holds after reading File back: the two counts are not in the database
    // and stay at their initial 0. File is a copy, so the caller's record is unchanged.
    static TZantSongFile WithoutCounts(TZantSongFile File)
    {
        File.AudioCount = 0;
        File.VideoCount = 0;
        return File;
    }
};

} // namespace

TEST_F(SongBaseTest, CreatesTheFileAndTablesAndRoundTrips)
{
    // Shows that the file checked for below comes from the cache and was not left by the sandbox.
    ASSERT_FALSE(QFile::exists(CacheFile()));
    TZantSongBase base;
    EXPECT_EQ(base.FilePath(), CacheFile());
    const TZantSongFile stored = Sample();
    EXPECT_EQ(base.SetSongFileInfo(stored), 0);
    EXPECT_TRUE(QFile::exists(CacheFile()));

    TZantSongFile read;
    EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0);
    EXPECT_EQ(read, WithoutCounts(stored));

    // Another object on the same file sees the same rows.
    TZantSongBase again;
    TZantSongFile readAgain;
    EXPECT_EQ(again.GetSongFileInfo(QStringLiteral("100001"), readAgain), 0);
    EXPECT_EQ(readAgain, WithoutCounts(stored));
}

TEST_F(SongBaseTest, ReadingClearsTheRecordButKeepsTheCounts)
{
    TZantSongBase base;
    ASSERT_EQ(base.SetSongFileInfo(Sample()), 0);
    {
        SCOPED_TRACE("a file number the cache does not know");
        // Starts from a filled record, so that a field the read forgets to clear would differ from
        // the expected one.
        TZantSongFile read = Sample(QStringLiteral("stale"));
        read.AudioCount = 2;
        read.VideoCount = 1;
        // An unknown number is not an error: the result is 0 and the record comes back empty. A
        // caller tells a hit from a miss by FileNumber, not by the result.
        EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("999999"), read), 0);
        TZantSongFile expected;
        expected.AudioCount = 2;
        expected.VideoCount = 1;
        EXPECT_EQ(read, expected);
    }
    {
        SCOPED_TRACE("a file row whose song row is missing");
        // A second connection changes the file while the cache object is still alive, so the next
        // read has to see what is in the file now.
        SQLite::Database db(CacheFile().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("delete from SongInfos");
        TZantSongFile read = Sample(QStringLiteral("stale"));
        EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0);
        TZantSongFile expected = WithoutCounts(Sample());
        expected.SongInfo = TZantSongInfo();
        // These counts come from the record passed in, which Sample filled with 7 and 8, and not
        // from the database. The file columns are read as usual while the song part is reset.
        expected.AudioCount = 7;
        expected.VideoCount = 8;
        EXPECT_EQ(read, expected);
    }
}

TEST_F(SongBaseTest, WritingRules)
{
    TZantSongBase base;
    TZantSongFile noFile = Sample();
    noFile.FileNumber.clear();
    TZantSongFile noSong = Sample();
    noSong.SongInfo.SongNumber.clear();
    // The file number and the song number are the keys of the two rows. An empty one is refused
    // before anything is written, with -1 for the file and -2 for the song.
    EXPECT_EQ(base.SetSongFileInfo(noFile), -1);
    EXPECT_EQ(base.SetSongFileInfo(noSong), -2);
    TZantSongFile read;
    EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0);
    EXPECT_EQ(read.FileNumber, QString());  // nothing was written

    // The same file number twice: one row, the later values.
    TZantSongFile first = Sample();
    TZantSongFile second = Sample();
    second.FileName = QStringLiteral("renamed.mkv");
    second.SongInfo.SongName = QStringLiteral("新歌名");
    // A date of 0 must replace the earlier one and read back as 0, not leave the old date in
    // place.
    second.SongInfo.PublishDate = 0;
    EXPECT_EQ(base.SetSongFileInfo(first), 0);
    EXPECT_EQ(base.SetSongFileInfo(second), 0);
    EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0);
    EXPECT_EQ(read, WithoutCounts(second));
    SQLite::Database db(CacheFile().toStdString(), SQLite::OPEN_READONLY);
    // Both samples have the same file number and song number, so the second write replaces a row
    // in each table instead of adding one.
    EXPECT_EQ(db.execAndGet("select count(*) from SongFiles").getInt(), 1);
    EXPECT_EQ(db.execAndGet("select count(*) from SongInfos").getInt(), 1);
}

TEST_F(SongBaseTest, ExistingFileWithoutTablesGetsThem)
{
    {
        // The file exists but has only a foreign table. Creating the tables must therefore depend
        // on whether they are there, not on whether the file is new. The block closes this
        // connection before the cache starts.
        SQLite::Database db(CacheFile().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("create table Other (x integer)");
    }
    TZantSongBase base;
    EXPECT_EQ(base.SetSongFileInfo(Sample()), 0);
    TZantSongFile read;
    EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0);
    EXPECT_EQ(read.SongInfo.SongName, Sample().SongInfo.SongName);
}

TEST_F(SongBaseTest, UnusableFileGivesTheErrorCodes)
{
    // A folder where the file should be: nothing can be opened.
    QDir().mkpath(CacheFile());
    // Constructing the cache over an unusable path must not throw; the failure shows up as a
    // result code of the later calls.
    TZantSongBase base;
    TZantSongFile read;
    read.VideoCount = 3;
    EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), -1);
    // The counts survive a failed read just as they survive a successful one.
    EXPECT_EQ(read.VideoCount, 3);
    EXPECT_EQ(base.SetSongFileInfo(Sample()), -2);  // both statements fail; the later code wins
}

TEST_F(SongBaseTest, PublishDatesStoredByOtherTools)
{
    TZantSongBase base;
    ASSERT_EQ(base.SetSongFileInfo(Sample()), 0);
    // Dates are day counts from 30 December 1899 with the time as a fraction, so midnight on 1 May
    // 1977 is 28246.0.
    const double may1 = Platform::FromQDateTime(QDateTime(QDate(1977, 5, 1), QTime(0, 0)));
    // SQLite lets one column hold text, a number or NULL, and all three must be readable. Text
    // with or without a time gives the same midnight, while NULL and text that is no date give 0
    // without failing the read.
    const struct { const char *sql; double expected; } cases[] = {
        {"update SongInfos set PublishDate='1977-05-01'", may1},
        {"update SongInfos set PublishDate='1977-05-01 00:00:00'", may1},
        {"update SongInfos set PublishDate=28246.0", 28246.0},
        {"update SongInfos set PublishDate=NULL", 0},
        {"update SongInfos set PublishDate='garbage'", 0},
    };
    for (const auto &c : cases) {
        {
            // The block closes this connection before the read. The cache object lives through the
            // whole loop, so a value it remembered from an earlier round would fail the next case.
            SQLite::Database db(CacheFile().toStdString(), SQLite::OPEN_READWRITE);
            db.exec(c.sql);
        }
        TZantSongFile read;
        EXPECT_EQ(base.GetSongFileInfo(QStringLiteral("100001"), read), 0) << c.sql;
        EXPECT_DOUBLE_EQ(read.SongInfo.PublishDate, c.expected) << c.sql;
    }
    // Ties the calendar date to the plain number, so the text cases and the numeric case are known
    // to mean the same day.
    EXPECT_DOUBLE_EQ(may1, 28246.0);
}

TEST_F(SongBaseTest, SharedCacheIsCreatedOnceAndServesManyThreads)
{
    constexpr int Threads = 8;
    // A starting gate: each thread counts itself in and spins until all eight are there, so that
    // their first calls of SharedSongBase collide as closely as possible.
    std::atomic<int> ready{0};
    // Sized in advance and written by each thread in its own slot, so it needs no lock; it is read
    // after the joins.
    std::vector<TZantSongBase *> seen(Threads, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        // The index is captured by value, because the loop variable goes on changing while the
        // thread runs.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < Threads) {
            }
            seen[i] = SharedSongBase();
            for (int n = 0; n < 5; ++n) {
                // File numbers are unique per thread and round, such as "3-4", while "S4" is
                // written by all eight threads. Those song rows have equal contents, so the order
                // of the writes doesn't matter.
                TZantSongFile file = Sample(QStringLiteral("%1-%2").arg(i).arg(n));
                file.SongInfo.SongNumber = QStringLiteral("S%1").arg(n);
                SetSongFileInfo(file);
                TZantSongFile read;
                GetSongFileInfo(file.FileNumber, read);
                // A write or read that failed in the threads shows here as a record without the
                // expected numbers.
                if (read.FileNumber != file.FileNumber || read.SongInfo.SongNumber != file.SongInfo.SongNumber)
                    ++failures;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (TZantSongBase *base : seen)
        EXPECT_EQ(base, seen[0]);
    EXPECT_EQ(failures.load(), 0);
    SQLite::Database db(CacheFile().toStdString(), SQLite::OPEN_READONLY);
    // 8 threads with 5 file numbers each must leave 40 rows; fewer would mean that a write was
    // lost.
    EXPECT_EQ(db.execAndGet("select count(*) from SongFiles").getInt(), Threads * 5);
}
