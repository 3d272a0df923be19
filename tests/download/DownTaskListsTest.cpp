// The in-memory task list: events and ownership, sorting, look-ups and counts,
// the speed allotment, change reports routed to the list that holds a task,
// and the list used from several threads at once.
#include "TestSupport.h"

#include "DownTaskLists.h"
#include "SpeedBudget.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A worker that idles until it is asked to end.
class TIdleWorker : public TDownloadThrd
{
public:
    using TDownloadThrd::TDownloadThrd;

protected:
    void Execute() override
    {
        while (!Terminated())
            QThread::msleep(2);
    }
};

// A song task whose worker idles instead of downloading; counts its own
// destruction.
class TListedTask : public TDownSongTask
{
public:
    explicit TListedTask(const QString &Number, std::atomic<int> *Freed = nullptr) : FFreed(Freed)
    {
        SetTaskNumber(Number);
    }
    ~TListedTask() override
    {
        DetachDownloadThrd();
        if (FFreed)
            ++*FFreed;
    }

    // Starts an idle worker; the task then counts as running.
    void Run()
    {
        Start();
        ASSERT_TRUE(HasDownloadThrd());
    }
    // Ends the worker and waits until the task has forgotten it.
    void Stop()
    {
        Pause();
        ASSERT_TRUE(WaitUntil([this] { return !HasDownloadThrd(); }));
    }

protected:
    TDownloadThrd *CreateDownloadThrd() override { return new TIdleWorker(this); }

private:
    std::atomic<int> *FFreed;
};

// The list with its task handler reachable from the tests.
class TTestList : public TDownSongTaskList
{
public:
    using TDownSongTaskList::SetOnTaskChanged;
};

TListedTask *NewTask(const QString &Number, const QString &SongName = QString(), qint32 FileSize = 0)
{
    auto *task = new TListedTask(Number);
    TZantSongFile file;
    file.FileNumber = Number;
    file.FileSize = FileSize;
    file.SongInfo.SongName = SongName;
    task->SetSongFileInfo(file);
    task->SetFileSize(FileSize);
    return task;
}

// Stops every running worker of the list (before the list frees its tasks).
void StopAll(TDownSongTaskList &List)
{
    for (TDownSongTask *task : List.Tasks()) {
        if (task->HasDownloadThrd())
            static_cast<TListedTask *>(task)->Stop();
    }
}

} // namespace

TEST(DownSongTaskList, EventsFollowTheUpdatingRules)
{
    QStringList seen;  // outlives the list, whose end fires AfterTaskClear
    TDownSongTaskList list;
    list.AfterTaskAdd.Set([&](TDownSongTaskList *Sender, const QList<TDownSongTask *> &Tasks) {
        EXPECT_EQ(Sender, &list);
        QStringList numbers;
        for (TDownSongTask *task : Tasks)
            numbers << task->TaskNumber();
        seen << QStringLiteral("add:") + numbers.join(u'+');
    });
    list.AfterTaskDelete.Set([&](TDownSongTaskList *, const QString &Number) { seen << QStringLiteral("delete:") + Number; });
    list.AfterTaskClear.Set([&](TDownSongTaskList *) { seen << QStringLiteral("clear"); });

    list.Add(NewTask(QStringLiteral("1")));
    list.BeginUpdate();
    EXPECT_TRUE(list.Updating());
    list.Add(NewTask(QStringLiteral("2")));
    list.Add(NewTask(QStringLiteral("3")), true);
    list.Delete(1);           // "2": held back
    list.Delete(1, true);     // "3": forced
    TListedTask removed(QStringLiteral("4"));
    list.Add(&removed, true);
    list.Remove(&removed);    // held back, no force for Remove
    list.EndUpdate();
    EXPECT_FALSE(list.Updating());
    list.Add(&removed);
    EXPECT_EQ(list.Remove(&removed), 1);
    EXPECT_EQ(list.Remove(&removed), -1);
    list.BeginUpdate();
    list.Clear();             // fires even while updating
    list.EndUpdate();

    EXPECT_EQ(seen, QStringList({"add:1", "add:3", "delete:3", "add:4", "add:4", "delete:4", "clear"}));
}

