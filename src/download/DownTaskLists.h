#pragma once
// The in-memory list of song tasks (TDownSongTaskList) that the downloading,
// downloaded and recycled lists derive from.
//
// The speed limit. The list's total limit is one budget that every transfer
// of its tasks draws from (TSpeedBudget): together they never exceed it, a
// lone transfer gets all of it, and what one transfer cannot use (a slow
// server, the song's own limit) goes to the others, whenever workers start or
// end. (Sharing the total out as fixed per-task limits, re-computed only when
// the page changed the list, left a lone task a third of the grant and let
// new tasks run on top of the shares of the others.)
//
// Ownership. The list owns its tasks: Delete and Clear free them, Remove only
// takes one out (its new owner takes it over). Destroying the list frees its
// tasks.
//
// Change handler. Every task that enters the list through Add reports its
// changes to the list's OnTaskChanged (or to nothing when that is not set).
// The task's OnDownTaskChanged is pointed at the list once, on Add; which list
// the report reaches is looked up when the task reports. So a handler that
// moves its task to another list (Remove here, Add there) works from inside
// the task's own report. Never set a listed task's OnDownTaskChanged directly.
//
// Threads. The list is changed on the UI thread and on batch threads, walked
// by timers and the page's queries, and its tasks report on
// worker threads. Every change and every walk of the list's own operations
// holds the list's lock; events and the freeing of tasks happen after the
// lock is released, on the thread that made the change, so a handler may call
// back into the list. Code outside that walks the list by index holds a
// TLocker for the walk; while holding it, it must not add or free tasks (Add,
// Delete, Clear) nor wait for a worker or for another thread that may need
// the list. A handler that drops its own task (Delete inside the task's
// report) is allowed: that task is freed later on the UI thread.
#include "DownSongTasks.h"
#include "Event.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The sort keys of the page's sort request; the ordinals cross the page.
enum TTaskSortField : int {
    sfOrderNumber,  // OrderNumber
    sfFileSize,     // SongFileInfo.FileSize
    sQuality,       // SongFileInfo.Quality
    sfSongName,     // SongFileInfo.SongInfo.SongName
    sfSingerName,   // SongFileInfo.SongInfo.SingerName
    sLanguageName,  // SongFileInfo.SongInfo.LanguageName
    sProgress,      // Progress
    sEndTime,       // EndTime
};

// A sort request of the page: the arguments of TDownSongTaskList::Sort.
struct TTaskSortSettings
{
    TTaskSortField ByField = sfOrderNumber;
    int Asc = 0;                // 0 ascending, 1 descending
    bool DowningOnTop = true;   // running tasks first

    bool operator==(const TTaskSortSettings &) const = default;
};

// What the page is shown of one task, each value read once from the live
// task (TaskItemView).
struct TTaskItemView
{
    QString TaskNumber;
    QString TaskName;
    QString SongNumber;
    QString SongName;
    QString SingerName;
    QString LanguageName;
    qint64 Quality = 0;
    double Progress = 0;
    QString ProgressText;
    qint64 FileSize = 0;
    qint64 WorkSize = 0;
    QString SpeedText;
    QString OddTime;
    int State = 0;
    QString EndTime;
    QString ErrorText;
    int ErrorClass = 0;  // TFailureClass
    QString ErrorHint;   // the operator's line: what failed and what to do
    QString FileSha256;  // of the finished file; "" before it is known
    // When the automatic retry of a failed task is due, milliseconds since
    // 1970 UTC; 0 when none is planned. The page counts down to it.
    qint64 RetryDue = 0;

    bool operator==(const TTaskItemView &) const = default;
};

// One page of a list: its items, the page size, the number of pages of the
// whole selection and the page number asked for (also one beyond the last).
struct TTaskPageView
{
    QList<TTaskItemView> Items;
    qint64 PageSize = 100;
    qint64 PageCount = 0;
    qint64 PageNo = 1;
    // The list is still loading: no items yet, ask again later.
    bool Loading = false;

    bool operator==(const TTaskPageView &) const = default;
};

