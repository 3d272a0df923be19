// The task store on real SQLite files and real task files in a sandbox: round
// trips, load order, the order-number counter, the moves between the lists,
// deleting with files, attaching task files, the upgrade script, the migration
// library and a store file that the program did not create.
#include "TestSupport.h"

#include "DateTime.h"
#include "DownTaskDatas.h"
#include "DownTaskLists.h"
#include "FileLinks.h"
#include "TaskFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <memory>

namespace {

// Drives the task store through its calls and checks the outcome in the returned values, in the
// rows of tasklist.dat and in the files of the song folder. The fixture gives each test a sandbox
// with a songs folder, and NewTask builds a task complete enough to be inserted. Load and Numbers
// read through a store, while Sql and SqlCount go around it on connections of their own. A second
// store on the same file stands for a restart or for another list. StoredSubset cuts a song file
// down to the fields that survive storage, so that whole objects can be compared.
class TaskStoreTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        QDir().mkpath(Songs());
    }

    QString Songs() const { return Root() + QStringLiteral("/songs"); }
    QString DataFile() const { return ProgramDir() + QStringLiteral("/tasklist.dat"); }

    // A song task as the batch work hands it to the store: named, prepared,
    // with its song information.
    static std::unique_ptr<TDownSongTask> NewTask(const QString &Number, const QString &Name, const QString &Folder)
    {
        auto task = std::make_unique<TDownSongTask>();
        TZantSongFile file;
        file.FileNumber = Number;
        file.Quality = 3;
        file.MultimediaContainer = QStringLiteral("MPEG-PS");
        file.AudioCoded = QStringLiteral("MP2");
        file.VideoCoded = QStringLiteral("MPEG-2");
        file.AudioResolution = QStringLiteral("48kHz");
        file.VideoResolution = QStringLiteral("720x576");
        file.AudioCount = 2;
        file.Duration = 245;
        file.FileSize = 98765432;
        file.SongInfo.SongNumber = QStringLiteral("S-") + Number;
        file.SongInfo.SongName = Name;
        file.SongInfo.Version = QStringLiteral("MTV");
        file.SongInfo.SingerName = QStringLiteral("歌手");
        file.SongInfo.LanguageName = QStringLiteral("国语");
        file.SongInfo.AlbumName = QStringLiteral("专辑");
        file.SongInfo.Description = QStringLiteral("说明");
        task->SetSongFileInfo(file);
        task->SetTaskNumber(Number);
        task->SetTaskName(Name);
        task->SetFileSize(file.FileSize);
        task->SetTargetDir(Folder);
        task->SetTargetFile(Number + QStringLiteral(".mpg"));
        task->SetPrepared(true);
        return task;
    }

    static std::unique_ptr<TDownSongTaskList> Load(TDownTaskData &Store, TDownTaskType Type)
    {
        auto list = std::make_unique<TDownSongTaskList>();
        Store.Load(*list, Type);
        return list;
    }

    // Gives the numbers in load order, joined by commas, so one comparison checks both which tasks
    // a list holds and how they are sorted. The temporary list lives until the text has been
    // built.
    static QString Numbers(TDownTaskData &Store, TDownTaskType Type) { return Load(Store, Type)->AllTaskNumbers(); }

    // Changes rows behind the store's back on a short-lived connection. The 5000 ms timeout makes
    // it wait for a lock that a store holds instead of failing at once. The file must exist
    // already, since the open mode does not create it.
    void Sql(const char *Statement) const
    {
        SQLite::Database db(DataFile().toStdString(), SQLite::OPEN_READWRITE, 5000);
        db.exec(Statement);
    }
    // Returns the first column of the first row, so it suits counts and single values alike.
    int SqlCount(const char *Statement) const
    {
        SQLite::Database db(DataFile().toStdString(), SQLite::OPEN_READONLY, 5000);
        return db.execAndGet(Statement).getInt();
    }

    static bool Exists(const QString &Path) { return QFileInfo::exists(Path); }
    // Creates the folder if needed and replaces whatever the file held, so touching a real task
    // file destroys its elements. A failed ASSERT_TRUE leaves only this function; the test itself
    // goes on.
    static void Touch(const QString &Path)
    {
        QDir().mkpath(QFileInfo(Path).absolutePath());
        QFile file(Path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("data");
    }
};

// The song file information the store keeps of a task.
TZantSongFile StoredSubset(const TZantSongFile &File)
{
    TZantSongFile kept;
    kept.FileNumber = File.FileNumber;
    kept.Quality = File.Quality;
    kept.MultimediaContainer = File.MultimediaContainer;
    kept.AudioCoded = File.AudioCoded;
    kept.VideoCoded = File.VideoCoded;
    kept.AudioResolution = File.AudioResolution;
    kept.VideoResolution = File.VideoResolution;
    kept.AudioCount = File.AudioCount;
    kept.Duration = File.Duration;
    kept.FileSize = File.FileSize;
    kept.SongInfo.SongNumber = File.SongInfo.SongNumber;
    kept.SongInfo.SongName = File.SongInfo.SongName;
    kept.SongInfo.Version = File.SongInfo.Version;
    kept.SongInfo.SingerName = File.SongInfo.SingerName;
    kept.SongInfo.LanguageName = File.SongInfo.LanguageName;
    kept.SongInfo.AlbumName = File.SongInfo.AlbumName;
    kept.SongInfo.Description = File.SongInfo.Description;
    return kept;
}

} // namespace

