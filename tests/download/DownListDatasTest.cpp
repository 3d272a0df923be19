// The three persistent lists on a real task store in a sandbox: how tasks
// move between them, what the store keeps across a restart (new lists on the
// same file), how the downloading list handles its tasks' reports, and the
// page's paged, filtered and sorted queries.
#include "TestSupport.h"

#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "TaskFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

// Readable failure messages.
static void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

namespace {

// The three lists wired as the download data module wires them, loaded from
// DataFile in the program folder. Given Behind (the loading threads' hooks for
// the downloaded and the recycled list), those two load in the background as
// the module loads them.
struct TLists
{
    // Owns the list. The neighbour setters below get plain pointers from get(), so ownership stays
    // in this struct and a list must not be used once its TLists is gone.
    std::unique_ptr<TDownloadingDataList> Downloading;
    // Stays null when the constructor is called with WithDownloaded false, so code that takes any
    // TLists has to check it, as Describe does.
    std::unique_ptr<TDownloadedDataList> Downloaded;
    std::unique_ptr<TRecycledDataList> Recycled;

    using THooks = std::pair<std::function<void()>, std::function<void()>>;
    explicit TLists(const QString &DataFile = QStringLiteral("tasklist.dat"), bool WithDownloaded = true,
                    const std::optional<THooks> &Behind = std::nullopt)
    {
        Downloading = std::make_unique<TDownloadingDataList>(DataFile);
        Recycled = std::make_unique<TRecycledDataList>(DataFile);
        Downloading->SetRecycledDataList(Recycled.get());
        Recycled->SetDownloadingDataList(Downloading.get());
        if (WithDownloaded) {
            Downloaded = std::make_unique<TDownloadedDataList>(DataFile);
            Downloading->SetDownloadedDataList(Downloaded.get());
            Downloaded->SetDownloadingDataList(Downloading.get());
            Downloaded->SetRecycledDataList(Recycled.get());
            Recycled->SetDownloadedDataList(Downloaded.get());
        }
        Downloading->Load();
        if (Behind) {
            Downloaded->SetLoadHook(Behind->first);
            Recycled->SetLoadHook(Behind->second);
            Downloaded->LoadInBackground();
            Recycled->LoadInBackground();
            return;
        }
        if (Downloaded)
            Downloaded->Load();
        Recycled->Load();
    }
    ~TLists()
    {
        Recycled.reset();
        Downloaded.reset();
        Downloading.reset();
    }
};

// One list as text: its tasks sorted by number, each with what the store
// keeps of it.
QString Describe(const TDownSongTaskList *List)
{
    // A TLists built without a downloaded list can be described too; the dash keeps "no list"
    // apart from an empty list, which gives empty text.
    if (!List)
        return QStringLiteral("-");
    QStringList items;
    // Held over the whole loop, because reports may arrive on other threads while the tasks are
    // being read.
    TDownSongTaskList::TLocker hold(*List);
    for (const TDownSongTask *task : List->Tasks()) {
        // A completed 1000-byte task with number 1 reads "1(name,w1000,c1,r0)", where name is its
        // task name. Only what appears here is compared across a restart, so a newly stored field
        // needs a place in this text to be covered.
        items.append(QStringLiteral("%1(%2,w%3,c%4,r%5)")
                         .arg(task->TaskNumber(), task->TaskName())
                         .arg(task->WorkSize())
                         .arg(int(task->Completed()))
                         .arg(int(task->Recycled())));
    }
    // Makes the text independent of list order, so a reload that returns rows in another order
    // still matches. The sort is textual: "10(" comes before "2(".
    items.sort();
    return items.join(u' ');
}

QString Describe(const TLists &Lists)
{
    // The three texts go into one arg call, which substitutes in a single pass, so a "%2" inside a
    // task name is not taken for a placeholder. Three empty lists leave only the labels and
    // separators, the text the lifecycle test ends on.
    return QStringLiteral("downloading: %1 | downloaded: %2 | recycled: %3")
        .arg(Describe(Lists.Downloading.get()), Describe(Lists.Downloaded.get()), Describe(Lists.Recycled.get()));
}

QStringList Numbers(const TDownSongTaskList &List)
{
    // The numbers come as one comma-separated text. Splitting an empty text would give a list
    // holding one empty string, hence the check for an empty result.
    const QString all = List.AllTaskNumbers();
    return all.isEmpty() ? QStringList() : all.split(u',');
}

// For checks where order does not matter. The sort is by text, not by value; use Numbers where the
// list's own order is what is tested.
QStringList SortedNumbers(const TDownSongTaskList &List)
{
    QStringList numbers = Numbers(List);
    numbers.sort();
    return numbers;
}

// The default size of 1000 is what the tests count on: it becomes the work size of a completed
// task. The song number differs from the file number, "S1001" for "1001", so a mix-up of the two
// would show.
TZantSongFile SongFile(const QString &Number, const QString &SongName, int FileSize = 1000)
{
    TZantSongFile file;
    file.FileNumber = Number;
    file.FileSize = FileSize;
    file.Quality = 2;
    file.SongInfo.SongNumber = QStringLiteral("S") + Number;
    file.SongInfo.SongName = SongName;
    file.SongInfo.SingerName = QStringLiteral("Singer");
    file.SongInfo.LanguageName = QStringLiteral("国语");
    return file;
}

// A prepared song task in Dir, as the batch add makes it.
TDownSongTask *NewSongTask(const QString &Number, const QString &SongName, const QString &Dir)
{
    // Returned as a plain pointer for the caller to hand on; the fixture's AddNew passes it
    // straight to the downloading list, and no test deletes a task itself.
    auto *task = new TDownSongTask();
    task->SetTaskNumber(Number);
    task->SetSongFileInfo(SongFile(Number, SongName));
    task->Prepare();
    // Folder and file name are set after Prepare, so these values are the ones that last. Task
    // "1001" ends up with the target file "1001.mpg".
    task->SetTargetDir(Dir);
    task->SetTargetFile(Number + QStringLiteral(".mpg"));
    return task;
}

// What the end of a successful worker does to its task: all bytes there,
// the file in place, then the end handler's report.
void Complete(TDownSongTask *Task)
{
    // Work size and Completed are both set before the report at the end, since the downloading
    // list reads the task's state while handling that report.
    Task->SetWorkSize(Task->FileSize());
    // The two parts are joined without a separator, so the target folder has to end in a slash, as
    // Songs does.
    QFile finished(Task->TargetDir() + Task->TargetFile());
    if (finished.open(QIODevice::WriteOnly))
        finished.write("song");
    finished.close();
    Task->SetCompleted(true);
    // The report runs the move to the downloaded list, or the removal when there is none. In the
    // second case the task is due to be freed, so nothing may touch it after this call.
    Task->OnDownTaskChanged(Task, QStringLiteral("State,Completed"));
}

// Gives each test a fresh sandbox with a song folder and three wired lists. Task pointers are good
// only until the lists are rebuilt; after that a task has to be looked up again by number.
class DownListDatasTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, because Root() below and the lists' data file both depend on
        // the sandbox.
        SandboxTest::SetUp();
        Songs = Root() + QStringLiteral("/songs/");
        QDir().mkpath(Songs);
        Lists = std::make_unique<TLists>();
    }
    void TearDown() override
    {
        // The lists must go before the sandbox that holds their store file, and the wait comes in
        // between so that deferred frees run while the sandbox still stands.
        Lists.reset();
        SpinFor(20);  // tasks dropped inside their own report go on the UI thread
        SandboxTest::TearDown();
    }

    // New lists on the same file; the text of the lists before and after must match.
    void ExpectSameAfterRestart(const char *Step)
    {
        const std::string before = Describe(*Lists).toStdString();
        // Destroyed before the new lists are made. Assigning a new TLists directly would build it
        // while the old one still had the same file in use. Every task pointer taken earlier is
        // dead from here on.
        Lists.reset();
        Lists = std::make_unique<TLists>();
        EXPECT_EQ(Describe(*Lists).toStdString(), before) << Step;
    }

    // The returned pointer stays usable while the task lives in one of the current lists, even
    // after a move, since the lists pass on the same object.
    TDownSongTask *AddNew(const QString &Number, const QString &SongName = QStringLiteral("Song"))
    {
        TDownSongTask *task = NewSongTask(Number, SongName, Songs);
        Lists->Downloading->AddNew(task);
        return task;
    }

    QString Songs;
    std::unique_ptr<TLists> Lists;
};

} // namespace

