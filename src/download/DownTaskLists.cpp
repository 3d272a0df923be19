#include "DownTaskLists.h"

#include "MainThread.h"
#include "SpeedBudget.h"

#include <QCollator>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <vector>

// ------------------------------------------------------------------ views

TTaskItemView TaskItemView(const TDownSongTask &Task)
{
    const TZantSongFile song = Task.SongFileInfo();
    TTaskItemView view;
    view.TaskNumber = Task.TaskNumber();
    view.TaskName = Task.TaskName();
    view.SongNumber = song.SongInfo.SongNumber;
    view.SongName = song.SongInfo.SongName;
    view.SingerName = song.SongInfo.SingerName;
    view.LanguageName = song.SongInfo.LanguageName;
    view.Quality = song.Quality;
    view.Progress = Task.Progress();
    view.ProgressText = Task.ProgressText();
    view.FileSize = song.FileSize;
    view.WorkSize = Task.WorkSize();
    view.SpeedText = Task.SpeedText();
    view.OddTime = Task.OddTimeText();
    view.State = int(Task.State());
    view.EndTime = Task.EndTimeText();
    view.ErrorText = Task.ErrorText();
    view.ErrorClass = int(Task.ErrorClass());
    view.ErrorHint = Task.ErrorHint();
    view.FileSha256 = Task.FileSha256();
    view.RetryDue = Task.RetryDue();
    return view;
}