TEST_F(TaskStoreTest, InsertUpdateLoadRoundTripOfEveryColumnAndElement)
{
    // Quotes, "&" and angle brackets would break SQL put together as text or XML written without
    // escaping. The folder and the task number carry such characters as well. There is no slash,
    // because the name becomes a file name.
    const QString name = QStringLiteral("歌名\"引号\"&<尖括号>'单'");
    const QString folder = Songs() + QStringLiteral("/中文 & <目录>");
    QDir().mkpath(folder);
    auto task = NewTask(QStringLiteral("F&1<2>\"3\""), name, folder);
    TZantSongFile song = task->SongFileInfo();
    song.SongInfo.Version = QStringLiteral("  ");  // only spaces: kept as they are
    song.SongInfo.Description = QStringLiteral("a < b && c > \"d\"");
    task->SetSongFileInfo(song);

    TDownTaskData store(QStringLiteral("tasklist.dat"));
    EXPECT_EQ(store.DatabaseFile(), DataFile());
    EXPECT_EQ(store.ConnectionString(), QStringLiteral("Database=") + DataFile()
                                            + QStringLiteral(";DriverID=SQLite;OpenMode=CreateUTF8;LockingMode=Normal;SharedCache=False"));
    // Two rows are written: the task in MyTaskList and its song in SongFiles. An update touches
    // only the task's row and therefore returns 1.
    EXPECT_EQ(store.InsertATask(task.get()), 2);
    EXPECT_EQ(task->OrderNumber(), 1);
    ASSERT_TRUE(Exists(task->TaskDataFile()));

    // The 750 ms tell the two storage places apart: the row gives the start time back in full,
    // while the task file cuts it to whole seconds, 09:20:04.
    const QDateTime started(QDate(2020, 3, 26), QTime(9, 20, 4, 750));
    task->SetWorkSize(4096);
    // Chosen with more digits than the task file keeps: the row returns 12.3456789, the file holds
    // six significant digits, 12.3457.
    task->SetUsedTime(12.3456789);
    task->SetStartTime(Platform::FromQDateTime(started));
    task->SetEndTime(0);
    EXPECT_EQ(store.UpdateATask(task.get()), 1);

    // Another store on the file, as after a restart.
    TDownTaskData again(QStringLiteral("tasklist.dat"));
    auto list = Load(again, dttDownloading);
    ASSERT_EQ(list->Count(), 1);
    TDownSongTask *loaded = list->Items(0);
    EXPECT_EQ(loaded->TaskNumber(), task->TaskNumber());
    EXPECT_EQ(loaded->TaskName(), name);
    EXPECT_EQ(loaded->TargetDir(), folder + u'/');
    EXPECT_EQ(loaded->TargetFile(), task->TargetFile());
    EXPECT_EQ(loaded->TaskDataFile(), task->TaskDataFile());
    EXPECT_EQ(loaded->DownDataFile(), task->DownDataFile());
    EXPECT_EQ(loaded->FileSize(), 98765432);
    EXPECT_EQ(loaded->WorkSize(), 4096);
    EXPECT_EQ(loaded->UsedTime(), 12.3456789);
    EXPECT_EQ(loaded->StartTime(), task->StartTime());
    EXPECT_EQ(loaded->EndTime(), 0);
    EXPECT_TRUE(loaded->Prepared());
    EXPECT_FALSE(loaded->Completed());
    EXPECT_FALSE(loaded->Recycled());
    EXPECT_EQ(loaded->OrderNumber(), 1);
    EXPECT_EQ(loaded->SongFileInfo(), StoredSubset(song));
    // A task comes back at rest: paused, not booked and without a download thread. Loading does
    // not start anything by itself.
    EXPECT_EQ(loaded->State(), dksPausing);
    EXPECT_FALSE(loaded->Booked());
    EXPECT_FALSE(loaded->HasDownloadThrd());

    // The task file: every element, in order, the values as text.
    TTaskFileData file;
    ASSERT_TRUE(ReadTaskFile(task->TaskDataFile(), file));
    EXPECT_EQ(file.TaskName, name);
    EXPECT_EQ(file.TaskNumber, task->TaskNumber());
    EXPECT_EQ(file.TargetDir, folder + u'/');
    EXPECT_EQ(file.TargetFile, task->TargetFile());
    // The task file names the data file without its folder; the folder stands once, in TargetDir.
    EXPECT_EQ(file.DownDataFile, QFileInfo(task->DownDataFile()).fileName());
    EXPECT_EQ(file.WorkSize, 4096);
    EXPECT_EQ(file.UsedTime, 12.3457);
    EXPECT_EQ(file.StartTime, Platform::FromQDateTime(QDateTime(QDate(2020, 3, 26), QTime(9, 20, 4))));
    EXPECT_EQ(file.EndTime, 0);
    EXPECT_TRUE(file.Prepared);
    TZantSongFile fromFile = song;
    // The task file has no element for the file number, only TaskNumber, so the expected song file
    // must have it emptied before the comparison.
    fromFile.FileNumber.clear();
    EXPECT_EQ(file.SongFile, StoredSubset(fromFile));

    const QString text = QString::fromUtf8(FileBytes(task->TaskDataFile()));
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DownTask>\n  <TaskName>")));
    EXPECT_TRUE(text.contains(QStringLiteral("<TaskName>歌名\"引号\"&amp;&lt;尖括号&gt;'单'</TaskName>")));
    EXPECT_TRUE(text.contains(QStringLiteral("  <StartTime>2020-03-26T09:20:04Z</StartTime>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  <EndTime>1899-12-30T00:00:00Z</EndTime>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  <UsedTime>12.3457</UsedTime>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("  <Prepared>true</Prepared>\n")));
    QStringList elements;
    // With the multiline option "^" matches at the start of every line, and the two spaces
    // restrict it to the children of DownTask. The root element and the XML declaration are not
    // indented and so are not captured.
    const QRegularExpression element(QStringLiteral("^  <(\\w+)>"), QRegularExpression::MultilineOption);
    for (auto match = element.globalMatch(text); match.hasNext();)
        elements << match.next().captured(1);
    EXPECT_EQ(elements, QStringList({"TaskName", "TaskNumber", "TargetDir", "TargetFile", "DownDataFile", "WorkSize",
                                     "UsedTime", "StartTime", "EndTime", "Prepared", "Quality", "MultimediaContainer",
                                     "AudioCoded", "VideoCoded", "AudioResolution", "VideoResolution", "AudioCount",
                                     "Duration", "FileSize", "SongNumber", "SongName", "Version", "SingerName",
                                     "LanguageName", "AlbumName", "Description"}));
    EXPECT_EQ(ReadTaskFileNumber(task->TaskDataFile()), task->TaskNumber());
}

TEST_F(TaskStoreTest, LoadOrderLargerNumbersFirstTiesByTaskId)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    for (const char *number : {"A", "B", "C", "D", "E"})
        store.InsertATask(NewTask(QString::fromLatin1(number), QString::fromLatin1(number), Songs()).get());
    // The numbers given are 1 to 5 in the order of insertion, so the newest task comes first.
    EXPECT_EQ(Numbers(store, dttUnknown), QStringLiteral("E,D,C,B,A"));
    Sql("update MyTaskList set OrderNumber=9 where TaskNumber in ('D','B')");
    Sql("update MyTaskList set OrderNumber=0 where TaskNumber in ('E','A')");
    // After the two statements B and D have 9, C still has 3, A and E have 0. Within equal numbers
    // the smaller TaskId, that is the earlier insertion, goes first: B before D and A before E.
    EXPECT_EQ(Numbers(store, dttUnknown), QStringLiteral("B,D,C,A,E"));
}

TEST_F(TaskStoreTest, OrderNumberCounterIsSharedAndSurvivesARestart)
{
    auto first = std::make_unique<TDownTaskData>(QStringLiteral("tasklist.dat"));
    auto second = std::make_unique<TDownTaskData>(QStringLiteral("tasklist.dat"));
    // Returns the number set in the task object, which an insert assigns even when the row is
    // refused. That is how the used-up number can be seen below.
    const auto insert = [&](TDownTaskData &Store, const char *Number) {
        auto task = NewTask(QString::fromLatin1(Number), QString::fromLatin1(Number), Songs());
        Store.InsertATask(task.get());
        return task->OrderNumber();
    };
    EXPECT_EQ(insert(*first, "a"), 1);
    EXPECT_EQ(insert(*second, "b"), 2);
    EXPECT_EQ(insert(*first, "c"), 3);
    // A taken number is not stored but still uses up an order number.
    EXPECT_EQ(insert(*second, "a"), 4);
    EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 3);

    // With both stores gone the counter is taken from the rows again. The 4 that the refused
    // insert used up was never stored, so the next insert gets 4 once more.
    first.reset();
    second.reset();
    TDownTaskData restarted(QStringLiteral("tasklist.dat"));
    EXPECT_EQ(insert(restarted, "d"), 4);  // the stored maximum was 3
    Sql("update MyTaskList set OrderNumber=40 where TaskNumber='b'");
    TDownTaskData another(QStringLiteral("tasklist.dat"));  // creating a store reads it afresh
    // The insert goes through the older store and still gets 40 + 1, because the counter that the
    // new store read afresh is common to both.
    EXPECT_EQ(insert(restarted, "e"), 41);
}

// One task through every move: each step and the list the row must be in
// afterwards (dttUnknown: in none), and whether its task file is there.
TEST_F(TaskStoreTest, MovesBetweenTheListsFollowTheFlags)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto task = NewTask(QStringLiteral("M1"), QStringLiteral("移动"), Songs());
    const QString taskFile = task->TaskDataFile();
    TDownSongTask *t = task.get();
    struct TStep
    {
        const char *Name;
        std::function<int()> Do;
        int Rows;
        TDownTaskType In;
        bool TaskFile;
    };
    // The steps run on one task and each builds on the state left by the one before, so they
    // cannot be reordered or left out singly. Completing deletes the task file, recycling and
    // restoring a finished task do not bring it back, and only renewing writes a new one. Removing
    // takes the row away but leaves the file.
    const TStep steps[] = {
        {"insert", [&] { return store.InsertATask(t); }, 2, dttDownloading, true},
        {"progress", [&] { t->SetWorkSize(10); return store.UpdateATask(t); }, 1, dttDownloading, true},
        {"completed", [&] { t->SetWorkSize(t->FileSize()); t->SetCompleted(true); return store.UpdateATask(t); }, 1,
         dttDownloaded, false},
        {"recycle finished", [&] { return store.RecycleATask(t); }, 1, dttRecycled, false},
        {"restore finished", [&] { return store.RestoreATask(t); }, 1, dttDownloaded, false},
        {"renew", [&] { return store.RenewATask(t); }, 1, dttDownloading, true},
        {"recycle unfinished", [&] { return store.RecycleATask(t); }, 1, dttRecycled, true},
        {"restore unfinished", [&] { return store.RestoreATask(t); }, 1, dttDownloading, true},
        {"remove", [&] { return store.RemoveATask(t); }, 1, dttUnknown, true},
    };
    for (const TStep &step : steps) {
        SCOPED_TRACE(step.Name);
        EXPECT_EQ(step.Do(), step.Rows);
        // All three lists are asked after each step, so a task that shows up in two lists, or in
        // none, is noticed as well as one in the wrong list.
        for (TDownTaskType type : {dttDownloading, dttDownloaded, dttRecycled})
            EXPECT_EQ(Numbers(store, type), type == step.In ? QStringLiteral("M1") : QString()) << "type " << type;
        EXPECT_EQ(Numbers(store, dttUnknown), step.In == dttUnknown ? QString() : QStringLiteral("M1"));
        EXPECT_EQ(Exists(taskFile), step.TaskFile);
    }
    // Renewing reset the progress in the row and wrote a fresh task file.
    EXPECT_EQ(t->WorkSize(), 0);
    EXPECT_FALSE(t->Completed());
    TTaskFileData file;
    // The first task file, which held the song, was deleted on completion. Renewing starts a new
    // one with the task's own elements, so the song number is empty here.
    ASSERT_TRUE(ReadTaskFile(taskFile, file));
    EXPECT_EQ(file.WorkSize, 0);
    EXPECT_TRUE(file.SongFile.SongInfo.SongNumber.isEmpty());  // the ten elements only
    EXPECT_EQ(SqlCount("select count(*) from SongFiles"), 0);   // removed with the task
}

