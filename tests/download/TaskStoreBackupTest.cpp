// The task store's generations on real SQLite files in a sandbox: a damaged
// store at start replaced by the newest good generation through the real
// start path (the download data module), a restore asked for from the
// settings, rotation, and the backup thread's rhythm.
#include "TestSupport.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "MainData.h"
#include "TaskStoreBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

namespace {

class TaskStoreBackupTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        QDir().mkpath(Songs());
        MainDataDM = new TMainDataDM();
    }

    void TearDown() override
    {
        delete DownDataDM;
        delete MainDataDM;
        MainDataDM = nullptr;
        SandboxTest::TearDown();
    }

    QString Songs() const { return Root() + QStringLiteral("/songs"); }
    QString Store() const { return ProgramDir() + QStringLiteral("/tasklist.dat"); }
    QString InFolder(const QString &Name) const { return ProgramDir() + u'/' + Name; }

    // Adds downloading tasks with the given numbers to the store.
    void AddTasks(const QStringList &Numbers)
    {
        TDownTaskData data(QStringLiteral("tasklist.dat"));
        for (const QString &number : Numbers) {
            TDownSongTask task;
            TZantSongFile file;
            file.FileNumber = number;
            file.SongInfo.SongNumber = number;
            file.SongInfo.SongName = QStringLiteral("歌") + number;
            task.SetSongFileInfo(file);
            task.SetTaskNumber(number);
            task.SetTaskName(QStringLiteral("歌") + number);
            task.SetTargetDir(Songs());
            ASSERT_GT(data.InsertATask(&task), 0) << number.toStdString();
        }
    }

    static QStringList Range(int From, int To)
    {
        QStringList numbers;
        for (int i = From; i <= To; ++i)
            numbers << QStringLiteral("N%1").arg(i, 4, 10, QLatin1Char('0'));
        return numbers;
    }

    // The tasks of the downloading list of a freshly started module.
    static QStringList Started()
    {
        new TDownDataDM();
        return DownDataDM->Downloading()->AllTaskNumbers().split(u',', Qt::SkipEmptyParts);
    }

    // Started as the program starts: the store's check begun ahead of the module.
    static QStringList StartedAhead()
    {
        TDownDataDM::CheckStoreAhead();
        return Started();
    }

    static void Stop()
    {
        delete DownDataDM;
    }

    // Waits past the second so that the next generation gets a name of its own
    // time (names of one second are numbered, which the rotation test covers).
    static void NextSecond() { QThread::msleep(1050); }
};

QStringList Sorted(QStringList List)
{
    List.sort();
    return List;
}

TEST_F(TaskStoreBackupTest, DamagedStoreAtStartIsReplacedByTheNewestGoodGeneration)
{
    struct Case
    {
        const char *Name;
        std::function<void(const QString &)> Damage;
    };
    const Case cases[] = {
        {"truncated",
         [](const QString &Path) {
             QFile file(Path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_GT(file.size(), 8192);
             file.resize(file.size() / 2);
         }},
        {"zero-filled",
         [](const QString &Path) {
             QFile file(Path);
             const qint64 size = file.size();
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(size, '\0'));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(ProgramDir()).removeRecursively();
        QDir().mkpath(ProgramDir());

        TTaskStoreBackup backup(Store());
        AddTasks(Range(1, 40));
        ASSERT_FALSE(backup.TakeGeneration().isEmpty());
        NextSecond();
        AddTasks(Range(41, 80));
        const QString newestGood = backup.TakeGeneration();
        ASSERT_FALSE(newestGood.isEmpty());
        NextSecond();
        AddTasks(Range(81, 90));
        // The newest generation itself damaged: it must be passed over.
        const QString damagedGeneration = backup.TakeGeneration();
        ASSERT_FALSE(damagedGeneration.isEmpty());
        QFile::resize(InFolder(damagedGeneration), 100);

        c.Damage(Store());
        // A log the damaged store left behind would be replayed into the
        // restored file if it stayed under the store's name.
        QFile wal(Store() + QStringLiteral("-wal"));
        ASSERT_TRUE(wal.open(QIODevice::WriteOnly));
        wal.write("stray log");
        wal.close();
        const QByteArray damaged = FileBytes(Store());

        EXPECT_EQ(Sorted(Started()), Range(1, 80));
        const TStoreStartReport &report = DownDataDM->StoreStartReport();
        EXPECT_EQ(report.Kind, TStoreStartReport::srRepaired);
        EXPECT_EQ(report.Generation, newestGood);
        EXPECT_EQ(report.Counts.Downloading, 80);
        // Kept aside byte for byte, its log with it.
        ASSERT_FALSE(report.SetAside.isEmpty());
        EXPECT_TRUE(report.SetAside.startsWith(QStringLiteral("tasklist.dat.damaged-")));
        EXPECT_EQ(FileBytes(InFolder(report.SetAside)), damaged);
        EXPECT_EQ(FileBytes(InFolder(report.SetAside + QStringLiteral("-wal"))), QByteArray("stray log"));
        // The operator is told from what and when.
        const QString message = report.Message();
        EXPECT_TRUE(message.contains(report.Taken.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))))
            << message.toStdString();
        EXPECT_TRUE(message.contains(report.SetAside)) << message.toStdString();
        Stop();

        // The next start finds a good store and restores nothing.
        EXPECT_EQ(Sorted(Started()), Range(1, 80));
        EXPECT_EQ(DownDataDM->StoreStartReport().Kind, TStoreStartReport::srNothing);
        Stop();
    }
}