namespace {

bool TryTaskItemView(const TDownSongTask *Task, TTaskItemView &View) noexcept
{
    if (!Task)
        return false;
    try {
        View = TaskItemView(*Task);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

QList<TTaskItemView> TaskItemViews(const QList<TDownSongTask *> &Tasks)
{
    QList<TTaskItemView> views;
    views.reserve(Tasks.size());
    for (const TDownSongTask *task : Tasks) {
        TTaskItemView view;
        if (TryTaskItemView(task, view))
            views.append(std::move(view));
    }
    return views;
}

TTaskPageView TaskPageView(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo)
{
    TTaskPageView page;
    page.PageSize = PageSize < 1 ? 100 : PageSize;
    page.PageNo = PageNo < 1 ? 1 : PageNo;
    const qint64 count = Tasks.size();
    page.PageCount = (count + page.PageSize - 1) / page.PageSize;
    const qint64 first = page.PageSize * (page.PageNo - 1);
    const qint64 end = std::min(count, first + page.PageSize);
    for (qint64 i = first; i < end; ++i) {
        TTaskItemView view;
        if (TryTaskItemView(Tasks.at(qsizetype(i)), view))
            page.Items.append(std::move(view));
    }
    return page;
}

namespace {

// Guards which list holds each listed task (the task's FListOwner); the
// tasks' change reports are routed by it.
std::mutex GOwnersLock;

// The tasks whose reports this thread is delivering right now (innermost last).
thread_local std::vector<const TDownloadTask *> GReporting;

// Compares addresses only and does not touch the task. A handler may set off a report of another
// task on the same thread, hence a stack and not a single pointer.
bool ReportingOnThisThread(const TDownloadTask *Task)
{
    return std::find(GReporting.begin(), GReporting.end(), Task) != GReporting.end();
}

// Frees a task that has left a list. A task that is delivering a report on
// this thread right now (a handler that drops its own task) is freed later on
// the UI thread: freeing it here would pull the report out from under itself.
void FreeTask(TDownSongTask *Task)
{
    if (!Task)
        return;
    if (ReportingOnThisThread(Task)) {
        Platform::RunOnMainThread([Task] { delete Task; });
        return;
    }
    delete Task;
}

// One task's sort keys, read once so that a task changing meanwhile cannot
// upset the sort.
struct TSortEntry
{
    // The sort field decides which one of Integer, Number and Text is filled. A key that could not
    // be read keeps its default and sorts as 0 or as empty text.
    TDownSongTask *Task = nullptr;
    bool Downloading = false;
    qint64 Integer = 0;
    double Number = 0;
    QString Text;
};

} // namespace

// The listed tasks' names one after another in list order, with where each
// ends: a filter is one search through one block of memory.
struct TDownSongTaskList::TNameIndex
{
    quint64 Version = 0;
    std::vector<char16_t> Text;
    std::vector<qsizetype> Ends;  // Ends[i]: one past the last character of task i
    // Tasks without a name when copied: a task without one takes its
    // number as its name without a report, so these are read live.
    std::vector<qsizetype> Unnamed;
};

// ---------------------------------------------------------- TDownSongTaskList

TDownSongTaskList::TDownSongTaskList() : FSpeedBudget(std::make_shared<TSpeedBudget>())
{
}

TDownSongTaskList::~TDownSongTaskList()
{
    // Also fires AfterTaskClear, so its handler must expect a call while the list is being
    // destroyed.
    TDownSongTaskList::Clear();
}

void TDownSongTaskList::BeginUpdate()
{
    // A flag, not a count: the first EndUpdate ends the batch however many BeginUpdate calls came
    // before. Add and delete events held back meanwhile are not sent later.
    FUpdating = true;
}

void TDownSongTaskList::EndUpdate()
{
    FUpdating = false;
}

bool TDownSongTaskList::Updating() const
{
    return FUpdating;
}

void TDownSongTaskList::SetOwner(TDownSongTask *Task, TDownSongTaskList *Owner)
{
    std::lock_guard lock(GOwnersLock);
    Task->FListOwner = Owner;
}

void TDownSongTaskList::DropOwner(TDownSongTask *Task, const TDownSongTaskList *Owner)
{
    std::lock_guard lock(GOwnersLock);
    if (Task->FListOwner == Owner)
        Task->FListOwner = nullptr;
}

void TDownSongTaskList::RouteTaskChanged(TDownloadTask *Task, const QString &Fields)
{
    // The reporting thread: a worker, a batch thread or the UI thread.
    TDownSongTaskChangeEvent::Handler handler;
    {
        std::lock_guard lock(GOwnersLock);
        // Only a list points a task's event here, and only song tasks enter.
        TDownSongTaskList *owner = static_cast<TDownSongTask *>(Task)->FListOwner;
        if (!owner)
            return;
        if (Fields.contains(QLatin1String("TaskName"), Qt::CaseInsensitive))
            owner->NamesChanged();
        std::lock_guard handlerLock(owner->FHandlerLock);
        handler = owner->FOnTaskChanged;
    }
    if (!handler)
        return;
    GReporting.push_back(Task);
    struct TPop
    {
        ~TPop() { GReporting.pop_back(); }
    } pop;
    // Every task enters a list as a song task.
    handler(static_cast<TDownSongTask *>(Task), Fields);
}

TDownSongTaskChangeEvent::Handler TDownSongTaskList::OnTaskChanged() const
{
    std::lock_guard lock(FHandlerLock);
    return FOnTaskChanged;
}

void TDownSongTaskList::SetOnTaskChanged(TDownSongTaskChangeEvent::Handler Handler)
{
    // A report that has already copied the old handler still finishes with it; the new one counts
    // from the next lookup.
    std::lock_guard lock(FHandlerLock);
    FOnTaskChanged = std::move(Handler);
}

int TDownSongTaskList::Add(TDownSongTask *ADownTask, bool ForceUpdate)
{
    if (!ADownTask)
        return -1;
    // Inside the task's own report its event already points at the router
    // (and setting it there would wait for that very report to end).
    if (!ReportingOnThisThread(ADownTask))
        ADownTask->OnDownTaskChanged.Set(&TDownSongTaskList::RouteTaskChanged);
    ADownTask->SetSpeedBudget(FSpeedBudget);
    int index = -1;
    {
        std::lock_guard lock(FLock);
        FTasks.append(ADownTask);
        FSortedAs.reset();
        NamesChanged();
        index = int(FTasks.size()) - 1;
        SetOwner(ADownTask, this);
    }
    if ((ForceUpdate || !Updating()) && AfterTaskAdd.Assigned()) {
        const QList<TDownSongTask *> added{ADownTask};
        AfterTaskAdd.FireQuietly(this, added);
    }
    return index;
}

void TDownSongTaskList::AppendTasks(const QList<TDownSongTask *> &Tasks)
{
    for (TDownSongTask *task : Tasks) {
        if (task && !ReportingOnThisThread(task))
            task->OnDownTaskChanged.Set(&TDownSongTaskList::RouteTaskChanged);
        if (task)
            task->SetSpeedBudget(FSpeedBudget);
    }
    std::lock_guard lock(FLock);
    FSortedAs.reset();
    NamesChanged();
    for (TDownSongTask *task : Tasks) {
        if (!task)
            continue;
        FTasks.append(task);
        SetOwner(task, this);
    }
}

void TDownSongTaskList::Delete(int Index, bool ForceUpdate)
{
    WaitLoaded();
    TDownSongTask *task = nullptr;
    {
        std::lock_guard lock(FLock);
        if (Index < 0 || Index >= FTasks.size())
            return;
        task = FTasks.takeAt(Index);
        NamesChanged();
        DropOwner(task, this);
    }
    // Freed outside the lock: a task waits for its worker, and the worker may
    // be reporting into a handler that needs the list.
    QString number;
    try {
        number = task->TaskNumber();
        FreeTask(task);
    } catch (...) {
    }
    if ((ForceUpdate || !Updating()) && AfterTaskDelete.Assigned())
        AfterTaskDelete.FireQuietly(this, number);
}

int TDownSongTaskList::Remove(TDownSongTask *Item)
{
    int index = -1;
    {
        std::lock_guard lock(FLock);
        index = int(FTasks.indexOf(Item));
        if (index < 0)
            return -1;
        FTasks.removeAt(index);
        NamesChanged();
        DropOwner(Item, this);
    }
    if (!Updating() && AfterTaskDelete.Assigned()) {
        QString number;
        try {
            number = Item->TaskNumber();
        } catch (...) {
        }
        AfterTaskDelete.FireQuietly(this, number);
    }
    return index;
}

void TDownSongTaskList::Clear()
{
    WaitLoaded();
    QList<TDownSongTask *> tasks;
    {
        std::lock_guard lock(FLock);
        tasks.swap(FTasks);
        NamesChanged();
        for (TDownSongTask *task : std::as_const(tasks))
            DropOwner(task, this);
    }
    for (TDownSongTask *task : std::as_const(tasks)) {
        try {
            FreeTask(task);
        } catch (...) {
        }
    }
    AfterTaskClear.FireQuietly(this);
}

void TDownSongTaskList::Sort(int ByField, int Asc, bool DowningOnTop)
{
    if (ByField < sfOrderNumber || ByField > sEndTime)
        return;
    // A sort of part of the list would be undone by the tasks still coming.
    WaitLoaded();
    SortTasks(ByField, Asc, DowningOnTop);
}

void TDownSongTaskList::SortTasks(int ByField, int Asc, bool DowningOnTop)
{
    if (ByField < sfOrderNumber || ByField > sEndTime)
        return;
    const auto field = TTaskSortField(ByField);
    const bool textKey = field == sfSongName || field == sfSingerName || field == sLanguageName;

    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);

    std::lock_guard lock(FLock);
    // The page asks for its sort with every page it reads. Sorted by a key
    // that does not change under a listed task, with no task entered since
    // and none running (running ones go on top), the list is in that order
    // still: taking tasks out keeps the order of the others.
    const bool fixedKey = field != sProgress && field != sEndTime;
    // (Only a fixed key's order can be known to hold; the walk is spared otherwise.)
    const bool running = fixedKey && std::any_of(FTasks.cbegin(), FTasks.cend(), [](const TDownSongTask *Task) {
        try {
            return Task->State() == dksDownloading;
        } catch (...) {
            return true;
        }
    });
    const TTaskSortSettings asked{field, Asc == 1 ? 1 : 0, DowningOnTop};
    if (fixedKey && !running && FSortedAs == asked)
        return;
    FSortedAs.reset();
    std::vector<TSortEntry> entries;
    entries.reserve(size_t(FTasks.size()));
    for (qsizetype i = 0; i < FTasks.size(); ++i) {
        TDownSongTask *task = FTasks.at(i);
        // The tasks lie all over the heap: asking for a task a few ahead
        // while this one is read hides most of the wait for memory.
        if (i + 8 < FTasks.size())
            __builtin_prefetch(FTasks.at(i + 8));
        TSortEntry entry;
        entry.Task = task;
        try {
            entry.Downloading = DowningOnTop && task->State() == dksDownloading;
            switch (field) {
            case sfOrderNumber:
                entry.Integer = task->OrderNumber();
                break;
            case sfFileSize:
                entry.Integer = task->SongFileInfo().FileSize;
                break;
            case sQuality:
                entry.Integer = task->SongFileInfo().Quality;
                break;
            case sfSongName:
                entry.Text = task->SongFileInfo().SongInfo.SongName;
                break;
            case sfSingerName:
                entry.Text = task->SongFileInfo().SongInfo.SingerName;
                break;
            case sLanguageName:
                entry.Text = task->SongFileInfo().SongInfo.LanguageName;
                break;
            case sProgress:
                entry.Number = task->Progress();
                break;
            case sEndTime:
                entry.Number = task->EndTime();
                break;
            }
        } catch (...) {
        }
        entries.push_back(std::move(entry));
    }

    // Each text's collation key once, not a collation per comparison: at a
    // hundred thousand tasks that is the difference between a second and a
    // tenth of one.
    std::vector<QCollatorSortKey> keys;
    if (textKey) {
        keys.reserve(entries.size());
        for (TSortEntry &entry : entries) {
            entry.Integer = qint64(keys.size());
            // Folded first: a key does not honour the collator's letter case
            // setting everywhere (the C locale's keys are plain code points).
            keys.push_back(collator.sortKey(entry.Text.toCaseFolded()));
            entry.Text.clear();
        }
    }
    const bool descending = Asc == 1;
    const auto compareKeys = [&](const TSortEntry &P, const TSortEntry &Q) -> int {
        if (textKey)
            return keys[size_t(P.Integer)].compare(keys[size_t(Q.Integer)]);
        if (field == sProgress || field == sEndTime)
            return P.Number < Q.Number ? -1 : (Q.Number < P.Number ? 1 : 0);
        return P.Integer < Q.Integer ? -1 : (Q.Integer < P.Integer ? 1 : 0);
    };
    const auto before = [&](const TSortEntry &P, const TSortEntry &Q) {
        if (P.Downloading != Q.Downloading)
            return P.Downloading;
        const int order = compareKeys(P, Q);
        return descending ? order > 0 : order < 0;
    };
    // A list in its order already (the page's sort by a changing key, asked
    // with every page) is one pass.
    if (!std::is_sorted(entries.begin(), entries.end(), before))
        std::stable_sort(entries.begin(), entries.end(), before);
    // A sort that leaves every task where it was keeps the filter's copy
    // of the names (the page asks for its sort with every page it reads).
    bool moved = false;
    for (qsizetype i = 0; i < FTasks.size(); ++i) {
        if (FTasks.at(i) != entries[size_t(i)].Task) {
            FTasks[i] = entries[size_t(i)].Task;
            moved = true;
        }
    }
    if (moved)
        NamesChanged();
    if (fixedKey && !running)
        FSortedAs = asked;
}

TDownSongTask *TDownSongTaskList::FindTask(const QString &TaskNumber) const
{
    WaitLoaded();
    std::lock_guard lock(FLock);
    for (TDownSongTask *task : FTasks) {
        if (task->TaskNumber() == TaskNumber)
            return task;
    }
    return nullptr;
}

QString TDownSongTaskList::AllTaskNumbers() const
{
    WaitLoaded();
    std::lock_guard lock(FLock);
    QStringList numbers;
    numbers.reserve(FTasks.size());
    for (const TDownSongTask *task : FTasks)
        numbers.append(task->TaskNumber());
    return numbers.join(u',');
}

int TDownSongTaskList::DownThreadCount() const
{
    std::lock_guard lock(FLock);
    return int(std::count_if(FTasks.cbegin(), FTasks.cend(),
                             [](const TDownSongTask *Task) { return Task->HasDownloadThrd(); }));
}

int TDownSongTaskList::BookedCount() const
{
    std::lock_guard lock(FLock);
    return int(std::count_if(FTasks.cbegin(), FTasks.cend(),
                             [](const TDownSongTask *Task) { return Task->Booked(); }));
}

double TDownSongTaskList::TotalActualSpeed() const
{
    std::lock_guard lock(FLock);
    double total = 0;
    for (const TDownSongTask *task : FTasks) {
        try {
            const double speed = task->WorkerSpeedValue();
            // Negative speeds are left out: 100, -1 and 50 add up to 150. A task that throws adds
            // nothing.
            if (speed >= 0)
                total += speed;
        } catch (...) {
        }
    }
    return total;
}

double TDownSongTaskList::TotalRatedSpeed() const
{
    std::lock_guard lock(FSpeedLock);
    return FTotalRatedSpeed;
}

void TDownSongTaskList::SetTotalRatedSpeed(double Value)
{
    {
        std::lock_guard lock(FSpeedLock);
        // Zero is accepted as a new rate; a negative or unchanged one leaves the budget alone.
        if (Value < 0 || Value == FTotalRatedSpeed)
            return;
        FTotalRatedSpeed = Value;
    }
    // Called after the lock is released, because it reads the rate through TotalRatedSpeed, which
    // takes FSpeedLock again.
    ReallotRatedSpeed();
}

int TDownSongTaskList::DownThreadCountMax() const
{
    return FDownThreadCountMax;
}

void TDownSongTaskList::SetDownThreadCountMax(int Value)
{
    // Only stored: Add does not refuse tasks beyond it.
    FDownThreadCountMax = Value;
}

void TDownSongTaskList::ReallotRatedSpeed()
{
    // The tasks were given this same budget object when they entered the list, so one call reaches
    // them all.
    FSpeedBudget->SetRate(TotalRatedSpeed(), TSpeedBudget::NowUs());
}

int TDownSongTaskList::Count() const
{
    std::lock_guard lock(FLock);
    return int(FTasks.size());
}

TDownSongTask *TDownSongTaskList::Items(int Index) const
{
    std::lock_guard lock(FLock);
    return Index >= 0 && Index < FTasks.size() ? FTasks.at(Index) : nullptr;
}

int TDownSongTaskList::IndexOf(const TDownSongTask *Task) const
{
    std::lock_guard lock(FLock);
    return int(FTasks.indexOf(const_cast<TDownSongTask *>(Task)));
}

QList<TDownSongTask *> TDownSongTaskList::Tasks() const
{
    WaitLoaded();
    std::lock_guard lock(FLock);
    return FTasks;
}

QList<TDownSongTask *> TDownSongTaskList::TasksNamed(const QString &Filter) const
{
    WaitLoaded();
    std::lock_guard lock(FLock);
    if (Filter.isEmpty())
        return FTasks;
    // Read before the names: a rename stores the name first and reports it
    // after, so one that comes while they are copied leaves the copy out of
    // date, never taken for current.
    const quint64 version = FNamesVersion.load(std::memory_order_acquire);
    if (!FNames || FNames->Version != version) {
        auto index = std::make_unique<TNameIndex>();
        index->Version = version;
        index->Ends.reserve(size_t(FTasks.size()));
        for (qsizetype i = 0; i < FTasks.size(); ++i) {
            QString name;
            try {
                name = FTasks.at(i)->TaskName();
            } catch (...) {
            }
            if (name.isEmpty())
                index->Unnamed.push_back(i);
            index->Text.insert(index->Text.end(), name.utf16(), name.utf16() + name.size());
            index->Ends.push_back(qsizetype(index->Text.size()));
        }
        FNames = std::move(index);
    }
    const TNameIndex &names = *FNames;
    const QStringView text(names.Text.data(), qsizetype(names.Text.size()));
    std::vector<qsizetype> found;
    qsizetype from = 0;
    while (from <= text.size() - Filter.size()) {
        const qsizetype at = text.indexOf(Filter, from, Qt::CaseSensitive);
        if (at < 0)
            break;
        // The task whose name the match begins in; a match that runs on into
        // the next name is none.
        const auto end = std::upper_bound(names.Ends.cbegin(), names.Ends.cend(), at);
        const qsizetype task = qsizetype(end - names.Ends.cbegin());
        if (at + Filter.size() <= *end) {
            found.push_back(task);
            from = *end;
        } else {
            from = at + 1;
        }
    }
    for (const qsizetype task : names.Unnamed) {
        try {
            if (FTasks.at(task)->TaskName().contains(Filter, Qt::CaseSensitive))
                found.push_back(task);
        } catch (...) {
        }
    }
    if (!names.Unnamed.empty())
        std::sort(found.begin(), found.end());
    QList<TDownSongTask *> selection;
    selection.reserve(qsizetype(found.size()));
    for (const qsizetype task : found)
        selection.append(FTasks.at(task));
    return selection;
}

void TDownSongTaskList::BeginLoading()
{
    std::lock_guard lock(FLoadLock);
    FLoading = true;
}

QList<TDownSongTask *> TDownSongTaskList::FinishLoading(const QList<TDownSongTask *> &Loaded,
                                                        const std::optional<TTaskSortSettings> &Sort)
{
    QList<TDownSongTask *> fresh;
    QList<TDownSongTask *> dropped;
    {
        std::lock_guard lock(FLock);
        // A task that entered meanwhile (a download that finished) may have
        // been read from the store too: the live one stays.
        QSet<QString> listed;
        listed.reserve(FTasks.size());
        for (const TDownSongTask *task : std::as_const(FTasks))
            listed.insert(task->TaskNumber());
        fresh.reserve(Loaded.size() + FTasks.size());
        for (TDownSongTask *task : Loaded) {
            if (!task)
                continue;
            if (listed.contains(task->TaskNumber())) {
                dropped.append(task);
                continue;
            }
            if (!ReportingOnThisThread(task))
                task->OnDownTaskChanged.Set(&TDownSongTaskList::RouteTaskChanged);
            task->SetSpeedBudget(FSpeedBudget);
            SetOwner(task, this);
            fresh.append(task);
        }
        // The stored tasks in load order, then those added meanwhile.
        fresh.append(FTasks);
        FTasks.swap(fresh);
        FSortedAs.reset();
        NamesChanged();
        // Before anyone waiting sees the list.
        if (Sort) {
            try {
                SortTasks(Sort->ByField, Sort->Asc, Sort->DowningOnTop);
            } catch (...) {
            }
        }
        // Still under the list's lock: whoever reads the count with it sees
        // the loaded tasks and the end of the load together.
        std::lock_guard loadLock(FLoadLock);
        FLoading = false;
    }
    FLoadDone.notify_all();
    return dropped;
}

TDownSongTaskList::TCountAndLoading TDownSongTaskList::CountAndLoading() const
{
    std::lock_guard lock(FLock);
    TCountAndLoading state;
    state.Count = int(FTasks.size());
    state.Loading = Loading();
    return state;
}

bool TDownSongTaskList::Loading() const
{
    std::lock_guard lock(FLoadLock);
    return FLoading;
}

void TDownSongTaskList::WaitLoaded() const
{
    std::unique_lock lock(FLoadLock);
    FLoadDone.wait(lock, [this] { return !FLoading; });
}