// ------------------------------------------------------------------ lifecycle

TEST_F(DownListDatasTest, LifecycleSurvivesARestartAfterEveryStep)
{
    // add
    TDownSongTask *first = AddNew(QStringLiteral("1001"));
    AddNew(QStringLiteral("1002"));
    AddNew(QStringLiteral("1003"));
    EXPECT_EQ(SortedNumbers(*Lists->Downloading), QStringList({"1001", "1002", "1003"}));
    // Adding alone writes the task file, before any progress is reported. This is also the last
    // use of the pointer: the restart below destroys the task.
    EXPECT_TRUE(QFile::exists(first->TaskDataFile()));
    ExpectSameAfterRestart("add");

    // import: a task file carried in from another folder
    TTaskFileData carried;
    carried.TaskName = QStringLiteral("Imported");
    carried.TaskNumber = QStringLiteral("2001");
    // A folder foreign to the sandbox, as a file carried over from another place would name. The
    // import has to succeed all the same.
    carried.TargetDir = QStringLiteral("/elsewhere/");
    carried.DownDataFile = QStringLiteral("Imported.td");
    carried.SongFile = SongFile(QStringLiteral("2001"), QStringLiteral("Imported"));
    const QString carriedFile = Root() + QStringLiteral("/import/Imported.cf");
    QDir().mkpath(Root() + QStringLiteral("/import"));
    ASSERT_TRUE(WriteTaskFile(carriedFile, carried));
    ASSERT_NE(Lists->Downloading->Import(carriedFile), nullptr);
    EXPECT_TRUE(Lists->Downloading->FindTask(QStringLiteral("2001")));
    ExpectSameAfterRestart("import");

    // complete: the worker's end moves the task, and its task file goes
    for (const char *number : {"1001", "1003"}) {
        // Looked up afresh, since the restarts above replaced all task objects.
        TDownSongTask *task = Lists->Downloading->FindTask(QString::fromLatin1(number));
        ASSERT_TRUE(task);
        // The path is copied before completion, which deletes the task file and moves the task.
        const QString taskFile = task->TaskDataFile();
        Complete(task);
        EXPECT_FALSE(QFile::exists(taskFile)) << number;
    }
    EXPECT_EQ(SortedNumbers(*Lists->Downloaded), QStringList({"1001", "1003"}));
    EXPECT_EQ(SortedNumbers(*Lists->Downloading), QStringList({"1002", "2001"}));
    ExpectSameAfterRestart("complete");

    // recycle, from either list
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("1002")));
    // 1003 goes into the bin completed and 1002 unfinished. That difference is what sends them to
    // different lists on restore.
    Lists->Downloaded->Recycle(Lists->Downloaded->FindTask(QStringLiteral("1003")));
    EXPECT_EQ(SortedNumbers(*Lists->Recycled), QStringList({"1002", "1003"}));
    ExpectSameAfterRestart("recycle");

    // renew: back to downloading, progress gone
    Lists->Downloaded->ReNew(Lists->Downloaded->FindTask(QStringLiteral("1001")));
    TDownSongTask *renewed = Lists->Downloading->FindTask(QStringLiteral("1001"));
    ASSERT_TRUE(renewed);
    // 1001 was completed with 1000 bytes, so a zero here shows that renewing resets the progress
    // and does more than move the row.
    EXPECT_EQ(renewed->WorkSize(), 0);
    EXPECT_FALSE(renewed->Completed());
    // Completion deleted this file, so renewing has to write it again.
    EXPECT_TRUE(QFile::exists(renewed->TaskDataFile()));
    // Empty because 1003, the other completed task, is in the bin at this point.
    EXPECT_TRUE(Lists->Downloaded->Tasks().isEmpty());
    ExpectSameAfterRestart("renew");

    // restore: the unfinished one to downloading, the completed one to downloaded
    Lists->Recycled->Restore(Lists->Recycled->FindTask(QStringLiteral("1002")));
    Lists->Recycled->Restore(Lists->Recycled->FindTask(QStringLiteral("1003")));
    EXPECT_TRUE(Lists->Downloading->FindTask(QStringLiteral("1002")));
    EXPECT_TRUE(Lists->Downloaded->FindTask(QStringLiteral("1003")));
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    ExpectSameAfterRestart("restore");

    // delete: rows only, or rows and files
    TDownSongTask *imported = Lists->Downloading->FindTask(QStringLiteral("2001"));
    // Taken before the delete, after which the task pointer must not be used; the same holds for
    // withFilesFile below.
    const QString importedFile = imported->TaskDataFile();
    Lists->Downloading->Delete(imported);
    EXPECT_TRUE(QFile::exists(importedFile));
    TDownSongTask *withFiles = Lists->Downloading->FindTask(QStringLiteral("1002"));
    const QString withFilesFile = withFiles->TaskDataFile();
    Lists->Downloading->DeleteWithFile(withFiles);
    EXPECT_FALSE(QFile::exists(withFilesFile));
    EXPECT_EQ(SortedNumbers(*Lists->Downloading), QStringList({"1001"}));
    ExpectSameAfterRestart("delete");

    // clear: the bin empties in memory and in the store, with or without files
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("1001")));
    Lists->Recycled->ClearTasks();
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    ExpectSameAfterRestart("clear");

    TDownSongTask *finished = Lists->Downloaded->FindTask(QStringLiteral("1003"));
    // The file that Complete wrote for 1003. It has lasted through the bin, a restore and several
    // restarts, and only ClearWithFile may remove it.
    const QString finishedFile = finished->TargetDir() + finished->TargetFile();
    EXPECT_TRUE(QFile::exists(finishedFile));
    Lists->Downloaded->Recycle(finished);
    Lists->Recycled->ClearWithFile();
    EXPECT_FALSE(QFile::exists(finishedFile));
    ExpectSameAfterRestart("clear with files");
    EXPECT_EQ(Describe(*Lists), QStringLiteral("downloading:  | downloaded:  | recycled: "));
}