TEST(DownSongTaskList, DeleteAndClearFreeRemoveDoesNot)
{
    std::atomic<int> freed{0};
    auto list = std::make_unique<TDownSongTaskList>();
    auto *kept = new TListedTask(QStringLiteral("kept"), &freed);
    for (const char *number : {"a", "b", "c"})
        list->Add(new TListedTask(QString::fromLatin1(number), &freed));
    list->Add(kept);

    list->Delete(0);
    EXPECT_EQ(freed, 1);
    list->Delete(7);  // out of range: nothing
    list->Delete(-1);
    EXPECT_EQ(list->Count(), 3);

    list->Remove(kept);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(kept->TaskNumber(), QStringLiteral("kept"));  // still alive: the caller owns it now

    list->Clear();
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(list->Count(), 0);

    list->Add(new TListedTask(QStringLiteral("d"), &freed));
    list.reset();  // the list frees what it holds
    EXPECT_EQ(freed, 4);
    delete kept;
}

TEST(DownSongTaskList, LookUpsAndCounts)
{
    TDownSongTaskList list;
    EXPECT_EQ(list.AllTaskNumbers(), QString());
    EXPECT_EQ(list.FindTask(QStringLiteral("1")), nullptr);

    TListedTask *one = NewTask(QStringLiteral("1"));
    TListedTask *a1 = NewTask(QStringLiteral("a1"));
    TListedTask *three = NewTask(QStringLiteral("3"));
    list.Add(one);
    list.Add(a1);
    list.Add(three);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("1,a1,3"));
    EXPECT_EQ(list.FindTask(QStringLiteral("a1")), a1);
    EXPECT_EQ(list.FindTask(QStringLiteral("A1")), nullptr);  // letter case counts
    EXPECT_EQ(list.FindTask(QStringLiteral("a")), nullptr);
    EXPECT_EQ(list.IndexOf(three), 2);
    EXPECT_EQ(list.Items(2), three);
    EXPECT_EQ(list.Items(3), nullptr);

    EXPECT_EQ(list.BookedCount(), 0);
    one->Book();
    three->Book();
    EXPECT_EQ(list.BookedCount(), 2);

    EXPECT_EQ(list.DownThreadCount(), 0);
    a1->Run();
    three->Run();
    EXPECT_EQ(list.DownThreadCount(), 2);
    // Workers that have not measured a speed yet add nothing.
    EXPECT_EQ(list.TotalActualSpeed(), 0);
    StopAll(list);
    EXPECT_EQ(list.DownThreadCount(), 0);
}

// Sorting: the table gives the field, the direction, whether running tasks go
// on top, and the order that must result.
TEST(DownSongTaskList, SortByEveryKind)
{
    struct TCase
    {
        int ByField;
        int Asc;
        bool DowningOnTop;
        const char *Expected;
    };
    // Tasks: number, song name, file size, progress (work of 100 bytes);
    // "b" and "d" run.
    const TCase cases[] = {
        {sfSongName, 0, false, "a,b,c,d"},  // alpha, Bravo, charlie, Delta: no letter case
        {sfSongName, 1, false, "d,c,b,a"},
        {sfSongName, 1, true, "d,b,c,a"},   // running first, each group descending
        {sfSongName, 0, true, "b,d,a,c"},
        {sfFileSize, 0, false, "c,a,d,b"},
        {sfFileSize, 1, false, "b,d,a,c"},
        {sfFileSize, 2, false, "c,a,d,b"},  // anything but 1 is ascending
        {sProgress, 1, false, "c,a,d,b"},
        {sfOrderNumber, 1, false, "d,c,b,a"},
        {8, 1, true, "a,b,c,d"},            // no such key: as it was
        {-1, 0, false, "a,b,c,d"},
    };
    const struct
    {
        const char *Number;
        const char *Name;
        qint32 Size;
        qint64 Work;
    } tasks[] = {{"a", "alpha", 200, 50}, {"b", "Bravo", 400, 10}, {"c", "charlie", 100, 100}, {"d", "Delta", 300, 30}};

    for (const TCase &c : cases) {
        TDownSongTaskList list;
        int order = 0;
        for (const auto &t : tasks) {
            TListedTask *task = NewTask(QString::fromLatin1(t.Number), QString::fromLatin1(t.Name), t.Size);
            task->SetWorkSize(t.Size * t.Work / 100);
            task->SetOrderNumber(++order);
            list.Add(task);
        }
        static_cast<TListedTask *>(list.Items(1))->Run();
        static_cast<TListedTask *>(list.Items(3))->Run();
        list.Sort(c.ByField, c.Asc, c.DowningOnTop);
        EXPECT_EQ(list.AllTaskNumbers(), QString::fromLatin1(c.Expected))
            << "field " << c.ByField << " asc " << c.Asc << " on top " << c.DowningOnTop;
        StopAll(list);
    }
}

