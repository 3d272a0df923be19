// The download task without a network: helpers and texts, the state derived
// from the flags, the notifications, the speed-limit arithmetic, a worker's
// start and end as the task sees them.
#include "TestSupport.h"

#include "DateTime.h"
#include "DownResources.h"
#include "DownloadWorker.h"
#include "FileLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A task whose protected flags a test may set.
class TTestTask : public TDownloadTask
{
public:
    using TDownloadTask::AppendInfomation;
    using TDownloadTask::ClearError;
    using TDownloadTask::SetTaskNameQuietly;
    using TDownloadTask::SetBooked;
    using TDownloadTask::SetOnError;
    using TDownloadTask::SetPaused;
    using TDownloadTask::SetPreparing;
    TDownloadThrd *Worker = nullptr;  // when set, State sees a worker

    // Records every notification.
    QStringList Notes;
    void Record()
    {
        OnDownTaskChanged.Set([this](TDownloadTask *, const QString &Fields) { Notes << Fields; });
    }
};

// A worker that waits in Execute until released (or asked to end); it
// completes the task when CompleteRun is set.
class TBlockedTask;
class TBlockedWorker : public TDownloadThrd
{
public:
    explicit TBlockedWorker(TBlockedTask *Task);

protected:
    void Execute() override;
};

class TBlockedTask : public TTestTask
{
public:
    std::atomic<bool> Release{false};
    std::atomic<bool> CompleteRun{false};
    std::atomic<bool> IgnoreStop{false};
    std::atomic<bool> Entered{false};
    std::atomic<bool> *Ended = nullptr;
    int Created = 0;

    ~TBlockedTask() override { DetachDownloadThrd(); }

protected:
    TDownloadThrd *CreateDownloadThrd() override
    {
        ++Created;
        return new TBlockedWorker(this);
    }
};

TBlockedWorker::TBlockedWorker(TBlockedTask *Task) : TDownloadThrd(Task) {}

void TBlockedWorker::Execute()
{
    auto *task = static_cast<TBlockedTask *>(DownloadTask());
    task->Entered = true;
    struct TSetOnExit
    {
        std::atomic<bool> *Flag;
        ~TSetOnExit()
        {
            if (Flag)
                *Flag = true;
        }
    } ended{task->Ended};
    const bool ignoreStop = task->IgnoreStop;
    WithTaskReleased([&] {
        QElapsedTimer clock;
        clock.start();
        while (!(ignoreStop ? clock.elapsed() > 1500 : Terminated())) {
            if (!ignoreStop && task->Release)
                break;
            QThread::msleep(5);
        }
    });
    // Only reached while the task is attached.
    if (task->CompleteRun)
        task->SetCompleted(true);
}

} // namespace