// ------------------------------------------------------------------ reports

// A worker that never runs: it fires the reports a running transfer fires.
class TReportingWorker : public TDownloadThrd
{
public:
    using TDownloadThrd::NotifyProgress;
    using TDownloadThrd::TDownloadThrd;

protected:
    void Execute() override {}
};

TEST_F(DownListDatasTest, InterimProgressIsShownButNotStored)
{
    TDownSongTask *task = AddNew(QStringLiteral("1"));
    std::atomic<int> updated{0};
    Lists->Downloading->OnTaskUpdated.Set([&](TDownSongTask *, const QString &) { ++updated; });
    TReportingWorker worker(task);
    const struct
    {
        const char *name;
        bool interim;
        qint64 workSize;
        const char *stored;  // WorkSize in the task file afterwards
    } cases[] = {
        {"a stored report", false, 400, "400"},
        {"an interim one: the page hears it, the store keeps the last figure", true, 500, "400"},
        {"the next stored one takes the newest figure", false, 600, "600"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        task->SetWorkSize(c.workSize);
        std::thread reporter([&] { worker.NotifyProgress(task, c.interim); });
        reporter.join();
        EXPECT_EQ(ReadTaskFileElement(task->TaskDataFile(), "WorkSize"), QString::fromLatin1(c.stored));
        EXPECT_FALSE(task->InterimProgress());
    }
    EXPECT_EQ(updated, 3);
    ExpectSameAfterRestart("interim progress");
}

TEST_F(DownListDatasTest, ReportsOfDownloadingTasksAreStored)
{
    TDownSongTask *task = AddNew(QStringLiteral("1"));
    // Atomic because one of the reports comes from a worker thread. lastFields can be a plain
    // string, as it is read only after that thread has been joined.
    std::atomic<int> updated{0};
    QString lastFields;
    Lists->Downloading->OnTaskUpdated.Set([&](TDownSongTask *Task, const QString &Fields) {
        ++updated;
        lastFields = Fields;
        EXPECT_EQ(Task, task);
    });

    // Progress is stored, from the worker's thread as from any other.
    task->SetWorkSize(400);
    std::thread worker([task] { task->OnDownTaskChanged(task, QStringLiteral("Progress,UsedTime,Speed")); });
    // No event loop runs between the join and the checks, so the report must have been handled,
    // storing included, on the worker's own thread.
    worker.join();
    EXPECT_EQ(lastFields, QStringLiteral("Progress,UsedTime,Speed"));
    EXPECT_EQ(ReadTaskFileElement(task->TaskDataFile(), "WorkSize"), QStringLiteral("400"));

    // Reports that store nothing.
    task->SetWorkSize(600);
    for (const char *fields : {"State,ErrorText", "Infomation", "SpecialSpeed", "State"})
        task->OnDownTaskChanged(task, QString::fromLatin1(fields));
    EXPECT_EQ(ReadTaskFileElement(task->TaskDataFile(), "WorkSize"), QStringLiteral("400"));
    // Names compare without letter case.
    task->OnDownTaskChanged(task, QStringLiteral("state,PROGRESS"));
    EXPECT_EQ(ReadTaskFileElement(task->TaskDataFile(), "WorkSize"), QStringLiteral("600"));
    // One report from the worker, four that store nothing and one in mixed case: the handler is
    // told of each report, stored or not.
    EXPECT_EQ(updated, 6);

    // A new name renames the row and the task file.
    const QString oldFile = task->TaskDataFile();
    // No report is sent by hand here; setting the name is enough to set off the rename. The old
    // path had to be read first, since TaskDataFile() now gives the new one.
    task->SetTaskName(QStringLiteral("Renamed"));
    EXPECT_FALSE(QFile::exists(oldFile));
    EXPECT_TRUE(QFile::exists(task->TaskDataFile()));
    ExpectSameAfterRestart("rename");
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("1"))->WorkSize(), 600);

    // A downloaded task reports into nothing.
    Lists->Downloading->OnTaskUpdated.Clear();
    // The restart inside the rename check destroyed the earlier object, so the pointer is fetched
    // again.
    task = Lists->Downloading->FindTask(QStringLiteral("1"));
    Complete(task);
    ASSERT_EQ(Lists->Downloaded->FindTask(QStringLiteral("1")), task);
    // A value the store must not pick up. Completion stored 1000, and the reload below has to show
    // 1000 rather than 1.
    task->SetWorkSize(1);
    task->OnDownTaskChanged(task, QStringLiteral("Progress"));
    Lists.reset();
    Lists = std::make_unique<TLists>();
    EXPECT_EQ(Lists->Downloaded->FindTask(QStringLiteral("1"))->WorkSize(), 1000);
}

