// The download data module without the service: the worker limit from the
// settings, the three lists loaded from tasklist.dat and wired together, the
// shared limit, and the traffic text.
#include "TestSupport.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "DownTaste.h"
#include "MainData.h"

#include <QCoreApplication>
#include <QDir>

namespace {

// Each test creates the module with a bare new and reaches it through the global DownDataDM. The
// main data module has to exist first in the usual case, because the worker limit comes from its
// setting.
class DownDataTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        MainDataDM = new TMainDataDM();
    }

    void TearDown() override
    {
        // Deleting a null pointer does nothing, so a test that made no download module, or already
        // deleted it, can end here too.
        delete DownDataDM;
        delete MainDataDM;
        // The fixture set this global itself, so it also clears it; otherwise the next test would
        // start with a dangling pointer.
        MainDataDM = nullptr;
        SandboxTest::TearDown();
    }

    static QStringList Numbers(const TDownSongTaskList &List)
    {
        // An empty list gives an empty text, and without SkipEmptyParts that would split into one
        // empty number instead of none.
        return List.AllTaskNumbers().split(u',', Qt::SkipEmptyParts);
    }
};

TEST_F(DownDataTest, WorkerLimitFromTheSetting)
{
    struct Case { int Setting; int Limit; };
    // 1 to 5 are taken as they are. Outside that range the limit becomes 5 and not the nearest
    // bound: 0 gives 5, not 1.
    for (const Case c : {Case{3, 3}, Case{1, 1}, Case{5, 5}, Case{0, 5}, Case{6, 5}, Case{-1, 5}}) {
        MainDataDM->SetDownThreadMax(c.Setting);
        new TDownDataDM();
        EXPECT_EQ(DownDataDM->Downloading()->DownThreadCountMax(), c.Limit) << c.Setting;
        delete DownDataDM;
        // The deleted module must leave the global null, since TearDown deletes through the same
        // pointer again.
        EXPECT_EQ(DownDataDM, nullptr);
    }
    // Without a main data module: as without a setting.
    delete MainDataDM;
    MainDataDM = nullptr;
    new TDownDataDM();
    EXPECT_EQ(DownDataDM->Downloading()->DownThreadCountMax(), 5);
}

TEST_F(DownDataTest, CreationLoadsAndWiresTheListsAndStartsTheScheduler)
{
    {
        // One store writes tasks of all three lists first.
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        const QString songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(songs);
        auto add = [&](const char *Number, bool Completed, bool Recycled) {
            TDownSongTask task;
            task.SetTaskNumber(QString::fromLatin1(Number));
            task.SetTargetDir(songs);
            EXPECT_GE(store.InsertATask(&task), 1) << Number;
            if (Completed) {
                task.SetCompleted(true);
                store.UpdateATask(&task);
            }
            if (Recycled)
                store.RecycleATask(&task);
        };
        add("100001", false, false);
        add("100002", false, false);
        add("100003", true, false);
        add("100004", false, true);
        add("100005", true, true);
    }

    new TDownDataDM();
    TDownDataDM &dm = *DownDataDM;
    QStringList downloading = Numbers(*dm.Downloading());
    downloading.sort();
    EXPECT_EQ(downloading, QStringList({"100001", "100002"}));
    EXPECT_EQ(Numbers(*dm.Downloaded()), QStringList{"100003"});
    QStringList recycled = Numbers(*dm.Recycled());
    recycled.sort();
    EXPECT_EQ(recycled, QStringList({"100004", "100005"}));

    EXPECT_EQ(dm.Downloading()->DownloadedDataList(), dm.Downloaded());
    EXPECT_EQ(dm.Downloading()->RecycledDataList(), dm.Recycled());
    EXPECT_EQ(dm.Downloaded()->DownloadingDataList(), dm.Downloading());
    EXPECT_EQ(dm.Downloaded()->RecycledDataList(), dm.Recycled());
    EXPECT_EQ(dm.Recycled()->DownloadingDataList(), dm.Downloading());
    EXPECT_EQ(dm.Recycled()->DownloadedDataList(), dm.Downloaded());
    ASSERT_NE(dm.DownTaste(), nullptr);
    EXPECT_EQ(dm.DownTaste()->Status(), tdsNone);

    EXPECT_EQ(dm.RatedTotalDownSpeed(), 50000) << "until the service grants a speed";
    EXPECT_FALSE(dm.LimitView().Granted) << "the start value is no grant";
    EXPECT_EQ(dm.LimitView().Decision.Reason, TDownSchedule::lrGrant);
    EXPECT_TRUE(dm.SchedulerActive());
    EXPECT_EQ(dm.ActualTotalDownSpeed(), 0);

    // Loaded tasks are not booked: the scheduler leaves them alone.
    SpinFor(1200);
    EXPECT_EQ(dm.Downloading()->DownThreadCount(), 0);

    dm.SetRatedTotalDownSpeed(-5);
    EXPECT_EQ(dm.RatedTotalDownSpeed(), 50000);
    EXPECT_FALSE(dm.LimitView().Granted) << "an ignored value grants nothing";
    dm.SetRatedTotalDownSpeed(80000);
    EXPECT_EQ(dm.Downloading()->TotalRatedSpeed(), 80000);
    EXPECT_TRUE(dm.LimitView().Granted);

    // A grant repeated by a status answer during a trial does not cut the
    // trial short; it is the limit the trial's end restores.
    TDownTaste &taste = *dm.DownTaste();
    taste.SetPermitSecond(30);
    taste.SetPermitSpeed(200000);
    taste.Start();
    ASSERT_EQ(taste.Status(), tdsTasting);
    dm.SetRatedTotalDownSpeed(90000);
    EXPECT_EQ(dm.RatedTotalDownSpeed(), 200000);
    taste.Stop();
    EXPECT_EQ(dm.RatedTotalDownSpeed(), 90000);

    dm.StopAll();
    EXPECT_FALSE(dm.SchedulerActive());
}