TEST_F(TaskStoreBackupTest, DamagedStoreWithoutAGoodGenerationStartsEmptyAndKeepsTheFile)
{
    AddTasks(Range(1, 3));
    QFile::resize(Store(), 10);
    const QByteArray damaged = FileBytes(Store());
    EXPECT_TRUE(StartedAhead().isEmpty());
    const TStoreStartReport report = DownDataDM->StoreStartReport();
    EXPECT_EQ(report.Kind, TStoreStartReport::srNotRepaired);
    EXPECT_EQ(FileBytes(InFolder(report.SetAside)), damaged);
    EXPECT_FALSE(report.Message().isEmpty());
    Stop();
}

TEST_F(TaskStoreBackupTest, AskedRestoreReplacesTheStoreAtTheNextStartOnly)
{
    TTaskStoreBackup backup(Store());
    AddTasks(Range(1, 2));
    const QString older = backup.TakeGeneration();
    NextSecond();
    AddTasks(Range(3, 5));
    ASSERT_FALSE(backup.TakeGeneration().isEmpty());

    const QList<TStoreGeneration> generations = backup.Generations();
    ASSERT_EQ(generations.size(), 2);
    EXPECT_EQ(generations[1].FileName, older);
    EXPECT_TRUE(generations[1].Good);
    EXPECT_EQ(generations[1].Counts.Downloading, 2);
    EXPECT_EQ(generations[0].Counts.Downloading, 5);

    ASSERT_TRUE(backup.RequestRestore(older));
    EXPECT_EQ(backup.RequestedRestore(), older);
    AddTasks({QStringLiteral("LATE")});

    EXPECT_EQ(Sorted(StartedAhead()), Range(1, 2));
    const TStoreStartReport report = DownDataDM->StoreStartReport();
    EXPECT_EQ(report.Kind, TStoreStartReport::srRestored);
    EXPECT_EQ(report.Generation, older);
    // The store it replaced is kept, with the task added after the request.
    ASSERT_TRUE(report.SetAside.startsWith(QStringLiteral("tasklist.dat.replaced-")));
    TStoreCounts replaced;
    ASSERT_TRUE(TTaskStoreBackup::CheckStore(InFolder(report.SetAside), &replaced));
    EXPECT_EQ(replaced.Downloading, 6);
    EXPECT_TRUE(backup.RequestedRestore().isEmpty());
    Stop();

    EXPECT_EQ(Sorted(Started()), Range(1, 2));
    EXPECT_EQ(DownDataDM->StoreStartReport().Kind, TStoreStartReport::srNothing);
    Stop();
}

TEST_F(TaskStoreBackupTest, RestoreTakesOnlyGenerationsOfTheStoreByName)
{
    TTaskStoreBackup backup(Store());
    AddTasks(Range(1, 2));
    const QString generation = backup.TakeGeneration();
    ASSERT_FALSE(generation.isEmpty());
    WriteFile(QStringLiteral("other.dat"), FileBytes(InFolder(generation)));
    WriteFile(QStringLiteral("program/tasklist.dat.bak-20200101-000000"), FileBytes(InFolder(generation)));
    QFile::copy(InFolder(generation), Root() + QStringLiteral("/tasklist.dat.bak-20200101-000001"));

    // Names the settings page might be handed: only a generation beside the store is taken.
    for (const QString &name : {QStringLiteral("../tasklist.dat.bak-20200101-000001"), QStringLiteral("tasklist.dat"),
                                QStringLiteral("other.dat"), QStringLiteral("/etc/passwd"),
                                QStringLiteral("tasklist.dat.bak-20200101-000002"), QString()}) {
        EXPECT_FALSE(backup.RequestRestore(name)) << name.toStdString();
    }
    EXPECT_TRUE(backup.RequestedRestore().isEmpty());
    EXPECT_TRUE(backup.RequestRestore(QStringLiteral("tasklist.dat.bak-20200101-000000")));

    // A marker written by hand with a path that leaves the folder is refused
    // at start, and the store stays.
    WriteFile(QStringLiteral("program/tasklist.dat.restore"), "../tasklist.dat.bak-20200101-000001");
    EXPECT_EQ(Sorted(Started()), Range(1, 2));
    EXPECT_EQ(DownDataDM->StoreStartReport().Kind, TStoreStartReport::srRestoreFailed);
    EXPECT_TRUE(DownDataDM->StoreStartReport().SetAside.isEmpty());
    EXPECT_FALSE(DownDataDM->StoreStartReport().Message().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Store() + QStringLiteral(".restore")));
    Stop();
}

