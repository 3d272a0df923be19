#pragma once
// The three lists the user sees, each a task list tied to the task store
// (tasklist.dat): the tasks still downloading (TDownloadingDataList), the
// downloaded ones (TDownloadedDataList) and the recycle bin
// (TRecycledDataList). A list loads its tasks from its own store, writes
// their changes back, moves tasks to the other lists and answers the page's
// paged, filtered and sorted queries (GetData).
//
// Wiring. Whoever creates the three lists (the download data module) points
// them at each other: the downloading list at the downloaded and the recycled
// one, the downloaded list at the downloading and the recycled one, the
// recycled list at both others. A list that is not set is skipped: a task
// that would move there is deleted (a completed task without a downloaded
// list loses its rows too; for Recycle, Renew and Restore the task is only
// freed). A list that is destroyed unwires itself from the others first, in
// any order, and stops the batch work of the downloading list.
//
// Ownership. Each list owns its store and its tasks; a task that moves
// changes owner. Only the downloading list listens to its tasks
// (DownloadingTaskChanged); tasks in the other two report into nothing.
//
// Threads. The lists are changed on the UI thread (the page's operations, the
// workers' end handlers), on the batch threads (which add to the downloading
// list) and from inside the downloading tasks' reports on the worker threads
// (which store progress). The base list holds its lock around every change
// and walk; the wiring and StayCompleted may be read from any thread; the
// store serialises its writes. Queries (GetData) may run on any thread.
//
// Failures: every operation catches its errors and goes on; the list and the
// store may then disagree until the next start.
#include "DownTaskDatas.h"
#include "DownTaskLists.h"
#include "Event.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class TDownloadedDataList;
class TDownloadingDataList;
class TRecycledDataList;

// Fired with 1 when the page asked for work that needs a signed-in user and
// none is signed in.
using TOnValidateTaskEvent = TEvent<int>;
// Fired when songs were not added because the service refuses them to the
// user's membership level: their numbers, comma-separated, and the
// operator's line (RefusedSongsLine). From the adding thread.
using TOnRefuseTasksEvent = TEvent<QString, QString>;

class TDownSongTaskDataList : public TDownSongTaskList
{
public:
    // Creates the list's own store on DataFile (resolved against the program
    // folder) for the rows of ListType. Loads nothing yet.
    TDownSongTaskDataList(const QString &DataFile, TDownTaskType ListType);
    // Frees the store, then the tasks (firing AfterTaskClear).
    ~TDownSongTaskDataList() override;

    // Replaces the tasks in memory with the store's tasks of this list's type,
    // in load order.
    void Load();
    // Loads the store's tasks on a thread of the list's own, so the window
    // need not wait for them. The stored count is read here first (one COUNT
    // query); until the load is in, ListCount answers it plus the tasks added
    // meanwhile, GetData answers a page that says Loading, and what needs the
    // whole list waits (see TDownSongTaskList::BeginLoading): nothing asked
    // meanwhile is lost. A sort asked through GetData meanwhile is carried out
    // when the load is in. Call once, on an empty list.
    void LoadInBackground();
    // What the page is told the list holds, during a load too.
    int ListCount() const;
    // Runs on the loading thread after the store was read, before the tasks
    // join the list; tests hold the load back with it.
    void SetLoadHook(std::function<void()> Hook) { FLoadHook = std::move(Hook); }

    using TDownSongTaskList::Delete;
    // Removes the task's rows from the store and frees the task
    // (AfterTaskDelete unless updating). Nothing for null or a task that is
    // not in this list.
    virtual void Delete(TDownSongTask *ATask);
    // The same, and deletes the task's files (task file, and the finished file
    // of a completed task or the data file of an unfinished one).
    void DeleteWithFile(TDownSongTask *ATask);

