#include "DownListDatas.h"

#include "DownSongTasks.h"
#include "MainThread.h"

#include <QFile>
#include <QSet>
#include <QStringList>

// Trimming glibc's heap only where glibc's allocator is the one in use: under
// a sanitizer its own allocator serves malloc, and glibc's trim then sets up
// arenas that its thread-exit cleanup finds inconsistent (an abort).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZANT_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZANT_SANITIZED_HEAP 1
#endif
#if defined(__GLIBC__) && !defined(ZANT_SANITIZED_HEAP)
#define ZANT_TRIM_HEAP 1
#include <malloc.h>
#endif

namespace {

// The task whose change this thread is handling in DownloadingTaskChanged
// (innermost), so that dropping that very task is put off until the report
// has returned.
thread_local const TDownSongTask *GHandlingTask = nullptr;

// Frees a task that has left its list. Not inside the task's own report:
// the report would be pulled out from under itself; the task goes later on
// the UI thread instead.
void FreeLeftTask(TDownSongTask *Task)
{
    if (!Task)
        return;
    if (Task == GHandlingTask) {
        Platform::RunOnMainThread([Task] { delete Task; });
        return;
    }
    delete Task;
}

} // namespace

bool FieldsOverlap(const QString &Fields, const QString &Names)
{
    const QStringList names = Names.split(u',', Qt::SkipEmptyParts);
    for (const QString &field : Fields.split(u',', Qt::SkipEmptyParts)) {
        for (const QString &name : names) {
            if (field.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

// ------------------------------------------------------ TDownSongTaskDataList

TDownSongTaskDataList::TDownSongTaskDataList(const QString &DataFile, TDownTaskType ListType)
    : FData(std::make_unique<TDownTaskData>(DataFile)), FTaskType(ListType)
{
}

TDownSongTaskDataList::~TDownSongTaskDataList()
{
    // A load still running needs the store and the list.
    if (FLoader.joinable())
        FLoader.join();
    // The store first; the base then frees the tasks.
    FData.reset();
}

void TDownSongTaskDataList::Load()
{
    try {
        FData->Load(*this, FTaskType);
    } catch (...) {
    }
}

void TDownSongTaskDataList::LoadInBackground()
{
    if (FLoader.joinable())
        return;
    FStoredCount = FData->CountTasks(FTaskType);
    BeginLoading();
    FLoader = std::thread([this] {
        QList<TDownSongTask *> loaded;
        try {
            loaded = FData->ReadTasks(FTaskType);
        } catch (...) {
        }
        if (FLoadHook) {
            try {
                FLoadHook();
            } catch (...) {
            }
        }
        QList<TDownSongTask *> dropped;
        {
            // Held to the end of the load: a sort GetData asks meanwhile is
            // either taken here or finds the load done.
            std::lock_guard lock(FPendingLock);
            std::optional<TTaskSortSettings> sort;
            sort.swap(FPendingSort);
            dropped = FinishLoading(loaded, sort);
        }
        for (TDownSongTask *task : dropped) {
            try {
                delete task;
            } catch (...) {
            }
        }
#if defined(ZANT_TRIM_HEAP)
        // The read's working copies (the rows, the files looked for) are
        // freed now but stay in the allocator's hands, some 40 MB at a
        // hundred thousand tasks: handed back to the system, they do not
        // count against the program's memory for the rest of the run.
        malloc_trim(0);
#endif
    });
}

int TDownSongTaskDataList::ListCount() const
{
    // The count read before the load began, and the tasks that came since
    // (their rows were not stored as this list's then).
    const TCountAndLoading state = CountAndLoading();
    return state.Loading ? FStoredCount + state.Count : state.Count;
}

void TDownSongTaskDataList::Delete(TDownSongTask *ATask)
{
    DeleteTask(ATask, false);
}

void TDownSongTaskDataList::DeleteWithFile(TDownSongTask *ATask)
{
    DeleteTask(ATask, true);
}

void TDownSongTaskDataList::DeleteTask(TDownSongTask *ATask, bool WithFile)
{
    // A task of another list (or a stale one) must not lose its rows here.
    if (!ATask || IndexOf(ATask) < 0)
        return;
    try {
        if (WithFile)
            FData->DeleteATask(ATask);
        else
            FData->RemoveATask(ATask);
    } catch (...) {
    }
    try {
        // Taken out by identity, not by an index another thread may shift.
        if (Remove(ATask) >= 0)
            FreeLeftTask(ATask);
    } catch (...) {
    }
}

int TDownSongTaskDataList::ErrorCount() const
{
    TLocker hold(*this);
    int errors = 0;
    for (const TDownSongTask *task : Tasks()) {
        if (task->State() == dksError)
            ++errors;
    }
    return errors;
}

std::optional<TTaskPageView> TDownSongTaskDataList::GetData(const QString &Filter,
                                                            const std::optional<TTaskSortSettings> &Sort,
                                                            int PageSize, int PageNo, bool ErrorsOnly)
{
    try {
        if (PageSize < 1)
            PageSize = 100;
        if (PageNo < 1)
            PageNo = 1;
        const QString filter = TrimBlanks(Filter);
        // Checked under the lock the loader takes the pending sort with, so
        // a sort asked just as the load comes in is not lost.
        std::unique_lock pending(FPendingLock);
        if (Loading()) {
            if (Sort)
                FPendingSort = Sort;
            TTaskPageView page;
            page.PageSize = PageSize;
            page.PageNo = PageNo;
            page.Loading = true;
            return page;
        }
        pending.unlock();
        if (Sort)
            TDownSongTaskList::Sort(Sort->ByField, Sort->Asc, Sort->DowningOnTop);
        // Held while the tasks are read: none may be freed meanwhile.
        TLocker hold(*this);
        const QList<TDownSongTask *> named = TasksNamed(filter);
        if (!ErrorsOnly)
            return TaskPageView(named, PageSize, PageNo);
        QList<TDownSongTask *> selection;
        for (TDownSongTask *task : named) {
            if (task->State() == dksError)
                selection.append(task);
        }
        return TaskPageView(selection, PageSize, PageNo);
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------- TDownloadDataList

int TDownloadDataList::Recycle(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    try {
        ATask->SetRecycled(true);
        Data()->RecycleATask(ATask);
        if (Remove(ATask) < 0)
            return 0;
        if (TRecycledDataList *recycled = RecycledDataList())
            recycled->Add(ATask, false);
        else
            FreeLeftTask(ATask);  // no list would own it
    } catch (...) {
    }
    return 0;
}

// ------------------------------------------------------- TDownloadingDataList

// Lets the downloading list wait for the change reports still being handled
// and turn away later ones when it goes. Shared with the handler that the
// tasks hold, so a late report never touches a list that is gone.
struct TDownloadingDataList::TReportGate
{
    std::mutex Lock;
    std::condition_variable Idle;
    int Running = 0;
    bool Closed = false;

    bool Enter()
    {
        std::lock_guard lock(Lock);
        if (Closed)
            return false;
        ++Running;
        return true;
    }
    void Leave()
    {
        std::lock_guard lock(Lock);
        --Running;
        Idle.notify_all();
    }
    void Close()
    {
        std::unique_lock lock(Lock);
        Closed = true;
        Idle.wait(lock, [this] { return Running == 0; });
    }
    // Waits until no report is being handled (later ones may come).
    void Drain()
    {
        std::unique_lock lock(Lock);
        Idle.wait(lock, [this] { return Running == 0; });
    }
};

TDownloadingDataList::TDownloadingDataList(const QString &DataFile)
    : TDownloadDataList(DataFile, dttDownloading), FReports(std::make_shared<TReportGate>())
{
    std::shared_ptr<TReportGate> gate = FReports;
    SetOnTaskChanged([this, gate](TDownSongTask *Task, const QString &Fields) {
        // The reporting thread: a worker, a batch thread or the UI thread.
        if (!gate->Enter())
            return;
        struct TLeave
        {
            TReportGate &Gate;
            ~TLeave() { Gate.Leave(); }
        } leave{*gate};
        DownloadingTaskChanged(Task, Fields);
    });
}

TDownloadingDataList::~TDownloadingDataList()
{
    StopBatchWork();
    SetOnTaskChanged(nullptr);
    FReports->Close();
    if (TDownloadedDataList *downloaded = DownloadedDataList()) {
        if (downloaded->DownloadingDataList() == this)
            downloaded->SetDownloadingDataList(nullptr);
    }
    if (TRecycledDataList *recycled = RecycledDataList()) {
        if (recycled->DownloadingDataList() == this)
            recycled->SetDownloadingDataList(nullptr);
    }
}

void TDownloadingDataList::StopBatchWork()
{
    std::unique_lock lock(FBatchLock);
    FClosing = true;
    FBatchDone.wait(lock, [this] { return FBatchRunning == 0; });
}

void TDownloadingDataList::Unwire(const TDownSongTaskDataList *Partner)
{
    // Batch work looks into every wired list.
    StopBatchWork();
    if (DownloadedDataList() == Partner)
        SetDownloadedDataList(nullptr);
    if (RecycledDataList() == Partner)
        SetRecycledDataList(nullptr);
    // A report that read the old pointer is done with it after this.
    FReports->Drain();
}

TDownloadingDataList::TBatchUse::TBatchUse(TDownloadingDataList *List) : FList(List)
{
    if (!FList)
        return;
    std::lock_guard lock(FList->FBatchLock);
    if (FList->FClosing)
        return;
    ++FList->FBatchRunning;
    FGranted = true;
}

TDownloadingDataList::TBatchUse::~TBatchUse()
{
    if (!FGranted)
        return;
    std::lock_guard lock(FList->FBatchLock);
    --FList->FBatchRunning;
    // Notified under the lock: the list may be freed right after.
    FList->FBatchDone.notify_all();
}

int TDownloadingDataList::AddNew(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    try {
        // A taken TaskNumber writes nothing (an imported task's row is
        // already there) and the task is added all the same.
        Data()->InsertATask(ATask);
    } catch (...) {
        return 0;
    }
    try {
        Add(ATask, false);
    } catch (...) {
    }
    return 0;
}

TDownSongTask *TDownloadingDataList::Import(const QString &TaskFile,
                                            const std::function<void(TDownSongTask *)> &BeforeAdd)
{
    TDownSongTask *task = nullptr;
    try {
        task = Data()->AttachATask(TaskFile);
        if (!task)
            return nullptr;
        if (BeforeAdd)
            BeforeAdd(task);
        AddNew(task);
        if (IndexOf(task) >= 0)
            return task;
    } catch (...) {
    }
    delete task;
    return nullptr;
}

void TDownloadingDataList::DownloadingTaskChanged(TDownSongTask *DownTask, const QString &ChangedFields)
{
    if (!DownTask)
        return;
    const TDownSongTask *outer = GHandlingTask;
    GHandlingTask = DownTask;
    struct TRestore
    {
        const TDownSongTask *Outer;
        ~TRestore() { GHandlingTask = Outer; }
    } restore{outer};

    OnTaskUpdated.FireQuietly(DownTask, ChangedFields);

    bool stored = false;
    try {
        if (FieldsOverlap(ChangedFields, QStringLiteral("TaskName"))) {
            Data()->RenameATask(DownTask, DownTask->TaskName());
        } else if (FieldsOverlap(ChangedFields,
                                 QStringLiteral("FileSize,Progress,UsedTime,Speed,Prepared,Completed,TargetFile"))) {
            Data()->UpdateATask(DownTask);
            stored = true;
        }
    } catch (...) {
    }

    try {
        if (!FieldsOverlap(ChangedFields, QStringLiteral("State")) || !DownTask->Completed() || StayCompleted())
            return;
        // A completed task seen through a plain "State" report: its row must
        // say Completed before the task leaves, or the next start would put it
        // back into this list.
        if (!stored)
            Data()->UpdateATask(DownTask);
        if (TDownloadedDataList *downloaded = DownloadedDataList()) {
            if (Remove(DownTask) >= 0)
                downloaded->Add(DownTask, true);
        } else {
            Delete(DownTask);
        }
    } catch (...) {
    }
}

// -------------------------------------------------------- TDownloadedDataList

TDownloadedDataList::TDownloadedDataList(const QString &DataFile) : TDownloadDataList(DataFile, dttDownloaded)
{
}

TDownloadedDataList::~TDownloadedDataList()
{
    if (TDownloadingDataList *downloading = DownloadingDataList())
        downloading->Unwire(this);
    if (TRecycledDataList *recycled = RecycledDataList()) {
        if (recycled->DownloadedDataList() == this)
            recycled->SetDownloadedDataList(nullptr);
    }
}

int TDownloadedDataList::ReNew(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    try {
        Data()->RenewATask(ATask);
        if (Remove(ATask) < 0)
            return 0;
        if (TDownloadingDataList *downloading = DownloadingDataList())
            downloading->Add(ATask, false);
        else
            FreeLeftTask(ATask);
    } catch (...) {
    }
    return 0;
}

// ---------------------------------------------------------- TRecycledDataList

TRecycledDataList::TRecycledDataList(const QString &DataFile) : TDownSongTaskDataList(DataFile, dttRecycled)
{
}

TRecycledDataList::~TRecycledDataList()
{
    if (TDownloadingDataList *downloading = DownloadingDataList())
        downloading->Unwire(this);
    if (TDownloadedDataList *downloaded = DownloadedDataList()) {
        if (downloaded->RecycledDataList() == this)
            downloaded->SetRecycledDataList(nullptr);
    }
}

int TRecycledDataList::Restore(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    try {
        Data()->RestoreATask(ATask);
        ATask->SetRecycled(false);
        if (Remove(ATask) < 0)
            return 0;
        TDownSongTaskList *target = nullptr;
        if (ATask->Completed())
            target = DownloadedDataList();
        else
            target = DownloadingDataList();
        if (target)
            target->Add(ATask, false);
        else
            FreeLeftTask(ATask);
    } catch (...) {
    }
    return 0;
}

int TRecycledDataList::ClearTasks()
{
    return ClearBin(false);
}

int TRecycledDataList::ClearWithFile()
{
    return ClearBin(true);
}

QStringList TRecycledDataList::PartialFiles(const QList<TDownSongTask *> &Tasks) const
{
    QStringList files;
    for (const TDownSongTask *task : Tasks) {
        if (task && !task->Completed())
            files << task->DownDataFile() << task->TaskDataFile();
    }
    files.removeAll(QString());
    if (files.isEmpty())
        return files;
    // A task of the same name in the same folder shares the file names.
    QSet<QString> named;
    for (TDownSongTaskList *other : {static_cast<TDownSongTaskList *>(DownloadingDataList()),
                                     static_cast<TDownSongTaskList *>(DownloadedDataList())}) {
        if (!other)
            continue;
        TLocker hold(*other);
        for (const TDownSongTask *task : other->Tasks())
            named << task->DownDataFile() << task->TaskDataFile();
    }
    QStringList spare;
    for (const QString &file : std::as_const(files)) {
        if (!named.contains(file))
            spare << file;
    }
    return spare;
}

int TRecycledDataList::ClearBin(bool WithFile)
{
    // Rows the load has read but not yet listed would come back after the
    // emptying.
    WaitLoaded();
    try {
        QStringList partial;
        if (!WithFile) {
            // Only the UI thread frees the bin's tasks: the pointers outlive the hold.
            QList<TDownSongTask *> tasks;
            {
                TLocker hold(*this);
                tasks = Tasks();
            }
            partial = PartialFiles(tasks);
        }
        const int result = WithFile ? Data()->ClearTask(dttRecycled) : Data()->EmptyTask(dttRecycled);
        // The store failed: the bin keeps its tasks, as the file does.
        if (result < 0)
            return 0;
        Clear();
        for (const QString &file : std::as_const(partial))
            QFile::remove(file);
    } catch (...) {
    }
    return 0;
}