TEST(DownTaskTexts, SizeToText)
{
    const struct { double bytes; const char *text; } cases[] = {
        {0, "0.00 字节"},          {1023, "1023.00 字节"},     {1024, "1.00 KB"},
        {1536, "1.50 KB"},         {1048575, "1024.00 KB"},    {1048576, "1.00 MB"},
        {1610612736.0, "1.50 GB"}, {1099511627776.0, "1.00 TB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SizeToText(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST(DownTaskTexts, SecondsToText)
{
    const struct { double seconds; const char *text; } cases[] = {
        {-0.1, "-:-:-"},        {0, "00:00:00"},        {59.5, "00:01:00"},
        {2.5, "00:00:02"},      {3.5, "00:00:04"},      {3725, "01:02:05"},
        {359999, "99:59:59"},   {360000, "100:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SecondsToText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(DownTaskTexts, CalcShouldSleep)
{
    const struct { qint64 work; double actual, limit; int sleep; } cases[] = {
        {1000000, 150000, 100000, 3000},  // 10 s - 6.67 s, rounded to 3 s
        {1000000, 90000, 100000, 0},      // slower than the limit
        {1000000, 100000, 100000, 0},     // exactly at the limit
        {1000000, 150000, 0, 0},          // no limit
        {1000000, -1, 100000, 0},         // no time measured yet
        {1000000, 0, 100000, 0},
        {250000, 1000000, 100000, 2000},  // 2.5 - 0.25 = 2.25 s
        {150000, 300000, 100000, 1000},   // 1.5 - 0.5 = 1.0 s
        {125000, 500000, 100000, 1000},   // 1.25 - 0.25 = 1.0
        {100000, 200000, 100000, 0},      // 0.5 s ahead: half to even gives 0
        {300000, 200000, 100000, 2000},   // 1.5 s ahead: 2
        {500000, 200000, 100000, 2000},   // 2.5 s ahead: 2
    };
    for (const auto &c : cases)
        EXPECT_EQ(CalcShouldSleep(c.work, c.actual, c.limit), c.sleep)
            << c.work << " " << c.actual << " " << c.limit;
}

TEST(DownTaskTexts, FtpPathParts)
{
    const struct { const char *path, *dir, *name; } cases[] = {
        {"/mv/2019/12345.mpg", "/mv/2019/", "12345.mpg"},
        {"12345.mpg", "", "12345.mpg"},
        {"/12345.mpg", "/", "12345.mpg"},
        {"/mv/2019/", "/mv/2019/", ""},
        {"\\mv\\2019\\a b.mpg", "/mv/2019/", "a b.mpg"},
        {"/mv/国语/990001.mpg", "/mv/国语/", "990001.mpg"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FtpFileDir(QString::fromUtf8(c.path)), QString::fromUtf8(c.dir)) << c.path;
        EXPECT_EQ(FtpFileName(QString::fromUtf8(c.path)), QString::fromUtf8(c.name)) << c.path;
    }
}

TEST(DownTaskTexts, CleanFileName)
{
    const struct { const char *text, *clean; } cases[] = {
        {"a/b\\c:d*e?f<g>h|i", "a&b c.d×e f(g)h&i"},
        {"say \"hi\"", "say  hi "},
        {"A_B_C[高清]", "A_B_C[高清]"},
        {"../..", "..&.."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CleanFileName(QString::fromUtf8(c.text)), QString::fromUtf8(c.clean)) << c.text;
}

TEST(DownTaskTexts, ExtractFileExt)
{
    EXPECT_EQ(ExtractFileExt(QStringLiteral("12345.mpg")), QStringLiteral(".mpg"));
    EXPECT_EQ(ExtractFileExt(QStringLiteral("a.b.mkv")), QStringLiteral(".mkv"));
    EXPECT_EQ(ExtractFileExt(QStringLiteral("noext")), QString());
    EXPECT_EQ(ExtractFileExt(QStringLiteral("dir.d/noext")), QString());
}

TEST(DownTaskTexts, DayCountDates)
{
    // Days since 1899-12-30, the fraction being the time of day; before that
    // day the fraction still counts forward from midnight.
    const struct { double days; QDateTime local; } cases[] = {
        {0, QDateTime(QDate(1899, 12, 30), QTime(0, 0))},
        {1.5, QDateTime(QDate(1899, 12, 31), QTime(12, 0))},
        {-1.25, QDateTime(QDate(1899, 12, 29), QTime(6, 0))},
        {45000.25, QDateTime(QDate(2023, 3, 15), QTime(6, 0))},
        {45000 + 45296.789 / 86400, QDateTime(QDate(2023, 3, 15), QTime(12, 34, 56, 789))},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Platform::ToQDateTime(c.days), c.local) << c.days;
        EXPECT_NEAR(Platform::FromQDateTime(c.local), c.days, 1e-9) << c.days;
    }
    EXPECT_EQ(Platform::FromQDateTime(QDateTime()), 0);
    EXPECT_NEAR(Platform::Now(), Platform::FromQDateTime(QDateTime::currentDateTime()), 1.0 / 86400);
}

TEST(DownTaskTexts, CertificateNameOfAnAccount)
{
    // Only a host name is checked against the certificate; a display name
    // leaves the check to the address.
    const struct { const char *name; bool host; } cases[] = {
        {"ftp1.example.com", true}, {"localhost", true}, {"127.0.0.1", true},
        {"a-b.c.", true},           {"", false},         {"电信一区", false},
        {"Server 1", false},        {"-bad.example", false}, {"a..b", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Platform::TFtpClient::IsHostName(QString::fromUtf8(c.name)), c.host) << c.name;
}

class DownTaskTest : public SandboxTest
{
protected:
    void TearDown() override
    {
        PctPrecision = 2;
        SandboxTest::TearDown();
    }
};

TEST_F(DownTaskTest, ProgressAndItsText)
{
    const struct { qint64 work, size; int precision; double progress; const char *text; } cases[] = {
        {1, 3, 2, 33.33, "33.33%"}, {2, 3, 2, 66.67, "66.67%"}, {2, 3, 1, 66.67, "66.7%"},
        {4567, 10000, 2, 45.67, "45.67%"}, {4567, 10000, 1, 45.67, "45.7%"},
        {5, 0, 2, 0, "0.00%"},      {5, -1, 2, 0, "0.00%"},     {1, 3, 3, 33.33, ""},
        {10, 10, 2, 100, "100.00%"},
    };
    for (const auto &c : cases) {
        TTestTask task;
        task.SetWorkSize(c.work);
        task.SetFileSize(c.size);
        PctPrecision = c.precision;
        EXPECT_DOUBLE_EQ(task.Progress(), c.progress) << c.work << "/" << c.size;
        EXPECT_EQ(task.ProgressText(), QString::fromLatin1(c.text)) << c.work << "/" << c.size;
    }
}

TEST_F(DownTaskTest, TextsOfAnIdleTask)
{
    TTestTask task;
    task.SetFileSize(-1);
    EXPECT_EQ(task.FileSizeText(), QStringLiteral("-"));
    task.SetFileSize(1610612736);
    EXPECT_EQ(task.FileSizeText(), QStringLiteral("1.50 GB"));
    EXPECT_EQ(task.EndTimeText(), QStringLiteral("-"));
    task.SetEndTime(Platform::FromQDateTime(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9))));
    EXPECT_EQ(task.EndTimeText(), QStringLiteral("2024-03-05 07:08:09"));
    task.SetUsedTime(3725);
    EXPECT_EQ(task.UsedTimeText(), QStringLiteral("01:02:05"));
    // Without a worker there is no speed and no remaining time.
    EXPECT_EQ(task.SpeedText(), QString());
    EXPECT_EQ(task.OddTimeText(), QString());
    task.SetWorkSize(400);
    task.SetFileSize(1000);
    task.SetUsedTime(10);
    EXPECT_DOUBLE_EQ(task.OddTime(), 15.0);
    task.SetWorkSize(0);
    EXPECT_DOUBLE_EQ(task.OddTime(), 0.0);
}

TEST_F(DownTaskTest, StateDerivation)
{
    // Flags: error, preparing, booked, paused, worker, completed.
    const struct { bool e, p, b, pa, w, c; TDownTaskState state; } cases[] = {
        {false, false, false, false, false, false, dksNone},
        {false, false, false, true, false, false, dksPausing},
        {false, true, false, true, false, false, dksPreparing},
        {false, false, true, false, false, false, dksWaiting},
        {false, false, true, true, false, false, dksWaiting},     // booked wins over paused
        {false, false, true, false, true, false, dksDownloading}, // booked, but a worker runs
        {false, false, true, false, false, true, dksCompleted},   // booked but complete
        {false, false, false, false, true, false, dksDownloading},
        {false, false, false, true, true, false, dksPausing},     // worker winding down
        {false, false, false, true, false, true, dksPausing},     // completed and paused
        {false, false, false, false, true, true, dksDownloading},
        {false, false, false, false, false, true, dksCompleted},
        {true, true, true, true, true, true, dksError},
        {true, false, false, false, false, true, dksError},
        {false, true, true, false, true, true, dksPreparing},
    };
    for (const auto &c : cases) {
        TBlockedTask task;
        if (c.w) {
            task.Start();
            ASSERT_TRUE(task.HasDownloadThrd());
        }
        task.SetOnError(c.e);
        task.SetPreparing(c.p);
        task.SetBooked(c.b);
        task.SetPaused(c.pa);
        task.SetCompleted(c.c);
        EXPECT_EQ(task.State(), c.state) << "case " << &c - cases;
        task.Release = true;
        EXPECT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }));
    }
}

TEST_F(DownTaskTest, StartAndTheWorkersEnd)
{
    TBlockedTask task;
    task.Record();
    task.Book();
    task.Start();
    EXPECT_EQ(task.State(), dksDownloading);
    EXPECT_TRUE(task.Booked());  // Start leaves the booking alone
    task.Start();                // the running worker is kept
    EXPECT_EQ(task.Created, 1);
    task.Release = true;
    ASSERT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }));
    // Ended without completing, still booked: waiting for the scheduler again.
    EXPECT_EQ(task.State(), dksWaiting);
    EXPECT_EQ(task.Notes, QStringList({QStringLiteral("State"), QStringLiteral("State"),
                                       QStringLiteral("State"), QStringLiteral("State")}));

    task.Notes.clear();
    task.Release = false;
    task.CompleteRun = true;
    task.Start();
    EXPECT_EQ(task.Created, 2);
    task.Release = true;
    ASSERT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }));
    EXPECT_EQ(task.State(), dksCompleted);
    EXPECT_EQ(task.Notes, QStringList({QStringLiteral("State"), QStringLiteral("State,Completed")}));
}