TEST_F(TaskStoreBackupTest, RotationKeepsTheNewestFiveInTimeOrder)
{
    TTaskStoreBackup backup(Store());
    QStringList taken;
    for (int i = 1; i <= TTaskStoreBackup::Keep + 7; ++i) {
        AddTasks({QStringLiteral("R%1").arg(i)});
        taken << backup.TakeGeneration();  // many within one second: numbered names
        ASSERT_FALSE(taken.last().isEmpty());
    }
    const QList<TStoreGeneration> generations = backup.Generations();
    ASSERT_EQ(generations.size(), TTaskStoreBackup::Keep);
    for (int i = 0; i < TTaskStoreBackup::Keep; ++i) {
        EXPECT_EQ(generations[i].FileName, taken[taken.size() - 1 - i]);
        EXPECT_EQ(generations[i].Counts.Downloading, int(taken.size()) - i);
    }
    // Rotation never touches what was set aside.
    WriteFile(QStringLiteral("program/tasklist.dat.damaged-20200101-000000"), "x");
    backup.TakeGeneration();
    EXPECT_TRUE(QFileInfo::exists(Store() + QStringLiteral(".damaged-20200101-000000")));
}

TEST_F(TaskStoreBackupTest, BackupThreadCopiesAtStartAndThenOnlyAfterChanges)
{
    AddTasks(Range(1, 3));
    TDownTaskData open(QStringLiteral("tasklist.dat"));  // the program's store stays open meanwhile
    TTaskStoreBackupThread thread(Store(), 300);
    ASSERT_TRUE(WaitUntil([&] { return thread.Taken() == 1; }, 5000));
    SpinFor(1000);
    EXPECT_EQ(thread.Taken(), 1) << "no change, no copy";
    AddTasks({QStringLiteral("CHANGE")});
    ASSERT_TRUE(WaitUntil([&] { return thread.Taken() == 2; }, 5000));
    const QList<TStoreGeneration> generations = TTaskStoreBackup(Store()).Generations();
    ASSERT_FALSE(generations.isEmpty());
    EXPECT_EQ(generations[0].Counts.Downloading, 4);
    // A generation is one file: no log beside it.
    EXPECT_FALSE(QFileInfo::exists(InFolder(generations[0].FileName) + QStringLiteral("-wal")));
}

TEST_F(TaskStoreBackupTest, CopyWhileTheStoreIsWrittenAllTheTimeFinishesWithAConsistentGeneration)
{
    AddTasks(Range(1, 3000));
    TTaskStoreBackup backup(Store());
    // Every write restarts a stepped copy; the copy must still end, and
    // the writer must never wait for it.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        TDownTaskData data(QStringLiteral("tasklist.dat"));
        for (int i = 0; !stop; ++i) {
            TDownSongTask task;
            task.SetTaskNumber(QStringLiteral("W%1").arg(i));
            task.SetTaskName(QStringLiteral("W%1").arg(i));
            task.SetTargetDir(Songs());
            if (data.InsertATask(&task) > 0)
                ++written;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return written > 5; }, 5000));
    const int before = written;
    const QString generation = backup.TakeGeneration();
    const int after = written;
    stop = true;
    writer.join();
    ASSERT_FALSE(generation.isEmpty());
    EXPECT_GT(after, before) << "the writer went on during the copy";
    TStoreCounts counts;
    ASSERT_TRUE(TTaskStoreBackup::CheckStore(InFolder(generation), &counts));
    EXPECT_GE(counts.Downloading, 3000 + before);
    EXPECT_LE(counts.Downloading, 3000 + after);
}

} // namespace