// The total is one budget for all the list's transfers: every task that
// enters the list draws from it, whichever way it entered, and writing the
// total sets its rate at once (a negative or unchanged value is ignored).
TEST(DownSongTaskList, TasksShareTheListsBudget)
{
    TDownSongTaskList list;
    list.SetDownThreadCountMax(3);
    list.Add(NewTask(QStringLiteral("1")));
    list.AppendTasks({NewTask(QStringLiteral("2"))});
    ASSERT_TRUE(list.SpeedBudget());
    for (TDownSongTask *task : list.Tasks())
        EXPECT_EQ(task->SpeedBudget(), list.SpeedBudget()) << task->TaskNumber().toStdString();

    list.SetTotalRatedSpeed(90000);
    EXPECT_EQ(list.TotalRatedSpeed(), 90000);
    EXPECT_EQ(list.SpeedBudget()->Rate(), 90000);
    list.SetTotalRatedSpeed(-5);
    EXPECT_EQ(list.SpeedBudget()->Rate(), 90000);
    list.SetTotalRatedSpeed(0);
    EXPECT_EQ(list.SpeedBudget()->Rate(), 0) << "0: no limit";

    // A task moved to another list draws from that list's budget.
    TDownSongTaskList other;
    TDownSongTask *moved = list.Items(0);
    ASSERT_GE(list.Remove(moved), 0);
    other.Add(moved);
    EXPECT_EQ(moved->SpeedBudget(), other.SpeedBudget());
}

TEST(DownSongTaskList, TaskReportsReachTheListThatHoldsTheTask)
{
    TTestList first;
    TTestList second;
    QStringList seen;
    TListedTask *task = NewTask(QStringLiteral("7"));
    bool moveNow = false;
    first.SetOnTaskChanged([&](TDownSongTask *Task, const QString &Fields) {
        EXPECT_EQ(Task, task);
        seen << QStringLiteral("first:") + Fields;
        if (moveNow) {
            // From inside the task's own report, as the downloading list
            // hands a finished task to the downloaded list.
            first.Remove(Task);
            second.Add(Task, true);
        }
    });
    second.SetOnTaskChanged([&](TDownSongTask *, const QString &Fields) { seen << QStringLiteral("second:") + Fields; });

    first.Add(task);
    task->Book();
    moveNow = true;
    task->UnBook();
    EXPECT_EQ(first.Count(), 0);
    EXPECT_EQ(second.Count(), 1);
    task->Book();
    EXPECT_EQ(seen, QStringList({"first:State", "first:State", "second:State"}));

    // Out of every list a task reports to nobody.
    second.Remove(task);
    task->UnBook();
    EXPECT_EQ(seen.size(), 3);

    // A handler may drop its own task; it is freed once the report is over.
    std::atomic<int> freed{0};
    TTestList third;
    auto *doomed = new TListedTask(QStringLiteral("8"), &freed);
    third.SetOnTaskChanged([&](TDownSongTask *Task, const QString &) { third.Delete(third.IndexOf(Task)); });
    third.Add(doomed);
    doomed->Book();
    EXPECT_EQ(third.Count(), 0);
    EXPECT_TRUE(WaitUntil([&] { return freed == 1; }));
    delete task;
}