TEST_F(TaskStoreTest, LoadingAFinishedTaskClearsWhatAStoppedRunLeftBesideIt)
{
    // A run stopped between storing the completion and tidying up leaves the
    // data file as a second name of the song, and a task file or its
    // temporary copy written by a late report.
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto task = NewTask(QStringLiteral("F1"), QStringLiteral("完成"), Songs());
    ASSERT_EQ(store.InsertATask(task.get()), 2);
    task->SetWorkSize(task->FileSize());
    task->SetCompleted(true);
    ASSERT_EQ(store.UpdateATask(task.get()), 1);
    const QString song = task->TargetDir() + task->TargetFile();
    Touch(song);
    // Linking gives the song's content a second name. Deleting the data file later removes just
    // that name, and the song must still be there under the other.
    ASSERT_EQ(Platform::LinkFile(song, task->DownDataFile()), Platform::TLinkResult::Linked);
    Touch(task->TaskDataFile());
    // Builds the name that a writer's temporary copy has: a leading dot, the task file's name,
    // then a number pair and ".tmp", here ".完成.cf.99999-1.tmp".
    const QString copy = QFileInfo(task->TaskDataFile()).absolutePath() + QStringLiteral("/.")
                         + QFileInfo(task->TaskDataFile()).fileName() + QStringLiteral(".99999-1.tmp");
    Touch(copy);

    // Numbers is the action under test here, not just a check: loading the finished list is what
    // removes the leftovers.
    EXPECT_EQ(Numbers(store, dttDownloaded), QStringLiteral("F1"));
    EXPECT_TRUE(Exists(song));
    EXPECT_FALSE(Exists(task->DownDataFile()));
    EXPECT_FALSE(Exists(task->TaskDataFile()));
    EXPECT_FALSE(Exists(copy));
}