// A booked task starts at the UI thread's next turn after StartSoon, not at
// the scheduler's next tick; a stopped scheduler starts nothing, however
// often it is asked.
TEST_F(DownDataTest, StartSoonStartsABookedTaskBeforeTheNextTickUnlessStopped)
{
    {
        TDownTaskData store(QStringLiteral("tasklist.dat"));
        const QString songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(songs);
        TDownSongTask task;
        task.SetTaskNumber(QStringLiteral("100001"));
        task.SetTargetDir(songs);
        ASSERT_GE(store.InsertATask(&task), 1);
    }
    struct Case { bool Stopped; bool Starts; };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        new TDownDataDM();
        TDownDataDM &dm = *DownDataDM;
        ASSERT_EQ(dm.Downloading()->Count(), 1);
        TDownSongTask *task = dm.Downloading()->Items(0);
        if (c.Stopped)
            dm.StopAll();
        task->Book();
        ASSERT_EQ(task->State(), dksWaiting);
        dm.StartSoon();
        dm.StartSoon();
        // The posted work only: the tick, a second after the module's
        // creation, is not due yet.
        QCoreApplication::processEvents();
        EXPECT_EQ(task->State() != dksWaiting, c.Starts) << "stopped " << c.Stopped;
        dm.StopAll();
        dm.WaitAllTaskEnd();
        delete DownDataDM;
    }
}

TEST(DownDataTraffic, ItemsPerServerInOrderOfFirstAppearance)
{
    struct Case { const char *Name; QList<TServerTraffic> Workers; const char *Text; };
    // Amounts have two decimals and are padded to eight characters, so 250.00 gets two leading
    // spaces while 123456789.50 is not cut. A worker at -1 counts as zero, yet its server is still
    // listed.
    const Case cases[] = {
        {"none", {}, ""},
        {"two servers", {{1, 1500}, {4, 250}}, R"("1": 1500.00,"4":  250.00)"},
        {"summed, first appearance first", {{4, 1000}, {1, 500}, {4, 2500}}, R"("4": 3500.00,"1":  500.00)"},
        {"not measured yet adds nothing", {{2, -1}, {2, 800.126}}, R"("2":  800.13)"},
        {"only unmeasured", {{3, -1}}, R"("3":    0.00)"},
        {"wider than eight", {{1, 123456789.5}}, R"("1":123456789.50)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TDownDataDM::FormatTrafficInfo(c.Workers).toStdString(), c.Text) << c.Name;
}

TEST_F(DownDataTest, TrafficInfoAnswersADashWhenNothingChanged)
{
    new TDownDataDM();
    // This first answer is not checked; it gives the later calls something to compare with.
    DownDataDM->TrafficInfo();
    // No worker: the empty text again, and again.
    EXPECT_EQ(DownDataDM->TrafficInfo(), QStringLiteral("-"));
    EXPECT_EQ(DownDataDM->TrafficInfo(), QStringLiteral("-"));
}

} // namespace