TEST_F(DownListDatasTest, CompletionMovesTheTaskWhateverTheReport)
{
    TDownSongTask *plain = AddNew(QStringLiteral("1"));
    AddNew(QStringLiteral("2"));
    int added = 0;
    QString deleted;
    // Both handlers capture local variables by reference. That holds because the lists they are
    // set on are replaced at the restart below, before the locals go out of scope.
    Lists->Downloaded->AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        added += int(Tasks.size());
    });
    Lists->Downloading->AfterTaskDelete.Set([&](TDownSongTaskList *, const QString &Numbers) { deleted = Numbers; });

    // Forced: the downloaded list announces it even during an update.
    Lists->Downloaded->BeginUpdate();
    Complete(Lists->Downloading->FindTask(QStringLiteral("2")));
    Lists->Downloaded->EndUpdate();
    // Counted after EndUpdate, so a second announcement made when the update ends would show up as
    // 2.
    EXPECT_EQ(added, 1);
    EXPECT_EQ(deleted, QStringLiteral("2"));

    // A completed task seen only through a plain "State" report still leaves
    // with Completed stored.
    plain->SetWorkSize(plain->FileSize());
    // The flag alone decides: the report that follows does not mention Completed, yet the task
    // must move and the store must learn of it.
    plain->SetCompleted(true);
    plain->OnDownTaskChanged(plain, QStringLiteral("State"));
    EXPECT_EQ(Lists->Downloaded->FindTask(QStringLiteral("1")), plain);
    ExpectSameAfterRestart("plain state");
    EXPECT_EQ(SortedNumbers(*Lists->Downloaded), QStringList({"1", "2"}));
}