// Tasks enter and leave on some threads while others walk, sort, count and
// share out the speed, and the handlers call back into the list.
TEST(DownSongTaskList, ChangedAndWalkedFromSeveralThreads)
{
    TTestList list;
    list.SetDownThreadCountMax(3);
    std::atomic<int> reports{0};
    list.SetOnTaskChanged([&](TDownSongTask *Task, const QString &) {
        ++reports;
        list.FindTask(Task->TaskNumber());
        list.BookedCount();
    });
    list.AfterTaskAdd.Set([&](TDownSongTaskList *Sender, const QList<TDownSongTask *> &) { Sender->Count(); });
    list.AfterTaskDelete.Set([&](TDownSongTaskList *Sender, const QString &Number) { Sender->FindTask(Number); });

    constexpr int Rounds = 300;
    std::atomic<int> added{0};
    std::atomic<int> deleted{0};
    std::thread adder([&] {
        for (int i = 0; i < Rounds; ++i) {
            // Counted as freed by the task itself: the mover may shift the
            // list between IndexOf and Delete, and then another task goes,
            // or none.
            auto *task = new TListedTask(QStringLiteral("n") + QString::number(i), &deleted);
            list.Add(task);
            ++added;
            task->Book();
            const int index = list.IndexOf(task);
            if (i % 3 == 0 && index >= 0)
                list.Delete(index);
        }
    });
    std::thread mover([&] {
        for (int i = 0; i < Rounds; ++i) {
            TDownSongTask *picked = nullptr;
            {
                TDownSongTaskList::TLocker hold(list);
                if (list.Count() > 0)
                    picked = list.Items(i % list.Count());
            }
            // Out and back in; while it is out, this thread owns it.
            if (picked && list.Remove(picked) >= 0) {
                picked->UnBook();
                list.Add(picked);
            }
        }
    });
    std::thread walker([&] {
        for (int i = 0; i < Rounds; ++i) {
            list.Sort(i % 8, i % 2, i % 4 == 0);
            list.AllTaskNumbers();
            list.DownThreadCount();
            list.TotalActualSpeed();
            list.ReallotRatedSpeed();
            if (i % 50 == 0)
                list.SetTotalRatedSpeed(1000 + i);
        }
    });
    adder.join();
    mover.join();
    walker.join();
    EXPECT_EQ(list.Count(), added - deleted);
    EXPECT_GT(reports, 0);
}

// A load behind the list meets tasks that came in meanwhile: the stored ones
// go first in load order, a stored copy of a task already listed (its row was
// read after it moved in) is handed back instead of listed twice, and a sort
// asked during the load covers the whole list.
TEST(DownSongTaskList, FinishedLoadJoinsTheTasksAddedMeanwhile)
{
    const struct
    {
        const char *Added;   // numbers added while loading
        const char *Loaded;  // numbers the load read, in order
        bool SortByName;     // song names are the numbers reversed in order
        const char *List;    // the list afterwards
        const char *Dropped; // loaded copies handed back
    } cases[] = {
        {"", "3,1,2", false, "3,1,2", ""},
        {"7", "3,1", false, "3,1,7", ""},
        {"1,7", "3,1,2", false, "3,2,1,7", "1"},
        {"7", "3,7,1", true, "7,3,1", "7"},
    };
    for (const auto &c : cases) {
        const auto split = [](const char *Text) {
            return QString::fromLatin1(Text).split(u',', Qt::SkipEmptyParts);
        };
        const auto nameOf = [](const QString &Number) { return QStringLiteral("S%1").arg(100 - Number.toInt()); };
        QStringList dropped;
        {
            TDownSongTaskList list;
            list.BeginLoading();
            EXPECT_TRUE(list.Loading());
            QList<TDownSongTask *> live;
            for (const QString &number : split(c.Added)) {
                TListedTask *task = NewTask(number, nameOf(number));
                live.append(task);
                list.Add(task);
            }
            EXPECT_EQ(list.Count(), live.size()) << c.Loaded;
            QList<TDownSongTask *> loaded;
            for (const QString &number : split(c.Loaded))
                loaded.append(NewTask(number, nameOf(number)));
            const std::optional<TTaskSortSettings> sort =
                c.SortByName ? std::optional(TTaskSortSettings{sfSongName, 0, false}) : std::nullopt;
            for (TDownSongTask *copy : list.FinishLoading(loaded, sort)) {
                dropped.append(copy->TaskNumber());
                EXPECT_FALSE(live.contains(copy)) << c.Loaded;
                delete copy;
            }
            EXPECT_FALSE(list.Loading());
            EXPECT_EQ(list.AllTaskNumbers(), QString::fromLatin1(c.List)) << c.Loaded;
            for (TDownSongTask *task : live)
                EXPECT_GE(list.IndexOf(task), 0) << c.Loaded;
        }
        EXPECT_EQ(dropped.join(u','), QString::fromLatin1(c.Dropped)) << c.Loaded;
    }
}