// Started again while the paused worker still winds down: never two workers
// on one data file, and the start is not lost: a new worker follows as soon
// as the old one has ended. A pause in between cancels that.
TEST_F(DownTaskTest, StartWhileThePausedWorkerEndsFollowsIt)
{
    TBlockedTask task;
    task.IgnoreStop = true;  // every worker takes 1.5 s to end
    task.Start();
    ASSERT_TRUE(WaitUntil([&] { return task.Entered.load(); }));
    task.Pause();
    EXPECT_EQ(task.State(), dksPausing);
    task.Start();
    EXPECT_EQ(task.Created, 1) << "no second worker while the first one runs";
    EXPECT_EQ(task.State(), dksDownloading);
    ASSERT_TRUE(WaitUntil([&] { return task.Created == 2; }, 5000)) << "the start was lost";
    EXPECT_TRUE(task.HasDownloadThrd());
    EXPECT_EQ(task.State(), dksDownloading);

    // Paused again, then started and paused again before the end: stays paused.
    task.Pause();
    task.Start();
    task.Pause();
    ASSERT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }));
    SpinFor(200);
    EXPECT_EQ(task.Created, 2);
    EXPECT_EQ(task.State(), dksPausing);

    // Booking while the worker ends (the page's start without a free slot)
    // leaves the task waiting for the scheduler once the worker is gone.
    task.Start();
    ASSERT_TRUE(WaitUntil([&] { return task.Created == 3; }));
    task.Pause();
    task.Book();
    EXPECT_TRUE(task.Booked());
    ASSERT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }));
    EXPECT_EQ(task.State(), dksWaiting);
}