TEST_F(DownListDatasTest, StayCompletedKeepsTheTaskAndItsHandler)
{
    // Has to be set before the completion report, which is the moment the list decides whether the
    // task leaves.
    Lists->Downloading->SetStayCompleted(true);
    TDownSongTask *task = AddNew(QStringLiteral("1"));
    Complete(task);
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("1")), task);
    EXPECT_EQ(Lists->Downloaded->Count(), 0);
    int updated = 0;
    Lists->Downloading->OnTaskUpdated.Set([&](TDownSongTask *, const QString &) { ++updated; });
    // Shows that the list still listens to the completed task; a task moved to the downloaded list
    // would no longer reach this handler.
    task->OnDownTaskChanged(task, QStringLiteral("Progress"));
    EXPECT_EQ(updated, 1);
    // The store knows it is complete: the next start shows it downloaded.
    Lists.reset();
    // The new lists are built without the stay setting, and the completed task is loaded into the
    // downloaded list.
    Lists = std::make_unique<TLists>();
    EXPECT_TRUE(Lists->Downloaded->FindTask(QStringLiteral("1")));
}

TEST_F(DownListDatasTest, WithoutADownloadedListACompletedTaskIsDeleted)
{
    // The fixture's full set has to let go of the file before the pair without a downloaded list
    // opens it.
    Lists.reset();
    Lists = std::make_unique<TLists>(QStringLiteral("tasklist.dat"), false);
    TDownSongTask *task = AddNew(QStringLiteral("1"));
    AddNew(QStringLiteral("2"));
    Complete(task);  // dropped inside its own report: freed later on the UI thread
    // The row is gone at once, though the object itself is freed only when the events run below.
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"2"}));
    SpinFor(20);
    Lists.reset();
    // Reopened with all three lists, so that a task left in the store as completed would be seen.
    // The zero sum below shows it was deleted and not merely hidden.
    Lists = std::make_unique<TLists>();
    EXPECT_EQ(SortedNumbers(*Lists->Downloading), QStringList({"2"}));
    EXPECT_EQ(Lists->Downloaded->Count() + Lists->Recycled->Count(), 0);
}

TEST_F(DownListDatasTest, WhatCannotBeImportedChangesNothing)
{
    AddNew(QStringLiteral("1"));
    const QString before = Describe(*Lists);
    const QString notXml = WriteFile(QStringLiteral("import/bad.cf"), "not a task file");
    // A proper task file whose SongFile is left at its defaults, so the import has to fail on the
    // missing song and not on the file format.
    TTaskFileData noSong;
    noSong.TaskName = QStringLiteral("X");
    noSong.TaskNumber = QStringLiteral("9");
    noSong.TargetDir = QStringLiteral("/x/");
    noSong.DownDataFile = QStringLiteral("X.td");
    const QString noSongFile = Root() + QStringLiteral("/import/nosong.cf");
    ASSERT_TRUE(WriteTaskFile(noSongFile, noSong));
    for (const QString &file : QStringList{notXml, noSongFile, Root() + QStringLiteral("/import/missing.cf")})
        EXPECT_EQ(Lists->Downloading->Import(file), nullptr) << file.toStdString();
    // Checks the lists in memory; the restart after it checks that no row of a failed import
    // reached the store.
    EXPECT_EQ(Describe(*Lists), before);
    ExpectSameAfterRestart("failed imports");
}