    // One page of the list, its values copied while the list is held. While
    // a background load runs: an empty page with Loading set.
    // PageSize below 1 pages by 100, PageNo below 1 is 1. Filter, trimmed,
    // keeps the tasks whose TaskName holds it (letter case counts); an empty
    // one keeps all. A Sort given (the page's sort request) sorts the list
    // itself, for good. ErrorsOnly keeps only the failed tasks (state
    // dksError). Never throws; an error while filtering gives no page.
    std::optional<TTaskPageView> GetData(const QString &Filter, const std::optional<TTaskSortSettings> &Sort,
                                         int PageSize, int PageNo, bool ErrorsOnly = false);
    // How many tasks of the list have failed (state dksError).
    int ErrorCount() const;

    TDownTaskData *Data() const { return FData.get(); }
    TDownTaskType TaskType() const { return FTaskType; }

    TOnValidateTaskEvent OnValidate;
    TOnRefuseTasksEvent OnRefuse;

protected:
    // Store and list in one step, the store's part chosen by WithFile.
    void DeleteTask(TDownSongTask *ATask, bool WithFile);

private:
    std::unique_ptr<TDownTaskData> FData;
    TDownTaskType FTaskType;
    std::thread FLoader;
    std::function<void()> FLoadHook;
    std::atomic<int> FStoredCount{0};
    std::mutex FPendingLock;
    std::optional<TTaskSortSettings> FPendingSort;
};

// A list whose tasks may go to the recycle bin (downloading and downloaded).
class TDownloadDataList : public TDownSongTaskDataList
{
public:
    using TDownSongTaskDataList::TDownSongTaskDataList;

    // Marks the task recycled in memory and in the store and moves it to the
    // recycle bin (AfterTaskAdd there). Does not stop a running worker: the
    // callers unbook and pause the task first. The result means nothing.
    int Recycle(TDownSongTask *ATask);

    TRecycledDataList *RecycledDataList() const { return FRecycledDataList; }
    void SetRecycledDataList(TRecycledDataList *Value) { FRecycledDataList = Value; }

private:
    std::atomic<TRecycledDataList *> FRecycledDataList{nullptr};
};

class TDownloadingDataList : public TDownloadDataList
{
public:
    // Rows with Completed=0 and Recycled=0; DownloadingTaskChanged listens to
    // every task in the list.
    explicit TDownloadingDataList(const QString &DataFile);
    // Stops the batch work still running on the list (it ends after the file
    // it is at) and waits for it and for change reports still being handled;
    // unwires the lists that point at it; then frees the store and the tasks.
    ~TDownloadingDataList() override;

    // Stores a new task (a new row with the next order number, its task file)
    // and adds it (AfterTaskAdd unless updating). Answers 0.
    int AddNew(TDownSongTask *ATask);
    // Attaches the task file and adds its task (AddNew). Null for a file that
    // cannot be read or lacks what a task needs; nothing changes then.
    // BeforeAdd, when given, finishes the task while no other thread can see
    // it yet (the batch import sets its folder, user and service there).
    TDownSongTask *Import(const QString &TaskFile,
                          const std::function<void(TDownSongTask *)> &BeforeAdd = {});

    TDownloadedDataList *DownloadedDataList() const { return FDownloadedDataList; }
    void SetDownloadedDataList(TDownloadedDataList *Value) { FDownloadedDataList = Value; }
    // Completed tasks stay in this list instead of moving to the downloaded one.
    bool StayCompleted() const { return FStayCompleted; }
    void SetStayCompleted(bool Value) { FStayCompleted = Value; }

    // Every change of a task in the list, on the thread that made it (often a
    // worker), before the list stores it. What the handler throws is ignored.
    // The handler must not wait for the UI thread.
    TDownSongTaskChangeEvent OnTaskUpdated;

    // The change handler of every task in the list; runs on the reporting
    // thread. Renames, stores progress and flags, and moves a completed task
    // to the downloaded list (see the .cpp).
    void DownloadingTaskChanged(TDownSongTask *DownTask, const QString &ChangedFields);