TEST_F(DownTaskTest, DestroyingATaskDetachesItsWorker)
{
    std::atomic<bool> ended{false};
    auto task = std::make_unique<TBlockedTask>();
    task->IgnoreStop = true;  // a worker that does not notice the request in time
    task->Ended = &ended;
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->Entered.load(); }));
    QElapsedTimer clock;
    clock.start();
    task.reset();
    EXPECT_LT(clock.elapsed(), 2000);
    // The worker goes on, finds its task gone and ends without touching it.
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 5000));
    SpinFor(50);
}

TEST_F(DownTaskTest, NewTaskAndFileNames)
{
    TTestTask task;
    EXPECT_EQ(task.State(), dksPausing);
    EXPECT_FALSE(task.Booked());
    EXPECT_FALSE(task.HasDownloadThrd());
    EXPECT_EQ(task.FileSize(), 0);
    EXPECT_EQ(task.TargetDir(), QString());

    task.Record();
    task.SetTargetDir(QStringLiteral("/srv/songs"));
    EXPECT_EQ(task.TargetDir(), QStringLiteral("/srv/songs/"));
    EXPECT_EQ(task.DownDataFile(), QString());  // no name yet
    task.SetTaskName(QStringLiteral("abc"));
    EXPECT_EQ(task.DownDataFile(), QStringLiteral("/srv/songs/abc.td"));
    EXPECT_EQ(task.TaskDataFile(), QStringLiteral("/srv/songs/abc.cf"));
    task.SetTargetDir(QStringLiteral("/srv/other/"));
    EXPECT_EQ(task.DownDataFile(), QStringLiteral("/srv/other/abc.td"));
    // A name that holds a separator cannot lead the files out of the folder.
    task.SetTaskName(QStringLiteral("../x/y"));
    EXPECT_EQ(task.DownDataFile(), QStringLiteral("/srv/other/..&x&y.td"));
    EXPECT_EQ(task.TaskName(), QStringLiteral("../x/y"));
    EXPECT_EQ(task.Notes, QStringList({QStringLiteral("TaskName"), QStringLiteral("TaskName")}));
    // Each file's own name, once written, stays whatever the other's becomes.
    task.SetDownDataFile(QStringLiteral("/srv/old/a.td"));
    EXPECT_EQ(task.TaskDataFile(), QStringLiteral("/srv/other/..&x&y.cf"));
    task.SetTaskDataFile(QStringLiteral("/srv/old/b.cf"));
    task.SetDownDataFile(QStringLiteral("/srv/old/c.td"));
    EXPECT_EQ(task.TaskDataFile(), QStringLiteral("/srv/old/b.cf"));
    EXPECT_EQ(task.DownDataFile(), QStringLiteral("/srv/old/c.td"));

    // An empty folder stays empty instead of becoming the root folder.
    task.SetTargetDir(QString());
    EXPECT_EQ(task.TargetDir(), QString());
}