TEST_F(DownListDatasTest, ClearingAFailingStoreKeepsTheBin)
{
    TDownSongTask *task = AddNew(QStringLiteral("1"));
    Lists->Downloading->Recycle(task);
    ASSERT_EQ(Lists->Recycled->Count(), 1);
    int cleared = 0;
    // Must stay silent, as a failed clear is not a clear.
    Lists->Recycled->AfterTaskClear.Set([&](TDownSongTaskList *) { ++cleared; });
    // The store's file turns into something SQLite cannot open.
    const QString file = ProgramDir() + QStringLiteral("/tasklist.dat");
    // SQLite's side files for write-ahead logging. They may not exist, so the results are not
    // checked, unlike the removal of the main file.
    QFile::remove(file + QStringLiteral("-wal"));
    QFile::remove(file + QStringLiteral("-shm"));
    ASSERT_TRUE(QFile::remove(file));
    // A folder under the store's name makes every attempt to open it as a database fail.
    ASSERT_TRUE(QDir().mkpath(file));
    // Both ways of clearing report 0 tasks and leave the bin as it was: the list in memory may be
    // emptied only when the store has been.
    EXPECT_EQ(Lists->Recycled->ClearTasks(), 0);
    EXPECT_EQ(Lists->Recycled->ClearWithFile(), 0);
    EXPECT_EQ(Lists->Recycled->Count(), 1);
    EXPECT_EQ(cleared, 0);
    // The handler refers to a local variable, while the lists live on until TearDown, so it is
    // taken off before the test body ends.
    Lists->Recycled->AfterTaskClear.Clear();
}

// ------------------------------------------------------------------ queries

namespace {

QStringList PageNumbers(const std::optional<TTaskPageView> &Page)
{
    QStringList numbers;
    if (!Page)
        return {QStringLiteral("no page")};
    for (const TTaskItemView &item : Page->Items)
        numbers.append(item.TaskNumber);
    return numbers;
}

// "size,count,number" of a page.
QString PageInfo(const std::optional<TTaskPageView> &Page)
{
    if (!Page)
        return QStringLiteral("no page");
    return QStringLiteral("%1,%2,%3").arg(Page->PageSize).arg(Page->PageCount).arg(Page->PageNo);
}

TTaskSortSettings SortBy(TTaskSortField Field, int Asc, bool DowningOnTop = true)
{
    TTaskSortSettings sort;
    sort.ByField = Field;
    sort.Asc = Asc;
    sort.DowningOnTop = DowningOnTop;
    return sort;
}

} // namespace