TEST_F(TaskStoreTest, LoadingAFinishedVersionKeepsTheFilesOfAnUnfinishedOne)
{
    // Two versions of one song (two file numbers, the same name, singer,
    // language and quality) share the task name, and so the names of their
    // task and data files: X finished, then Y was added.
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto done = NewTask(QStringLiteral("X1"), QStringLiteral("同名"), Songs());
    ASSERT_EQ(store.InsertATask(done.get()), 2);
    done->SetWorkSize(done->FileSize());
    done->SetCompleted(true);
    ASSERT_EQ(store.UpdateATask(done.get()), 1);
    const QString song = done->TargetDir() + done->TargetFile();
    Touch(song);
    auto other = NewTask(QStringLiteral("Y2"), QStringLiteral("同名"), Songs());
    ASSERT_EQ(store.InsertATask(other.get()), 2);
    // The whole test rests on this: both tasks derive the same paths, so tidying up after X1 would
    // hit the files that Y2 still needs.
    ASSERT_EQ(other->TaskDataFile(), done->TaskDataFile());
    other->SetWorkSize(4);
    ASSERT_EQ(store.UpdateATask(other.get()), 1);
    // Y's data file, even as a second name of X's song, is Y's to keep.
    ASSERT_EQ(Platform::LinkFile(song, other->DownDataFile()), Platform::TLinkResult::Linked);

    // A restart loads both lists.
    TDownTaskData restarted(QStringLiteral("tasklist.dat"));
    // The finished list is loaded first, when the row of Y2 is all that tells the store that the
    // shared names are still in use.
    EXPECT_EQ(Numbers(restarted, dttDownloaded), QStringLiteral("X1"));
    EXPECT_EQ(Numbers(restarted, dttDownloading), QStringLiteral("Y2"));
    EXPECT_TRUE(Exists(song));
    EXPECT_TRUE(Exists(other->DownDataFile()));
    ASSERT_TRUE(Exists(other->TaskDataFile()));
    // The task file is still whole: it attaches with its song.
    std::unique_ptr<TDownSongTask> attached(restarted.AttachATask(other->TaskDataFile()));
    EXPECT_EQ(attached->SongFileInfo().SongInfo.SongNumber, QStringLiteral("S-Y2"));

    // Once Y is gone, X's leftovers go at the next start.
    Sql("delete from MyTaskList where TaskNumber='Y2'");
    Numbers(restarted, dttDownloaded);
    EXPECT_FALSE(Exists(other->TaskDataFile()));
    EXPECT_FALSE(Exists(other->DownDataFile()));
    EXPECT_TRUE(Exists(song));
}

TEST_F(TaskStoreTest, TheFileAloneHoldsTheListsWithinSecondsAndWholeAtClose)
{
    // What a copy of tasklist.dat alone (without its log) holds: a backup
    // taken while the program runs.
    const QString copy = Root() + QStringLiteral("/backup/tasklist.dat");
    QDir().mkpath(QFileInfo(copy).absolutePath());
    // Copies the database file without its log and asks the copy. The old copy goes first because
    // QFile::copy does not overwrite. A copy that cannot be read, or that has no table yet, gives
    // -1, so a caller that polls simply tries again.
    const auto copied = [&](const char *Statement) {
        QFile::remove(copy);
        QFile::copy(DataFile(), copy);
        try {
            SQLite::Database db(copy.toStdString(), SQLite::OPEN_READWRITE, 5000);
            return db.execAndGet(Statement).getInt();
        } catch (const std::exception &) {
            return -1;
        }
    };

    auto store = std::make_unique<TDownTaskData>(QStringLiteral("tasklist.dat"));
    auto done = NewTask(QStringLiteral("D1"), QStringLiteral("完成了"), Songs());
    auto running = NewTask(QStringLiteral("R1"), QStringLiteral("还在下"), Songs());
    ASSERT_EQ(store->InsertATask(done.get()), 2);
    ASSERT_EQ(store->InsertATask(running.get()), 2);
    done->SetCompleted(true);
    ASSERT_EQ(store->UpdateATask(done.get()), 1);

    QElapsedTimer clock;
    clock.start();
    // The completion may still be only in the log right after the update, so the copy is taken
    // again every 100 ms until the change has reached the file or 6 seconds have passed.
    while (copied("select count(*) from MyTaskList where Completed=1") != 1 && clock.elapsed() < 6000)
        QThread::msleep(100);
    EXPECT_LT(clock.elapsed(), 6000) << "the file alone lacks the completion";
    EXPECT_EQ(copied("select count(*) from MyTaskList"), 2);

    // The last store to go folds everything back and leaves no log.
    running->SetWorkSize(777);
    ASSERT_EQ(store->UpdateATask(running.get()), 1);
    // Closing the last connection makes SQLite write its log back into the file and delete it. The
    // 777 was stored just before, so finding it in the copy shows that nothing stayed behind in
    // the log.
    store.reset();
    EXPECT_FALSE(Exists(DataFile() + QStringLiteral("-wal")));
    EXPECT_EQ(copied("select WorkSize from MyTaskList where TaskNumber='R1'"), 777);
}

TEST_F(TaskStoreTest, AFolderWrittenOnWindowsGetsOneSeparator)
{
    // A row or a task file written on Windows ends its folder in "\".
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto task = NewTask(QStringLiteral("W1"), QStringLiteral("视窗"), Songs());
    ASSERT_EQ(store.InsertATask(task.get()), 2);
    // The literal is a single backslash, so the folder reads ".../songs\". It is bound as a
    // parameter below, which keeps it exactly as it is.
    const std::string windowsFolder = Songs().toStdString() + "\\";
    {
        SQLite::Database db(DataFile().toStdString(), SQLite::OPEN_READWRITE, 5000);
        SQLite::Statement update(db, "update MyTaskList set TargetDir=?1");
        update.bind(1, windowsFolder);
        update.exec();
    }
    TTaskFileData data;
    ASSERT_TRUE(ReadTaskFile(task->TaskDataFile(), data));
    data.TargetDir = QString::fromStdString(windowsFolder);
    // Lies outside the songs folder, while the TargetDir inside the file still names that folder.
    // The expected paths can therefore only come from the file's content.
    const QString carried = Root() + QStringLiteral("/carried/视窗.cf");
    QDir().mkpath(QFileInfo(carried).absolutePath());
    ASSERT_TRUE(WriteTaskFile(carried, data));

    auto list = Load(store, dttDownloading);
    ASSERT_EQ(list->Count(), 1);
    // FindTask has to run before AttachATask, since attaching replaces the row of the same number
    // with one that names the folder of the carried file.
    std::unique_ptr<TDownSongTask> found(store.FindTask(QStringLiteral("W1")));
    std::unique_ptr<TDownSongTask> attached(store.AttachATask(carried));
    // The same rule must hold on all three ways in: loading a list, finding one task and attaching
    // a file. The trailing "\" is replaced by "/", not followed by one, and the derived paths
    // build on that.
    for (TDownSongTask *each : {list->Items(0), found.get(), attached.get()}) {
        ASSERT_TRUE(each);
        EXPECT_EQ(each->TargetDir(), Songs() + u'/');
        EXPECT_EQ(each->DownDataFile(), Songs() + QStringLiteral("/视窗.td"));
        EXPECT_EQ(each->TaskDataFile(), Songs() + QStringLiteral("/视窗.cf"));
    }
}