// A task that has never run holds no run state; the first of several
// threads writing a run's values at once makes it, and no value written is
// lost to another thread's making it too.
TEST_F(DownTaskTest, RunValuesFromSeveralThreadsAtOnce)
{
    for (int round = 0; round < 20; ++round) {
        TTestTask task;
        EXPECT_EQ(task.Infomation(), QString());
        EXPECT_EQ(task.ErrorText(), QString());
        EXPECT_EQ(task.FtpAccount(), TFtpAccount());
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                task.AppendInfomation(QStringLiteral("x"));
        });
        threads.emplace_back([&] { task.SetError(QStringLiteral("failed"), TFailureClass::Other, QStringLiteral("hint")); });
        threads.emplace_back([&] { task.SetFileURL(QStringLiteral("/songs/a.mpg")); });
        threads.emplace_back([&] { task.SetSpecialSpeed(1000); });
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                (void)task.State(), (void)task.ErrorText(), (void)task.RetryDue(), (void)task.SpeedLimit();
        });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(task.Infomation().count(u'x'), 50) << round;
        EXPECT_EQ(task.ErrorText(), QStringLiteral("failed")) << round;
        EXPECT_EQ(task.ErrorHint(), QStringLiteral("hint")) << round;
        EXPECT_EQ(task.FileURL(), QStringLiteral("/songs/a.mpg")) << round;
        EXPECT_EQ(task.SpecialSpeed(), 1000) << round;
        EXPECT_EQ(task.State(), dksError) << round;
    }
}

// The file names a task derived from its folder and name stay what they were
// when either changes without deriving them anew (a name written quietly, an
// empty folder or name), and a name too long for the folder's filesystem
// gives fitted names that a later change of folder derives again.
TEST_F(DownTaskTest, DerivedFileNamesOutliveTheirParts)
{
    const QString longName(300, u'长');
    const struct
    {
        const char *Name;
        void (*Change)(TTestTask &);
        const char *DataFile;
        const char *TaskFile;
    } cases[] = {
        {"nothing changed", [](TTestTask &) {}, "/srv/songs/abc.td", "/srv/songs/abc.cf"},
        {"name written quietly", [](TTestTask &T) { T.SetTaskNameQuietly(QStringLiteral("new")); },
         "/srv/songs/abc.td", "/srv/songs/abc.cf"},
        {"folder emptied", [](TTestTask &T) { T.SetTargetDir(QString()); }, "/srv/songs/abc.td",
         "/srv/songs/abc.cf"},
        {"name emptied", [](TTestTask &T) { T.SetTaskName(QString()); }, "/srv/songs/abc.td",
         "/srv/songs/abc.cf"},
        {"name emptied, then the folder changed", [](TTestTask &T) {
             T.SetTaskName(QString());
             T.SetTargetDir(QStringLiteral("/srv/other"));
         }, "/srv/songs/abc.td", "/srv/songs/abc.cf"},
        {"quiet name, then the folder changed", [](TTestTask &T) {
             T.SetTaskNameQuietly(QStringLiteral("new"));
             T.SetTargetDir(QStringLiteral("/srv/other"));
         }, "/srv/other/new.td", "/srv/other/new.cf"},
        {"data file written, then the folder emptied", [](TTestTask &T) {
             T.SetDownDataFile(QStringLiteral("/srv/old/a.td"));
             T.SetTargetDir(QString());
         }, "/srv/old/a.td", "/srv/songs/abc.cf"},
    };
    for (const auto &c : cases) {
        TTestTask task;
        task.SetTargetDir(QStringLiteral("/srv/songs"));
        task.SetTaskName(QStringLiteral("abc"));
        c.Change(task);
        EXPECT_EQ(task.DownDataFile(), QString::fromUtf8(c.DataFile)) << c.Name;
        EXPECT_EQ(task.TaskDataFile(), QString::fromUtf8(c.TaskFile)) << c.Name;
    }

    TTestTask task;
    task.SetTargetDir(QStringLiteral("/srv/songs"));
    task.SetTaskName(longName);
    const QString fitted = task.DownDataFile();
    EXPECT_TRUE(fitted.startsWith(QStringLiteral("/srv/songs/长"))) << fitted.toStdString();
    EXPECT_TRUE(fitted.endsWith(QStringLiteral(".td"))) << fitted.toStdString();
    EXPECT_LE(QFile::encodeName(fitted.mid(11)).size(), 255) << fitted.toStdString();
    EXPECT_EQ(task.TaskDataFile(), fitted.chopped(3) + QStringLiteral(".cf"));
    task.SetTargetDir(QStringLiteral("/srv/other"));
    EXPECT_EQ(task.DownDataFile(), QStringLiteral("/srv/other/") + fitted.mid(11));
}