TEST_F(DownListDatasTest, GetDataPagesFiltersAndSorts)
{
    // Names become "<song>_Singer_国语[标清]"-like task names.
    const char *const songs[] = {"Moon", "apple", "Moonlight", "Zebra", "moonriver"};
    for (int i = 0; i < 5; ++i)
        AddNew(QString::number(i + 1), QString::fromUtf8(songs[i]));
    TDownloadingDataList &list = *Lists->Downloading;

    const struct
    {
        const char *Filter;
        int PageSize;
        int PageNo;
        const char *Numbers;
        const char *Page;
    } cases[] = {
        {"", 0, 1, "1,2,3,4,5", "100,1,1"},
        {"", 2, -3, "1,2", "2,3,1"},
        {"", 2, 3, "5", "2,3,3"},
        {"   ", 2, 1, "1,2", "2,3,1"},  // blanks: no filter
        {"Moon", 10, 1, "1,3", "10,1,1"},  // letter case counts
        {" \tMoon ", 10, 1, "1,3", "10,1,1"},  // trimmed
        {"moon", 10, 1, "5", "10,1,1"},
        {"Moon", 1, 2, "3", "1,2,2"},
        {"nothing", 10, 1, "", "10,0,1"},
        {"国语", 10, 1, "1,2,3,4,5", "10,1,1"},
        {"Singer", 10, 2, "", "10,1,2"},
    };
    for (const auto &c : cases) {
        const auto page = list.GetData(QString::fromUtf8(c.Filter), std::nullopt, c.PageSize, c.PageNo);
        EXPECT_EQ(PageNumbers(page).join(u','), QString::fromLatin1(c.Numbers)) << c.Filter << c.PageNo;
        EXPECT_EQ(PageInfo(page), QString::fromLatin1(c.Page)) << c.Filter << c.PageNo;
    }

    // A sort sorts the list for good; no sort leaves the order.
    EXPECT_EQ(PageNumbers(list.GetData(QString(), SortBy(sfSongName, 1), 10, 1)).join(u','), QStringLiteral("4,5,3,1,2"));
    EXPECT_EQ(PageNumbers(list.GetData(QString(), std::nullopt, 10, 1)).join(u','), QStringLiteral("4,5,3,1,2"));
    EXPECT_EQ(Numbers(list).join(u','), QStringLiteral("4,5,3,1,2"));
    EXPECT_EQ(PageNumbers(list.GetData(QStringLiteral("Moon"), std::nullopt, 10, 1)).join(u','), QStringLiteral("3,1"));
    // Running tasks first: none runs here, so by song name ascending.
    EXPECT_EQ(PageNumbers(list.GetData(QString(), SortBy(sfSongName, 0, true), 2, 2)).join(u','), QStringLiteral("3,5"));
    // The default sort is the order number ascending.
    EXPECT_EQ(PageNumbers(list.GetData(QString(), TTaskSortSettings{}, 10, 1)).join(u','), QStringLiteral("1,2,3,4,5"));

    // The items carry the live task's values.
    const auto page = list.GetData(QStringLiteral("Zebra"), std::nullopt, 10, 1);
    ASSERT_TRUE(page && page->Items.size() == 1);
    const TTaskItemView &zebra = page->Items.first();
    const TDownSongTask *task = list.FindTask(QStringLiteral("4"));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(zebra.TaskName, task->TaskName());
    EXPECT_EQ(zebra.SongName, QStringLiteral("Zebra"));
    EXPECT_EQ(zebra.State, int(task->State()));
    EXPECT_EQ(zebra.ProgressText, task->ProgressText());
}

// The filter searches a copy of the names the list keeps: what changes the
// list or a name between two pages must show in the next one.
TEST_F(DownListDatasTest, AFilteredPageFollowsEveryChangeOfTheList)
{
    TDownloadingDataList &list = *Lists->Downloading;
    AddNew(QStringLiteral("1"), QStringLiteral("Moon"));
    AddNew(QStringLiteral("2"), QStringLiteral("apple"));
    AddNew(QStringLiteral("3"), QStringLiteral("Moonlight"));
    const auto task = [&list](const char *Number) { return list.FindTask(QString::fromLatin1(Number)); };
    // Listed without a name: it takes its number as its name without a report.
    auto *unnamed = new TDownSongTask();
    const struct
    {
        const char *Step;
        std::function<void()> Change;
        const char *Filter;
        const char *Numbers;
    } steps[] = {
        {"as added", [] {}, "Moon", "1,3"},
        {"the same again", [] {}, "Moon", "1,3"},
        {"another filter", [] {}, "apple", "2"},
        {"renamed into the filter", [&] { task("2")->SetTaskName(QStringLiteral("Moonwalk")); }, "Moon", "1,2,3"},
        {"renamed out of it", [&] { task("1")->SetTaskName(QStringLiteral("Sun")); }, "Moon", "2,3"},
        {"added", [&] { AddNew(QStringLiteral("4"), QStringLiteral("Moonriver")); }, "Moon", "2,3,4"},
        {"deleted", [&] { list.Delete(task("3")); }, "Moon", "2,4"},
        {"sorted", [&] { list.Sort(sfSongName, 1, true); }, "Moon", "4,2"},
        {"recycled", [&] { list.Recycle(task("2")); }, "Moon", "4"},
        // "Mo" ends one name and "on" begins the next.
        {"no match across two names",
         [&] {
             task("1")->SetTaskName(QStringLiteral("Mo"));
             task("4")->SetTaskName(QStringLiteral("on"));
         },
         "Moon", ""},
        {"a whole name", [] {}, "on", "4"},
        {"unnamed listed", [&] { list.Add(unnamed); }, "Moon", ""},
        {"unnamed takes its number", [&] { unnamed->SetTaskNumber(QStringLiteral("Moon5")); }, "Moon", "Moon5"},
    };
    for (const auto &step : steps) {
        step.Change();
        const auto page = list.GetData(QString::fromUtf8(step.Filter), std::nullopt, 100, 1);
        EXPECT_EQ(PageNumbers(page).join(u','), QString::fromLatin1(step.Numbers)) << step.Step;
    }
}

// ------------------------------------------------------- loading behind