// Deleting with files: the task file always; the finished file of a completed
// task, the data file of an unfinished one; never the other.
TEST_F(TaskStoreTest, DeleteRemovesTheRowsAndTheTasksFiles)
{
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "completed" : "unfinished");
        // A new store for each round on the same file. The delete of the first round must leave no
        // row for D1, or the second insert would not return 2.
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        auto task = NewTask(QStringLiteral("D1"), QStringLiteral("删除"), Songs());
        ASSERT_EQ(store.InsertATask(task.get()), 2);
        // Set in the object only; the row still says unfinished. The choice of which file to
        // delete therefore follows the task passed in.
        task->SetCompleted(completed);
        // Both the finished file and the data file are created in either round, so the test sees
        // the one that must go and also the one that must stay.
        const QString finished = task->TargetDir() + task->TargetFile();
        Touch(finished);
        Touch(task->DownDataFile());
        Touch(task->TaskDataFile());

        EXPECT_EQ(store.DeleteATask(task.get()), 1);
        EXPECT_FALSE(Exists(task->TaskDataFile()));
        EXPECT_EQ(Exists(finished), !completed);
        EXPECT_EQ(Exists(task->DownDataFile()), completed);
        EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 0);
        EXPECT_EQ(SqlCount("select count(*) from SongFiles"), 0);

        // A report that comes after the delete does not bring the task file back.
        task->SetCompleted(false);
        EXPECT_EQ(store.UpdateATask(task.get()), 0);
        EXPECT_FALSE(Exists(task->TaskDataFile()));
        // Each round leaves one of the two files behind on purpose; both are removed so that the
        // next round begins without them.
        QFile::remove(finished);
        QFile::remove(task->DownDataFile());
    }
}

TEST_F(TaskStoreTest, ClearTaskDeletesTheFilesOfOneListThenItsRows)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto done = NewTask(QStringLiteral("R1"), QStringLiteral("回收完成"), Songs());
    auto open = NewTask(QStringLiteral("R2"), QStringLiteral("回收未完"), Songs());
    auto keep = NewTask(QStringLiteral("K1"), QStringLiteral("保留"), Songs());
    // Each task gets a data file and a finished file, whatever its state, so that deleting the
    // wrong one of the two shows up.
    for (TDownSongTask *task : {done.get(), open.get(), keep.get()}) {
        ASSERT_EQ(store.InsertATask(task), 2);
        Touch(task->DownDataFile());
        Touch(task->TargetDir() + task->TargetFile());
    }
    done->SetCompleted(true);
    store.UpdateATask(done.get());
    // The row keeps its Completed flag in the recycled list. That is what later decides, for each
    // task there, between the finished file and the data file.
    store.RecycleATask(done.get());
    store.RecycleATask(open.get());

    // The result is not a count of rows: two rows leave the table here and 0 is returned.
    EXPECT_EQ(store.ClearTask(dttRecycled), 0);
    EXPECT_FALSE(Exists(done->TargetDir() + done->TargetFile()));
    EXPECT_TRUE(Exists(done->DownDataFile()));
    EXPECT_FALSE(Exists(open->DownDataFile()));
    EXPECT_FALSE(Exists(open->TaskDataFile()));
    EXPECT_TRUE(Exists(open->TargetDir() + open->TargetFile()));
    for (const QString &kept : QStringList{keep->DownDataFile(), keep->TaskDataFile(), keep->TargetDir() + keep->TargetFile()})
        EXPECT_TRUE(Exists(kept)) << kept.toStdString();
    EXPECT_EQ(Numbers(store, dttUnknown), QStringLiteral("K1"));
    EXPECT_EQ(SqlCount("select count(*) from SongFiles"), 3);  // song rows stay

    // EmptyTask, in contrast, returns the number of rows it removed: the downloaded list is empty
    // and gives 0, the downloading list still has K1 and gives 1.
    EXPECT_EQ(store.EmptyTask(dttDownloaded), 0);
    EXPECT_EQ(store.EmptyTask(dttDownloading), 1);
    EXPECT_EQ(Numbers(store, dttUnknown), QString());
}

TEST_F(TaskStoreTest, FindAndRename)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto task = NewTask(QStringLiteral("N1"), QStringLiteral("旧名"), Songs());
    store.InsertATask(task.get());
    task->SetWorkSize(77);
    task->SetUsedTime(1.5);
    store.UpdateATask(task.get());
    // Both paths are kept now because the object gives only the new ones once its name has
    // changed.
    const QString oldTaskFile = task->TaskDataFile();
    const QString oldDataFile = task->DownDataFile();
    Touch(oldDataFile);

    std::unique_ptr<TDownSongTask> found(store.FindTask(QStringLiteral("N1")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->TaskName(), QStringLiteral("旧名"));
    EXPECT_EQ(found->TaskDataFile(), oldTaskFile);
    EXPECT_EQ(found->WorkSize(), 77);
    EXPECT_EQ(found->UsedTime(), 1.5);
    EXPECT_EQ(found->OrderNumber(), 1);
    // FindTask reads the task's own row and leaves the song information unfilled, unlike Load. A
    // caller that needs the song has to load the list.
    EXPECT_TRUE(found->SongFileInfo().SongInfo.SongName.isEmpty());
    // Task numbers are compared with regard to letter case, and an unknown number gives null.
    EXPECT_EQ(store.FindTask(QStringLiteral("n1")), nullptr);

    task->SetTaskName(QStringLiteral("新名"));  // derives the new paths
    store.RenameATask(task.get(), QStringLiteral("新名"));
    EXPECT_FALSE(Exists(oldTaskFile));
    EXPECT_FALSE(Exists(oldDataFile));
    EXPECT_TRUE(Exists(task->DownDataFile()));
    TTaskFileData file;
    ASSERT_TRUE(ReadTaskFile(task->TaskDataFile(), file));
    EXPECT_EQ(file.TaskName, QStringLiteral("新名"));
    EXPECT_EQ(file.DownDataFile, QStringLiteral("新名.td"));
    EXPECT_EQ(file.SongFile.SongInfo.SongNumber, QStringLiteral("S-N1"));  // the rest stays
    found.reset(store.FindTask(QStringLiteral("N1")));
    EXPECT_EQ(found->TaskName(), QStringLiteral("新名"));
    EXPECT_EQ(found->TaskDataFile(), task->TaskDataFile());
}