// The view of a live task; throws what reading the task throws.
TTaskItemView TaskItemView(const TDownSongTask &Task);
// The views of tasks in order; a task whose view cannot be read is left out.
QList<TTaskItemView> TaskItemViews(const QList<TDownSongTask *> &Tasks);
// The page PageNo of PageSize items of Tasks: the items at
// PageSize*(PageNo-1) .. PageSize*PageNo-1 as far as Tasks reach. A PageSize
// below 1 pages by 100 and a PageNo below 1 is page 1. A task whose view
// cannot be read is left out of the page.
TTaskPageView TaskPageView(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo);

class TDownSongTaskList;
class TSpeedBudget;

using TDownTaskListAddEvent = TEvent<TDownSongTaskList *, const QList<TDownSongTask *> &>;
using TDownTaskListDeleteEvent = TEvent<TDownSongTaskList *, const QString &>;
using TDownTaskListClearEvent = TEvent<TDownSongTaskList *>;
// A song task's change: the task and the comma-separated names of what changed.
using TDownSongTaskChangeEvent = TEvent<TDownSongTask *, const QString &>;

class TDownSongTaskList
{
public:
    TDownSongTaskList();
    // Frees the tasks (firing AfterTaskClear).
    virtual ~TDownSongTaskList();
    TDownSongTaskList(const TDownSongTaskList &) = delete;
    TDownSongTaskList &operator=(const TDownSongTaskList &) = delete;

    // Holds the list back from AfterTaskAdd and AfterTaskDelete (unless forced)
    // during a batch; EndUpdate fires nothing.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const;

    // Appends the task, points its change reports at this list and lets it
    // draw from the list's speed budget; fires
    // AfterTaskAdd with just this task when ForceUpdate or not Updating.
    // Answers the task's index.
    int Add(TDownSongTask *ADownTask, bool ForceUpdate = false);
    // Appends tasks read from the store: reports pointed at this list, the
    // list's budget, no event.
    void AppendTasks(const QList<TDownSongTask *> &Tasks);
    // Frees the task at Index and takes it out; fires AfterTaskDelete with its
    // number when ForceUpdate or not Updating. An Index out of range does nothing.
    void Delete(int Index, bool ForceUpdate = false);
    // Takes the task out without freeing it; fires AfterTaskDelete with its
    // number when not Updating. Answers its former index, -1 when absent.
    int Remove(TDownSongTask *Item);
    // Frees every task (a failure freeing one is ignored), empties the list and
    // fires AfterTaskClear, also while Updating.
    virtual void Clear();

    // Sorts in place by a TTaskSortField (others leave the list as it is):
    // running tasks first when DowningOnTop, then by the key, descending when
    // Asc is 1, ascending otherwise. Texts compare without letter case by the
    // user's locale. Tasks that compare equal may end up in any order.
    void Sort(int ByField, int Asc, bool DowningOnTop);

    // The first task whose TaskNumber equals the text exactly, or null.
    TDownSongTask *FindTask(const QString &TaskNumber) const;
    // The numbers of all tasks in list order, joined by ",".
    QString AllTaskNumbers() const;
    // Tasks with a worker.
    int DownThreadCount() const;
    // Tasks waiting for a worker slot (Booked).
    int BookedCount() const;
    // Sum of the running workers' speeds over the last second, bytes per second.
    double TotalActualSpeed() const;

    // The speed limit shared by all tasks, bytes per second (0: none).
    // Writing a negative or the present value is ignored; any other takes
    // effect on the running transfers at once.
    double TotalRatedSpeed() const;
    void SetTotalRatedSpeed(double Value);
    // Most workers that may run at once (its owner keeps it between 1 and 5).
    int DownThreadCountMax() const;
    void SetDownThreadCountMax(int Value);
    // Hands TotalRatedSpeed to the budget the transfers draw from (cheap; the
    // budget follows workers starting and ending by itself).
    void ReallotRatedSpeed();
    // The budget the list's transfers draw from.
    std::shared_ptr<TSpeedBudget> SpeedBudget() const { return FSpeedBudget; }

    int Count() const;
    // The task at Index, null out of range. Hold a TLocker across an index walk.
    TDownSongTask *Items(int Index) const;
    int IndexOf(const TDownSongTask *Task) const;
    // The tasks in list order. The pointers stay valid only while a TLocker
    // is held (another thread may free a task as soon as it is released).
    QList<TDownSongTask *> Tasks() const;
    // The tasks whose TaskName holds Filter (letter case counts; an empty
    // Filter is held by every name), in list order; as for Tasks, hold a
    // TLocker while using them. The names are searched in a copy the list
    // keeps of them, made anew after any task entered, left or moved or was
    // renamed (a page typing its filter searches the same names again and
    // again; reading each live task's name cost a third of a microsecond a
    // task, most of it cache misses).
    QList<TDownSongTask *> TasksNamed(const QString &Filter) const;