namespace {

// Holds a background load back until released; released at the latest when
// it goes, so a failed check cannot leave a loader waiting for ever.
class TLoadGate
{
public:
    TLoadGate() : FFuture(FRelease.get_future().share()) {}
    ~TLoadGate() { Release(); }
    std::function<void()> Hook() const
    {
        std::shared_future<void> future = FFuture;
        return [future] { future.wait(); };
    }
    void Release()
    {
        if (!FReleased.exchange(true))
            FRelease.set_value();
    }

private:
    std::promise<void> FRelease;
    std::shared_future<void> FFuture;
    std::atomic<bool> FReleased{false};
};

} // namespace

TEST_F(DownListDatasTest, WhatIsAskedWhileTheListsLoadIsCarriedOut)
{
    // A store with a long downloaded list, some unfinished tasks, a few of
    // them in the bin. Song names sort the opposite way to the load order
    // (newest first), so a sort that is lost shows.
    const int downloaded = 120;
    const int unfinished = 12;
    for (int i = 0; i < downloaded + unfinished; ++i)
        AddNew(QString::asprintf("T%03d", i), QString::asprintf("S%03d", i));
    for (int i = 0; i < downloaded; ++i)
        Complete(Lists->Downloading->FindTask(QString::asprintf("T%03d", i)));
    for (int i = downloaded; i < downloaded + 4; ++i)
        Lists->Downloading->Recycle(Lists->Downloading->FindTask(QString::asprintf("T%03d", i)));
    ASSERT_EQ(Lists->Downloaded->Count(), downloaded);
    Lists.reset();

    // Downloaded and recycled loaded behind, each held after it has read
    // the store. The gates are released before the lists go.
    std::unique_ptr<TLists> behind;
    TLoadGate downloadedGate;
    TLoadGate recycledGate;
    behind = std::make_unique<TLists>(QStringLiteral("tasklist.dat"), true,
                                      TLists::THooks{downloadedGate.Hook(), recycledGate.Hook()});
    TLists &lists = *behind;

    // The loading state: counts from the store, a page that says so.
    EXPECT_TRUE(lists.Downloaded->Loading());
    EXPECT_EQ(lists.Downloaded->ListCount(), downloaded);
    EXPECT_EQ(lists.Recycled->ListCount(), 4);
    const auto loadingPage = lists.Downloaded->GetData(QString(), SortBy(sfSongName, 0), 50, 2);
    ASSERT_TRUE(loadingPage);
    EXPECT_TRUE(loadingPage->Loading);
    EXPECT_TRUE(loadingPage->Items.isEmpty());
    EXPECT_EQ(loadingPage->PageNo, 2);
    EXPECT_EQ(lists.Downloading->ListCount(), unfinished - 4);

    // A download that finishes meanwhile moves in at once.
    TDownSongTask *late = lists.Downloading->FindTask(QString::asprintf("T%03d", downloaded + unfinished - 1));
    ASSERT_NE(late, nullptr);
    Complete(late);
    EXPECT_EQ(lists.Downloading->IndexOf(late), -1);
    EXPECT_GE(lists.Downloaded->IndexOf(late), 0);
    EXPECT_EQ(lists.Downloaded->ListCount(), downloaded + 1);

    // A delete and a restore wait for their list; they run on threads of
    // their own, as the page's calls would wait on the UI thread.
    std::thread deleter([&] { lists.Downloaded->Delete(lists.Downloaded->FindTask(QStringLiteral("T005"))); });
    std::thread restorer([&] {
        lists.Recycled->Restore(lists.Recycled->FindTask(QString::asprintf("T%03d", downloaded + 1)));
    });
    recycledGate.Release();
    downloadedGate.Release();
    deleter.join();
    restorer.join();
    lists.Downloaded->WaitLoaded();
    lists.Recycled->WaitLoaded();
    EXPECT_FALSE(lists.Downloaded->Loading());

    QStringList expected;
    for (int i = 0; i < downloaded; ++i) {
        if (i != 5)
            expected.append(QString::asprintf("T%03d", i));
    }
    expected.append(QString::asprintf("T%03d", downloaded + unfinished - 1));
    // Sorted by song name ascending, the late task among them, each once.
    const auto sorted = lists.Downloaded->GetData(QString(), std::nullopt, 1000, 1);
    ASSERT_TRUE(sorted);
    EXPECT_FALSE(sorted->Loading);
    EXPECT_EQ(PageNumbers(sorted), expected);
    EXPECT_EQ(lists.Downloaded->ListCount(), expected.size());
    EXPECT_EQ(lists.Recycled->ListCount(), 3);
    EXPECT_NE(lists.Downloading->FindTask(QString::asprintf("T%03d", downloaded + 1)), nullptr);

    // And the store says the same after a restart.
    behind.reset();
    TLists restarted;
    QStringList stored = Numbers(*restarted.Downloaded);
    stored.sort();
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(restarted.Recycled->Count(), 3);
    EXPECT_EQ(restarted.Downloading->Count(), unfinished - 4 - 1 + 1);
}