TEST_F(DownTaskTest, Notifications)
{
    const QString State = QStringLiteral("State");
    const QString StateError = QStringLiteral("State,ErrorText");
    {
        SCOPED_TRACE("Book always notifies, UnBook too");
        TTestTask task;
        task.Record();
        task.Book();
        task.Book();
        EXPECT_TRUE(task.Booked());
        EXPECT_EQ(task.State(), dksWaiting);
        task.UnBook();
        task.UnBook();
        EXPECT_FALSE(task.Booked());
        EXPECT_EQ(task.Notes, QStringList({State, State, State, State}));
    }
    {
        SCOPED_TRACE("ErrorText: only a change notifies; Book clears the error");
        TTestTask task;
        task.Record();
        task.SetPreparing(true);
        task.SetErrorText(QStringLiteral("x"));
        task.SetErrorText(QStringLiteral("x"));
        EXPECT_EQ(task.State(), dksError);
        EXPECT_EQ(task.State(), dksError);
        task.Book();
        EXPECT_FALSE(task.OnError());
        EXPECT_EQ(task.ErrorText(), QString());
        EXPECT_EQ(task.State(), dksWaiting);
        EXPECT_EQ(task.Notes, QStringList({StateError, StateError, State}));
    }
    {
        SCOPED_TRACE("the class and the operator's line come with the text, in one notification");
        TTestTask task;
        task.Record();
        task.SetError(QStringLiteral("x"), TFailureClass::DiskFull, QStringLiteral("line"));
        task.SetError(QStringLiteral("x"), TFailureClass::DiskFull, QStringLiteral("line"));
        EXPECT_EQ(task.State(), dksError);
        EXPECT_EQ(task.ErrorClass(), TFailureClass::DiskFull);
        EXPECT_EQ(task.ErrorHint(), QStringLiteral("line"));
        // The same text with a truer line still tells the page.
        task.SetError(QStringLiteral("x"), TFailureClass::DiskFull, QStringLiteral("better line"));
        EXPECT_EQ(task.ErrorHint(), QStringLiteral("better line"));
        // A text alone leaves no stale line of an earlier failure beside it.
        task.SetErrorText(QStringLiteral("y"));
        EXPECT_EQ(task.ErrorClass(), TFailureClass::Other);
        EXPECT_EQ(task.ErrorHint(), QString());
        task.SetError(QStringLiteral("z"), TFailureClass::ConnectionCut, QStringLiteral("again"));
        task.Book();
        EXPECT_EQ(task.ErrorText(), QString());
        EXPECT_EQ(task.ErrorClass(), TFailureClass::None);
        EXPECT_EQ(task.ErrorHint(), QString());
        EXPECT_EQ(task.Notes, QStringList({StateError, StateError, StateError, StateError, StateError, State}));
    }
    {
        SCOPED_TRACE("Pause does nothing on a failed or paused task");
        TTestTask task;
        task.Record();
        task.Pause();  // a new task is paused
        task.SetErrorText(QStringLiteral("x"));
        task.SetPaused(false);
        task.Pause();  // failed
        EXPECT_EQ(task.Notes, QStringList({StateError}));
        task.SetOnError(false);
        task.SetBooked(true);
        task.Pause();
        EXPECT_FALSE(task.Booked());
        EXPECT_EQ(task.State(), dksPausing);
        EXPECT_EQ(task.Notes, QStringList({StateError, State}));
    }
    {
        SCOPED_TRACE("FileSize notifies on change; Prepare brackets itself");
        TTestTask task;
        task.Record();
        task.SetFileSize(10);
        task.SetFileSize(10);
        task.SetTargetDir(QStringLiteral("/srv"));  // no notification
        EXPECT_FALSE(task.Prepare());               // no name
        EXPECT_FALSE(task.Prepared());
        task.SetTaskName(QStringLiteral("n"));
        EXPECT_TRUE(task.Prepare());
        EXPECT_TRUE(task.Prepared());
        EXPECT_EQ(task.Notes, QStringList({QStringLiteral("FileSize"), State,
                                           QStringLiteral("State,Prepared"), QStringLiteral("TaskName"),
                                           State, QStringLiteral("State,Prepared")}));
    }
    {
        SCOPED_TRACE("a failing handler stops only the TaskName writer");
        TTestTask task;
        task.OnDownTaskChanged.Set([](TDownloadTask *, const QString &) { throw std::runtime_error("x"); });
        EXPECT_NO_THROW(task.Book());
        EXPECT_NO_THROW(task.SetErrorText(QStringLiteral("e")));
        EXPECT_THROW(task.SetTaskName(QStringLiteral("t")), std::runtime_error);
        EXPECT_EQ(task.TaskName(), QStringLiteral("t"));
    }
}