// The page's counts of a list still loading are the count read before the
// load plus the list's own tasks: a reader must never see the loaded tasks
// counted while the load still seems on (the loaded list counted twice).
TEST(DownSongTaskList, TheLoadedTasksAndTheLoadsEndAreSeenTogether)
{
    constexpr int Rounds = 2000;
    int seenTwice = 0;
    for (int round = 0; round < Rounds; ++round) {
        TDownSongTaskList list;
        list.BeginLoading();
        QList<TDownSongTask *> loaded;
        for (int i = 0; i < 20; ++i)
            loaded.append(NewTask(QString::number(i)));
        std::atomic<bool> go{false};
        std::thread reader([&] {
            while (!go.load())
                std::this_thread::yield();
            for (;;) {
                const TDownSongTaskList::TCountAndLoading state = list.CountAndLoading();
                if (state.Loading && state.Count > 0)
                    ++seenTwice;
                if (!state.Loading)
                    break;
            }
        });
        go = true;
        EXPECT_TRUE(list.FinishLoading(loaded).isEmpty());
        reader.join();
        EXPECT_EQ(list.CountAndLoading().Count, 20);
    }
    EXPECT_EQ(seenTwice, 0);
}

// The page asks for the same sort with every page it reads; a list known to
// be in that order is not sorted again, but what can change the order must
// still be seen: a task entering, a task starting to run (running ones on
// top), or another key.
TEST(DownSongTaskList, ARepeatedSortSeesWhatChangedTheOrder)
{
    TDownSongTaskList list;
    int order = 0;
    const auto add = [&](const char *Number, const char *Name) {
        TListedTask *task = NewTask(QString::fromLatin1(Number), QString::fromLatin1(Name));
        task->SetOrderNumber(++order);
        list.Add(task);
        return task;
    };
    add("c", "charlie");
    TListedTask *alpha = add("a", "alpha");
    add("d", "delta");
    list.Sort(sfSongName, 0, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("a,c,d"));
    list.Sort(sfSongName, 0, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("a,c,d"));

    add("b", "bravo");
    list.Sort(sfSongName, 0, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("a,b,c,d"));

    list.Remove(alpha);
    list.Sort(sfSongName, 0, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("b,c,d"));
    list.Add(alpha);
    list.Sort(sfSongName, 1, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("d,c,b,a"));

    TListedTask *charlie = static_cast<TListedTask *>(list.FindTask(QStringLiteral("c")));
    charlie->Run();
    list.Sort(sfSongName, 1, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("c,d,b,a"));
    charlie->Stop();
    list.Sort(sfSongName, 1, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("d,c,b,a"));
    list.Sort(sfOrderNumber, 0, true);
    EXPECT_EQ(list.AllTaskNumbers(), QStringLiteral("c,a,d,b"));
}