// Attaching: each broken task file and the message it gives; nothing is stored.
TEST_F(TaskStoreTest, AttachRefusesBrokenTaskFiles)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    const QString notRecognised = QStringLiteral("未能识别任务文件");
    struct TCase
    {
        const char *Name;
        std::function<void(TTaskFileData &)> Change;
        QString Message;
    };
    // Each case spoils a good file in one way, except the second, which lacks two values: its
    // message names the data file, so that is checked before the folder. Names become parts of
    // paths, which is why "..", "." and anything with a separator are refused; the "..\x.td" case
    // shows that a backslash counts as a separator too.
    const TCase cases[] = {
        {"no number", [](TTaskFileData &D) { D.TaskNumber.clear(); }, QStringLiteral("未能读取到任务文件中的“编号”信息")},
        {"no data file, no folder", [](TTaskFileData &D) { D.DownDataFile.clear(); D.TargetDir.clear(); },
         QStringLiteral("未能读取到任务文件中的“数据文件”信息")},
        {"no folder", [](TTaskFileData &D) { D.TargetDir.clear(); }, QStringLiteral("未能读取到任务文件中的“目标路径”信息")},
        {"no song", [](TTaskFileData &D) { D.SongFile.SongInfo.SongNumber.clear(); },
         QStringLiteral("未能读取到任务文件中的“歌曲信息”")},
        {"name with a folder", [](TTaskFileData &D) { D.TaskName = QStringLiteral("../../escape"); }, notRecognised},
        {"name ..", [](TTaskFileData &D) { D.TaskName = QStringLiteral(".."); }, notRecognised},
        {"name .", [](TTaskFileData &D) { D.TaskName = QStringLiteral("."); }, notRecognised},
        {"target file with a folder", [](TTaskFileData &D) { D.TargetFile = QStringLiteral("sub/evil.mpg"); },
         notRecognised},
        {"data file with a folder", [](TTaskFileData &D) { D.DownDataFile = QStringLiteral("..\\x.td"); }, notRecognised},
    };
    // Never inserted; it only supplies values for the good file. So every row found later would
    // have to come from an attach that should have been refused.
    auto base = NewTask(QStringLiteral("A1"), QStringLiteral("附加"), Songs());
    TTaskFileData good;
    good.TaskName = base->TaskName();
    good.TaskNumber = base->TaskNumber();
    good.TargetDir = base->TargetDir();
    good.TargetFile = base->TargetFile();
    good.DownDataFile = QStringLiteral("附加.td");
    good.SongFile = base->SongFileInfo();
    const QString path = Root() + QStringLiteral("/import/附加.cf");
    QDir().mkpath(QFileInfo(path).absolutePath());

    // Turns the outcome into a text. A file that is wrongly accepted gives "attached" and fails
    // the comparison with a readable message. Exceptions other than EDownTaskData are not caught
    // and end the test.
    const auto attachMessage = [&]() -> QString {
        try {
            std::unique_ptr<TDownSongTask> task(store.AttachATask(path));
            return QStringLiteral("attached");
        } catch (const EDownTaskData &Error) {
            return Error.Message();
        }
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TTaskFileData data = good;
        c.Change(data);
        ASSERT_TRUE(WriteTaskFile(path, data));
        EXPECT_EQ(attachMessage(), c.Message);
        EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 0);
    }
    // Without the element at all, and files that are no task files.
    ASSERT_TRUE(WriteTaskFile(path, good));
    QByteArray text = FileBytes(path);
    text.replace("<SongNumber>S-A1</SongNumber>", "");
    WriteFile(QStringLiteral("import/附加.cf"), text);
    EXPECT_EQ(attachMessage(), QStringLiteral("未能读取到任务文件中的“歌曲信息”"));
    // Numbers that are no 32-bit integers: the file is refused whole, never
    // stored with 0 or a value cut to 32 bits.
    ASSERT_TRUE(WriteTaskFile(path, good));
    // The untouched text is the starting point of each number case, so that only one element
    // differs at a time.
    const QByteArray goodText = FileBytes(path);
    const struct
    {
        const char *From;
        const char *To;
    } numbers[] = {
        {"<Quality>3</Quality>", "<Quality>高</Quality>"},
        {"<AudioCount>2</AudioCount>", "<AudioCount>2.0</AudioCount>"},
        {"<FileSize>98765432</FileSize>", "<FileSize>3000000000</FileSize>"},
        {"<Duration>245</Duration>", "<Duration>-2147483649</Duration>"},
    };
    for (const auto &number : numbers) {
        SCOPED_TRACE(number.To);
        QByteArray changed = goodText;
        // Replacing a text that does not occur changes nothing, and the file would then attach.
        // This stops the test if the written form of an element ever changes.
        ASSERT_TRUE(changed.contains(number.From));
        changed.replace(number.From, number.To);
        WriteFile(QStringLiteral("import/附加.cf"), changed);
        EXPECT_EQ(attachMessage(), notRecognised);
        EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 0);
    }
    // The largest that fits is taken as it is.
    QByteArray largest = goodText;
    // The spaces around the number show that surrounding blanks are ignored. The value is the
    // upper limit itself, one more would not fit.
    largest.replace("<FileSize>98765432</FileSize>", "<FileSize> 2147483647 </FileSize>");
    WriteFile(QStringLiteral("import/附加.cf"), largest);
    {
        std::unique_ptr<TDownSongTask> task(store.AttachATask(path));
        EXPECT_EQ(task->SongFileInfo().FileSize, 2147483647);
        EXPECT_EQ(SqlCount("select FileSize from SongFiles where FileNumber='A1'"), 2147483647);
        // Takes back the one successful attach, so that the count at the end of the test is 0
        // again.
        Sql("delete from MyTaskList");
    }
    WriteFile(QStringLiteral("import/附加.cf"), "this is not a task file");
    EXPECT_EQ(attachMessage(), notRecognised);
    EXPECT_EQ(ReadTaskFileNumber(path), QString());
    QFile::remove(path);
    // A file that is not there gives the same message as one that cannot be understood.
    EXPECT_EQ(attachMessage(), notRecognised);
    EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 0);
}