TEST_F(DownTaskTest, AStartedTaskThatFailsWithTheSameTextIsFailedAgain)
{
    // A start clears OnError but keeps the text; the next failure with the
    // very same text must still put the task back into the error state.
    const struct { const char *name; std::function<void(TDownloadTask &)> fail; } cases[] = {
        {"text alone", [](TDownloadTask &t) { t.SetErrorText(QStringLiteral("访问服务器失败.")); }},
        {"text, class and line",
         [](TDownloadTask &t) {
             t.SetError(QStringLiteral("访问服务器失败."), TFailureClass::ServerUnreachable, QStringLiteral("line"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TTestTask task;
        task.SetPaused(false);
        c.fail(task);
        ASSERT_EQ(task.State(), dksError);
        task.SetOnError(false);  // what Start does to a failed task
        task.Record();
        c.fail(task);
        EXPECT_EQ(task.State(), dksError);
        EXPECT_TRUE(task.OnError());
        EXPECT_EQ(task.Notes, QStringList({QStringLiteral("State,ErrorText")}));
    }
}

TEST_F(DownTaskTest, SpeedSetters)
{
    TTestTask task;
    task.SetRatedSpeed(100);
    task.SetRatedSpeed(-5);
    EXPECT_DOUBLE_EQ(task.RatedSpeed(), 100);
    EXPECT_DOUBLE_EQ(task.SpeedLimit(), 100);
    task.SetEnableSpecialSpeed(true);  // no special speed yet: stays off
    EXPECT_FALSE(task.EnableSpecialSpeed());
    task.SetSpecialSpeed(500);
    task.SetEnableSpecialSpeed(true);
    EXPECT_TRUE(task.EnableSpecialSpeed());
    EXPECT_DOUBLE_EQ(task.SpeedLimit(), 500);
    task.SetSpecialSpeed(0);
    EXPECT_DOUBLE_EQ(task.SpeedLimit(), 100);
}

TEST_F(DownTaskTest, IsFolderWritable)
{
    EXPECT_TRUE(IsFolderWritable(Root()));
    EXPECT_FALSE(IsFolderWritable(Root() + QStringLiteral("/missing")));
    EXPECT_FALSE(IsFolderWritable(QString()));
    EXPECT_EQ(QDir(Root()).entryList(QDir::Files), QStringList());  // the probe is gone
}