    // Batch work on the list (see DownListBatchDatas.h) holds a TBatchUse for
    // its length; the list waits for it before it goes, and asks it to stop.
    class TBatchUse
    {
    public:
        explicit TBatchUse(TDownloadingDataList *List);
        ~TBatchUse();
        TBatchUse(const TBatchUse &) = delete;
        TBatchUse &operator=(const TBatchUse &) = delete;
        // False when the list is going: the work must not touch it (any more).
        bool Granted() const { return FGranted; }

    private:
        TDownloadingDataList *FList;
        bool FGranted = false;
    };
    // Batch work was stopped (the list or a list it is wired to is going):
    // the work still running stops at the next file.
    bool Closing() const { return FClosing; }
    // Stops batch work on the list for good and waits for what still runs.
    void StopBatchWork();
    // A wired list that is going: batch work stops, the list forgets Partner
    // and waits until no change report still uses it. Called by the partner's
    // destructor, on the UI thread.
    void Unwire(const TDownSongTaskDataList *Partner);

private:
    struct TReportGate;

    std::atomic<TDownloadedDataList *> FDownloadedDataList{nullptr};
    std::atomic<bool> FStayCompleted{false};

    // Counts the change reports being handled; closed when the list goes.
    std::shared_ptr<TReportGate> FReports;
    std::atomic<bool> FClosing{false};
    std::mutex FBatchLock;
    std::condition_variable FBatchDone;
    int FBatchRunning = 0;
};

class TDownloadedDataList : public TDownloadDataList
{
public:
    // Rows with Completed=1 and Recycled=0.
    explicit TDownloadedDataList(const QString &DataFile);
    // Unwires itself from the lists that point at it (see Unwire).
    ~TDownloadedDataList() override;

    // Moves the task back to the downloading list with its progress, times
    // and flags reset (row updated, task file written anew). The result
    // means nothing.
    int ReNew(TDownSongTask *ATask);

    TDownloadingDataList *DownloadingDataList() const { return FDownloadingDataList; }
    void SetDownloadingDataList(TDownloadingDataList *Value) { FDownloadingDataList = Value; }

private:
    std::atomic<TDownloadingDataList *> FDownloadingDataList{nullptr};
};

class TRecycledDataList : public TDownSongTaskDataList
{
public:
    // Rows with Recycled=1.
    explicit TRecycledDataList(const QString &DataFile);
    // Unwires itself from the lists that point at it (see Unwire).
    ~TRecycledDataList() override;

    // Takes the task out of the bin: an unfinished task goes to the
    // downloading list, a completed one to the downloaded list. The result
    // means nothing.
    int Restore(TDownSongTask *ATask);
    // Empties the bin in the store and in memory (AfterTaskClear); ClearWith
    // File also deletes the tasks' files, ClearTasks the partial downloads
    // (data file and task file) of the unfinished ones, which nothing could
    // resume any more; a finished song stays. A file another list's task names
    // stays. (A single task deleted from the bin keeps its task file: it can
    // be imported again.)
    // When the store fails the list keeps its tasks and every file. Answer 0.
    // (The inherited Clear() only empties the memory: the store's Load relies
    // on that.)
    int ClearTasks();
    int ClearWithFile();

    TDownloadingDataList *DownloadingDataList() const { return FDownloadingDataList; }
    void SetDownloadingDataList(TDownloadingDataList *Value) { FDownloadingDataList = Value; }
    TDownloadedDataList *DownloadedDataList() const { return FDownloadedDataList; }
    void SetDownloadedDataList(TDownloadedDataList *Value) { FDownloadedDataList = Value; }

private:
    int ClearBin(bool WithFile);
    // The data and task files of the unfinished tasks among Tasks that no task
    // of the downloading or downloaded list names.
    QStringList PartialFiles(const QList<TDownSongTask *> &Tasks) const;

    std::atomic<TDownloadingDataList *> FDownloadingDataList{nullptr};
    std::atomic<TDownloadedDataList *> FDownloadedDataList{nullptr};
};

// Whether two comma-separated lists of names share a name, compared without
// letter case.
bool FieldsOverlap(const QString &Fields, const QString &Names);