TEST_F(TaskStoreTest, AttachAMovedTaskFile)
{
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    const QString before = Songs() + QStringLiteral("/before");
    QDir().mkpath(before);
    auto original = NewTask(QStringLiteral("V1"), QStringLiteral("搬家"), before);
    ASSERT_EQ(store.InsertATask(original.get()), 2);
    // A progress other than 0 goes into the row and the file, so the zeros checked after attaching
    // show that it is really not taken over.
    original->SetWorkSize(500);
    original->SetStartTime(Platform::Now());
    store.UpdateATask(original.get());
    const QString moved = Root() + QStringLiteral("/moved/搬家.cf");
    QDir().mkpath(QFileInfo(moved).absolutePath());
    // Moves the file instead of copying it, so no task file is left in the old folder. The last
    // check of the test relies on that.
    ASSERT_TRUE(QFile::rename(original->TaskDataFile(), moved));
    // Kept to show at the end that neither attaching nor inserting rewrites the moved file.
    const QByteArray movedText = FileBytes(moved);

    std::unique_ptr<TDownSongTask> task(store.AttachATask(moved));
    ASSERT_TRUE(task);
    // The task keeps the folder its file names ...
    EXPECT_EQ(task->TargetDir(), before + u'/');
    EXPECT_EQ(task->TaskDataFile(), before + QStringLiteral("/搬家.cf"));
    EXPECT_EQ(task->DownDataFile(), before + QStringLiteral("/搬家.td"));
    EXPECT_EQ(task->TaskNumber(), QStringLiteral("V1"));
    EXPECT_EQ(task->TargetFile(), QStringLiteral("V1.mpg"));
    EXPECT_TRUE(task->Prepared());
    EXPECT_FALSE(task->Completed());
    EXPECT_EQ(task->WorkSize(), 0);  // progress is not taken from the file
    TZantSongFile expected = StoredSubset(original->SongFileInfo());
    // A task file holds no file number, so the attached task has none in its song information,
    // although its task number is known.
    expected.FileNumber.clear();
    EXPECT_EQ(task->SongFileInfo(), expected);

    // ... the row the folder the file lies in now, replacing the old row.
    EXPECT_EQ(SqlCount("select count(*) from MyTaskList"), 1);
    std::unique_ptr<TDownSongTask> row(store.FindTask(QStringLiteral("V1")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->TargetDir(), Root() + QStringLiteral("/moved/"));
    EXPECT_EQ(row->WorkSize(), 0);
    // Attaching assigns no order number; the row waits with 0 until it gets one.
    EXPECT_EQ(row->OrderNumber(), 0);
    auto list = Load(store, dttDownloading);
    ASSERT_EQ(list->Count(), 1);
    EXPECT_EQ(list->Items(0)->DownDataFile(), Root() + QStringLiteral("/moved/搬家.td"));
    // In the database the song is stored under the task number, so the loaded task has the file
    // number that the attached one lacks.
    expected.FileNumber = QStringLiteral("V1");
    EXPECT_EQ(list->Items(0)->SongFileInfo(), expected);

    // The import then inserts it: the number is taken, nothing changes but
    // the task's order number.
    EXPECT_EQ(store.InsertATask(task.get()), 0);
    EXPECT_EQ(task->OrderNumber(), 2);
    EXPECT_EQ(FileBytes(moved), movedText);
    EXPECT_FALSE(Exists(task->TaskDataFile()));
}

TEST_F(TaskStoreTest, UpgradeScriptRunsOnceAndStaysAfterAFailure)
{
    const QString script = ProgramDir() + QStringLiteral("/Upgrade.sql");
    // The doubled ";", the surrounding blanks and the empty end make sure that pieces without a
    // statement are skipped. The second statement changes the row of the first, so the name "uno"
    // proves that both ran in order.
    WriteFile(QStringLiteral("program/Upgrade.sql"),
              "insert into MyTaskList (TaskNumber,TaskName) values ('u1','one');;\n"
              "  update MyTaskList set TaskName='uno' where TaskNumber='u1'  ;\n\n");
    {
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        std::unique_ptr<TDownSongTask> task(store.FindTask(QStringLiteral("u1")));
        ASSERT_TRUE(task);
        EXPECT_EQ(task->TaskName(), QStringLiteral("uno"));
        EXPECT_FALSE(Exists(script));
    }
    // The middle statement fails on purpose. What ran before it is kept, so u2 is there, and what
    // follows is not run, so u3 is not.
    WriteFile(QStringLiteral("program/Upgrade.sql"),
              "insert into MyTaskList (TaskNumber,TaskName) values ('u2','two');"
              "insert into NoSuchTable values (1);"
              "insert into MyTaskList (TaskNumber,TaskName) values ('u3','three');");
    // The script is still there after the failure, so the second creation meets it again and must
    // end with the same two rows.
    for (int creation = 0; creation < 2; ++creation) {
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        EXPECT_EQ(Numbers(store, dttDownloading), QStringLiteral("u1,u2"));
        EXPECT_TRUE(Exists(script));
    }
}

TEST_F(TaskStoreTest, CarryoverTransfersTasksBeforeTheListsLoad)
{
    // A library without the export changes nothing.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZANT_FIXTURE_DESC_ONLY), ProgramDir() + QStringLiteral("/Carryover.so")));
    {
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        EXPECT_EQ(Numbers(store, dttUnknown), QString());
    }
    // QFile::copy refuses to overwrite, so the first library has to go before the second can take
    // its name.
    QFile::remove(ProgramDir() + QStringLiteral("/Carryover.so"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZANT_FIXTURE_CARRYOVER), ProgramDir() + QStringLiteral("/Carryover.so")));
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    auto list = Load(store, dttDownloading);
    ASSERT_EQ(list->AllTaskNumbers(), QStringLiteral("carried-1"));
    EXPECT_EQ(list->Items(0)->TaskName(), QStringLiteral("旧任务"));
    EXPECT_EQ(list->Items(0)->DownDataFile(), ProgramDir() + QStringLiteral("/songs/旧任务.td"));
    EXPECT_EQ(list->Items(0)->OrderNumber(), 7);
    TDownTaskData second(QStringLiteral("tasklist.dat"));
    // One line for each store created with this library, so the transfer is called at every
    // creation and not just for the first store.
    EXPECT_EQ(FileBytes(ProgramDir() + QStringLiteral("/carryover.log")), "TransferTasks\nTransferTasks\n");
    // The counter starts from what the library wrote.
    auto task = NewTask(QStringLiteral("new"), QStringLiteral("新"), Songs());
    second.InsertATask(task.get());
    // The library stored its task with order number 7, so the next one is 8.
    EXPECT_EQ(task->OrderNumber(), 8);
}