    // Holds the list for a walk: no task enters, leaves or is freed meanwhile.
    class TLocker
    {
    public:
        // Waits for a background load first: a walk sees the whole list.
        explicit TLocker(const TDownSongTaskList &List) : FList(List)
        {
            FList.WaitLoaded();
            FList.FLock.lock();
        }
        ~TLocker() { FList.FLock.unlock(); }
        TLocker(const TLocker &) = delete;
        TLocker &operator=(const TLocker &) = delete;

    private:
        const TDownSongTaskList &FList;
    };

    // Loading in the background. Between BeginLoading and FinishLoading the
    // list takes tasks in (Add, Remove, Count and IndexOf answer at once), but
    // whatever needs the whole list waits for the load: a walk (TLocker,
    // Tasks), FindTask, AllTaskNumbers, Sort, Delete by index and Clear.
    // FinishLoading puts Loaded before the tasks added meanwhile, leaves out
    // each loaded task whose TaskNumber is listed already (answered, for the
    // caller to free), sorts the whole list by Sort when given (a sort asked
    // during the load), ends the loading and wakes the waiters. Whoever
    // begins a load must finish it, on any thread, without holding the list.
    void BeginLoading();
    QList<TDownSongTask *> FinishLoading(const QList<TDownSongTask *> &Loaded,
                                         const std::optional<TTaskSortSettings> &Sort = std::nullopt);
    bool Loading() const;
    void WaitLoaded() const;
    // Count and Loading seen at one moment: read one after the other, a load
    // that ends in between shows its tasks counted and the load still on.
    struct TCountAndLoading
    {
        int Count = 0;
        bool Loading = false;
    };
    TCountAndLoading CountAndLoading() const;

    TDownTaskListAddEvent AfterTaskAdd;
    TDownTaskListDeleteEvent AfterTaskDelete;
    TDownTaskListClearEvent AfterTaskClear;

protected:
    // The handler the list's tasks report their changes to; may be changed at
    // any time and takes effect with the next report.
    TDownSongTaskChangeEvent::Handler OnTaskChanged() const;
    void SetOnTaskChanged(TDownSongTaskChangeEvent::Handler Handler);

private:
    // Where every listed task's OnDownTaskChanged points: forwards the report
    // to the handler of the list that holds the task now. Runs on the
    // reporting thread.
    static void RouteTaskChanged(TDownloadTask *Task, const QString &Fields);
    // Which list holds a task (under GOwnersLock): SetOwner makes Owner the
    // task's; DropOwner forgets it when it is still Owner.
    static void SetOwner(TDownSongTask *Task, TDownSongTaskList *Owner);
    static void DropOwner(TDownSongTask *Task, const TDownSongTaskList *Owner);
    // Sort without waiting for a load (the load itself sorts through it).
    void SortTasks(int ByField, int Asc, bool DowningOnTop);

    // Marks the names copied for TasksNamed out of date (any thread).
    void NamesChanged() { FNamesVersion.fetch_add(1, std::memory_order_acq_rel); }

    mutable std::recursive_mutex FLock;
    // TasksNamed's copy of the names (under FLock) and the version it is of.
    struct TNameIndex;
    mutable std::unique_ptr<TNameIndex> FNames;
    std::atomic<quint64> FNamesVersion{1};
    mutable std::mutex FLoadLock;
    mutable std::condition_variable FLoadDone;
    bool FLoading = false;
    // The order the list is known to be in (see Sort); reset by every entry.
    std::optional<TTaskSortSettings> FSortedAs;
    QList<TDownSongTask *> FTasks;
    std::atomic<bool> FUpdating{false};
    std::atomic<int> FDownThreadCountMax{0};
    mutable std::mutex FSpeedLock;
    double FTotalRatedSpeed = 0;
    const std::shared_ptr<TSpeedBudget> FSpeedBudget;

    mutable std::mutex FHandlerLock;
    TDownSongTaskChangeEvent::Handler FOnTaskChanged;
};