// A tasklist.dat written elsewhere, with a schema of its own and only the
// statements the store itself uses; dates stored as text and as day counts.
TEST_F(TaskStoreTest, ReadsAStoreFileItDidNotCreate)
{
    {
        // Needs the create flag, as no store has made the file yet. The block closes this
        // connection before the store opens the file.
        SQLite::Database db(DataFile().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE MyTaskList (TaskId INTEGER PRIMARY KEY AUTOINCREMENT, TaskNumber VARCHAR(32) UNIQUE, "
                "TaskName VARCHAR(255), TaskDataFile VARCHAR(255), DownDataFile VARCHAR(255), TargetDir VARCHAR(255), "
                "TargetFile VARCHAR(255), WorkSize INTEGER DEFAULT 0, UsedTime DOUBLE DEFAULT 0, "
                "StartTime DATETIME DEFAULT 0, EndTime DATETIME DEFAULT 0, Prepared BOOLEAN DEFAULT 0, "
                "Completed BOOLEAN DEFAULT 0, Recycled BOOLEAN DEFAULT 0, OrderNumber INTEGER DEFAULT 0)");
        db.exec("CREATE TABLE SongFiles (FileNumber VARCHAR(32) UNIQUE, Quality INTEGER, MultimediaContainer VARCHAR(16), "
                "AudioCoded VARCHAR(16), VideoCoded VARCHAR(16), AudioResolution VARCHAR(16), "
                "VideoResolution VARCHAR(16), AudioCount INTEGER, Duration INTEGER, FileSize INTEGER, "
                "SongNumber VARCHAR(32), SongName VARCHAR(255), Version VARCHAR(32), SingerName VARCHAR(255), "
                "LanguageName VARCHAR(32), AlbumName VARCHAR(255), Description TEXT)");
        // Adds one task row and, if WithSong is set, the song row with the same number. Columns
        // that are not named here take the defaults of the table, so a new row is neither
        // completed nor recycled.
        const auto insert = [&](const char *Number, const char *Name, int Order, bool WithSong) {
            SQLite::Statement task(db, "insert into MyTaskList (TaskNumber,TaskName,TaskDataFile,DownDataFile,TargetDir,"
                                       "TargetFile,OrderNumber) values (:TaskNumber,:TaskName,:TaskDataFile,"
                                       ":DownDataFile,:TargetDir,:TargetFile,:OrderNumber);");
            task.bind(":TaskNumber", Number);
            task.bind(":TaskName", Name);
            // These two paths are wrong on purpose: they fit neither the folder nor the name, so a
            // store that trusted them would be noticed.
            task.bind(":TaskDataFile", "/elsewhere/old.cf");
            task.bind(":DownDataFile", "/elsewhere/old.td");
            task.bind(":TargetDir", QString(Songs() + QStringLiteral("/hand")).toStdString());  // no trailing separator
            task.bind(":TargetFile", std::string(Number) + ".mpg");
            task.bind(":OrderNumber", Order);
            task.exec();
            if (!WithSong)
                return;
            SQLite::Statement song(db, "replace into SongFiles (FileNumber, Quality, MultimediaContainer, AudioCoded, "
                                       "VideoCoded, AudioResolution, VideoResolution, AudioCount, Duration, "
                                       "FileSize,SongNumber, SongName, Version, SingerName, LanguageName, AlbumName, "
                                       "Description) values (:FileNumber, :Quality, :MultimediaContainer, :AudioCoded, "
                                       ":VideoCoded, :AudioResolution, :VideoResolution, :AudioCount, :Duration, "
                                       ":FileSize, :SongNumber, :SongName, :Version, :SingerName, :LanguageName, "
                                       ":AlbumName, :Description);");
            // Runs in step with the parameter names below, matched by index: texts[5], "S9", goes
            // to ":SongNumber". The two arrays must keep the same order and length, because the
            // loop goes by the length of the names.
            const std::string texts[] = {"MPEG-PS", "MP2", "MPEG-2", "48kHz", "720x576", "S9", "手写", "KTV", "某人",
                                         "粤语", "集", "desc"};
            song.bind(":FileNumber", Number);
            song.bind(":Quality", 4);
            song.bind(":AudioCount", 2);
            song.bind(":Duration", 200);
            song.bind(":FileSize", 5000);
            const char *names[] = {":MultimediaContainer", ":AudioCoded", ":VideoCoded", ":AudioResolution",
                                   ":VideoResolution", ":SongNumber", ":SongName", ":Version", ":SingerName",
                                   ":LanguageName", ":AlbumName", ":Description"};
            for (size_t i = 0; i < std::size(names); ++i)
                song.bind(names[i], texts[i]);
            song.exec();
        };
        // H1 has the highest order number and comes first. H2 and H3 share number 1 and follow in
        // the order of insertion, which gives "H1,H2,H3" below.
        insert("H1", "手写一", 2, true);
        insert("H2", "手写二", 1, true);
        insert("H3", "手写三", 1, false);
        SQLite::Statement update(db, "update MyTaskList set TargetDir=:TargetDir, TargetFile=:TargetFile, "
                                     "WorkSize=:WorkSize, UsedTime=:UsedTime, StartTime=:StartTime, EndTime=:EndTime, "
                                     "Prepared=:Prepared, Completed=:Completed where TaskNumber=:TaskNumber");
        update.bind(":TargetDir", QString(Songs() + QStringLiteral("/hand/")).toStdString());
        update.bind(":TargetFile", "H2.mpg");
        update.bind(":WorkSize", 5000);
        update.bind(":UsedTime", 3.25);
        // The two dates use the two accepted forms: a text, and a count of days since 1899-12-30,
        // in which 43916.5 is noon on 26 March 2020. Both must come back as the same kind of day
        // count.
        update.bind(":StartTime", "2020-03-26 09:20:04");
        update.bind(":EndTime", 43916.5);
        update.bind(":Prepared", 1);
        update.bind(":Completed", 1);
        update.bind(":TaskNumber", "H2");
        update.exec();
    }

    TDownTaskData store(QStringLiteral("tasklist.dat"));
    EXPECT_EQ(Numbers(store, dttUnknown), QStringLiteral("H1,H2,H3"));
    EXPECT_EQ(Numbers(store, dttDownloading), QStringLiteral("H1,H3"));
    auto done = Load(store, dttDownloaded);
    ASSERT_EQ(done->AllTaskNumbers(), QStringLiteral("H2"));
    TDownSongTask *h2 = done->Items(0);
    EXPECT_EQ(h2->State(), dksPausing);
    EXPECT_TRUE(h2->Completed());
    EXPECT_EQ(h2->WorkSize(), 5000);
    EXPECT_EQ(h2->UsedTime(), 3.25);
    EXPECT_EQ(h2->StartTime(), Platform::FromQDateTime(QDateTime(QDate(2020, 3, 26), QTime(9, 20, 4))));
    EXPECT_EQ(h2->EndTime(), 43916.5);
    EXPECT_EQ(h2->SongFileInfo().SongInfo.SongName, QStringLiteral("手写"));
    EXPECT_EQ(h2->SongFileInfo().Quality, 4);
    // The task's size comes from its song row; the task table of this file has no such column. H3
    // has no song row and so gets 0.
    EXPECT_EQ(h2->FileSize(), 5000);

    auto open = Load(store, dttDownloading);
    TDownSongTask *h1 = open->Items(0);
    // The paths follow the folder and the name, whatever the row held.
    EXPECT_EQ(h1->TargetDir(), Songs() + QStringLiteral("/hand/"));
    EXPECT_EQ(h1->DownDataFile(), Songs() + QStringLiteral("/hand/手写一.td"));
    EXPECT_EQ(h1->TaskDataFile(), Songs() + QStringLiteral("/hand/手写一.cf"));
    TDownSongTask *h3 = open->Items(1);
    // Even without a song row the file number is filled in, from the task number, while the rest
    // of the song information stays empty.
    EXPECT_EQ(h3->SongFileInfo().FileNumber, QStringLiteral("H3"));
    EXPECT_TRUE(h3->SongFileInfo().SongInfo.SongName.isEmpty());
    EXPECT_EQ(h3->FileSize(), 0);

    // And the store writes into it.
    auto task = NewTask(QStringLiteral("H4"), QStringLiteral("手写四"), Songs());
    EXPECT_EQ(store.InsertATask(task.get()), 2);
    // The highest number in the file is 2, that of H1, so the counter goes on with 3.
    EXPECT_EQ(task->OrderNumber(), 3);
    task->SetWorkSize(1);
    EXPECT_EQ(store.UpdateATask(task.get()), 1);
}
