// The download data module and the trial speed-up with real workers against
// the service simulator: which tasks the scheduler starts, StopAll and the
// restart, and trials with their events, results, restored limit, reports on
// the wire and the downloads' restart after them.
#include "ServiceSimFixture.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "DownTaste.h"
#include "KovaJson.h"
#include "MainData.h"
#include "MainThread.h"
#include "NetState.h"
#include "TelnetData.h"
#include "zantLiteAppData.h"
#include "zantLiteSongBase.h"
#include "zantTelnet.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <mutex>

namespace {

constexpr int UserDemo = 1001;  // the simulator's user "demo" (no VIP level)

QJsonObject Object(std::initializer_list<QPair<QString, QJsonValue>> Members)
{
    return QJsonObject(Members);
}

class DownDataSimTest : public ServiceSimTest
{
protected:
    void SetUp() override
    {
        ServiceSimTest::SetUp();
        if (HasFatalFailure())
            return;
        Platform::SetInternetConnectedOverride(true);
        InitDownloadResources();
        RepeatSpace = 0;
        SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("1"));
        Songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(Songs);
    }

    void TearDown() override
    {
        if (DownDataDM) {
            // The workers use the session controller's client: they end first.
            DownDataDM->StopAll();
            EXPECT_TRUE(WaitUntil([] { return DownDataDM->Downloading()->DownThreadCount() == 0; }, 15000));
        }
        delete DownDataDM;
        delete TelnetDataDM;
        delete MainDataDM;
        MainDataDM = nullptr;
        FreeSharedSongBase();
        FreeDownloadResources();
        Platform::SetInternetConnectedOverride(std::nullopt);
        SetTelnetTiming({});
        ServiceSimTest::TearDown();
    }

    // The modules as the program creates them, with a signed-in user.
    void CreateModules(int DownThreadMax)
    {
        MainDataDM = new TMainDataDM();
        MainDataDM->SetDownThreadMax(DownThreadMax);
        TZantUser user;
        user.UserId = UserDemo;
        user.UserName = QStringLiteral("demo");
        MainDataDM->SetMyInfo(user);
        new TTelnetDataDM();
        TelnetDataDM->Portals()->SetDesKey(Sim.Scenario().value(QStringLiteral("app_for")).toString());
        new TDownDataDM();
    }

    TDownloadingDataList &Downloading() const { return *DownDataDM->Downloading(); }

    TDownSongTask *AddTask(const char *Number, bool Booked)
    {
        auto *task = new TDownSongTask();
        task->SetTaskNumber(QString::fromLatin1(Number));
        task->SetTargetDir(Songs);
        Downloading().AddNew(task);
        if (Booked)
            task->Book();
        return task;
    }

    static QStringList Running(const QList<TDownSongTask *> &Tasks)
    {
        QStringList numbers;
        for (const TDownSongTask *task : Tasks)
            if (task->HasDownloadThrd())
                numbers << task->TaskNumber();
        return numbers;
    }

    QJsonArray Actions() const { return Sim.Requests(QStringLiteral("portal"), QStringLiteral("NOTIFY_MYACTION")); }

    QString Songs;
};

// ------------------------------------------------------------ the scheduler

TEST_F(DownDataSimTest, SchedulerStartsTheFirstWaitingTaskAndStopAllLetsThemStartAgain)
{
    // Workers stay busy while the service takes its time over the address.
    Sim.Patch(Object({{"commands", Object({{"GET_DOWNSONGADDR", Object({{"delay_ms", 6000}})}})}}));
    CreateModules(3);
    TDownSongTask *r1 = AddTask("100001", true);
    TDownSongTask *r2 = AddTask("100003", true);
    ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == 2; }, 3000));

    // Two running, three slots; at once: a recycled booked task, a paused one
    // and five waiting ones.
    TDownSongTask *recycled = AddTask("100004", true);
    recycled->SetRecycled(true);
    TDownSongTask *paused = AddTask("100005", false);
    QList<TDownSongTask *> waiting;
    for (const char *number : {"100006", "100007", "100008", "100009", "100010"})
        waiting << AddTask(number, true);
    ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == 3; }, 3000));
    SpinFor(1200);  // another tick: no slot left
    const QList<TDownSongTask *> all{r1, r2, recycled, paused, waiting[0], waiting[1], waiting[2], waiting[3], waiting[4]};
    EXPECT_EQ(Running(all), QStringList({"100001", "100003", "100006"}));
    EXPECT_EQ(recycled->State(), dksWaiting);
    EXPECT_EQ(paused->State(), dksPausing);
    EXPECT_EQ(waiting[1]->State(), dksWaiting);
    EXPECT_EQ(r1->UserID(), UserDemo);
    EXPECT_EQ(r1->Portals(), TelnetDataDM->Portals());

    // StopAll: the scheduler stops, the workers are asked to end and the
    // tasks stay booked. The wait gives up after about a second.
    DownDataDM->StopAll();
    EXPECT_FALSE(DownDataDM->SchedulerActive());
    QElapsedTimer clock;
    clock.start();
    DownDataDM->WaitAllTaskEnd();
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_LT(clock.elapsed(), 2500);
    ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == 0; }, 10000));
    for (TDownSongTask *task : {r1, r2, waiting[0]}) {
        EXPECT_EQ(task->State(), dksWaiting) << task->TaskNumber().toStdString();
        EXPECT_EQ(task->ErrorText(), QString());
    }
    clock.restart();
    DownDataDM->WaitAllTaskEnd();
    EXPECT_LT(clock.elapsed(), 100) << "nothing runs";
    SpinFor(1200);
    EXPECT_EQ(Downloading().DownThreadCount(), 0) << "no scheduler";

    // One pass starts them again, the first three waiting in list order.
    Sim.Patch(Object({{"commands", Object({{"GET_DOWNSONGADDR", QJsonValue::Null}})}}));
    DownDataDM->StartAll();
    EXPECT_EQ(Running(all), QStringList({"100001", "100003", "100006"}));
}

// ------------------------------------------------------------ trials

// What the trial's events told, from whichever thread they came. Only the two
// events the window handles: the module has the others.
class TTasteLog
{
public:
    explicit TTasteLog(TDownTaste &Taste)
    {
        Taste.OnCountDown.Set([this](int Count, const QString &) { Add(QStringLiteral("count %1").arg(Count)); });
        Taste.OnStatusChanged.Set([this](int Status, const QString &) {
            Add(QStringLiteral("status %1%2").arg(Status).arg(Platform::IsMainThread() ? " (UI)" : ""));
        });
    }

    QStringList Lines() const
    {
        std::lock_guard lock(FLock);
        return FLines;
    }
    bool Finished() const
    {
        const QStringList lines = Lines();
        return !lines.isEmpty() && (lines.last() == QStringLiteral("status 3") || lines.last() == QStringLiteral("status 4"));
    }

private:
    void Add(const QString &Line)
    {
        std::lock_guard lock(FLock);
        FLines << Line;
    }

    mutable std::mutex FLock;
    QStringList FLines;
};

TEST_F(DownDataSimTest, GoodTrialFromIdleStartsADownloadAndTheSchedulerAfterIt)
{
    // Every song from the first FTP server, at most 400 000 bytes per second.
    Sim.Patch(Object({{"assign_server", 0}, {"ftp", QJsonArray{Object({{"limit", 400000}})}}}));
    CreateModules(1);
    TDownSongTask *task = AddTask("100002", false);  // 60 MB, paused
    DownDataDM->SetRatedTotalDownSpeed(300000);
    TDownTaste &taste = *DownDataDM->DownTaste();
    TTasteLog log(taste);

    taste.SetPermitSecond(3);
    taste.SetPermitSpeed(200000);
    taste.Start();
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 200000);
    // Nothing was downloading: the module books the first task and starts it.
    ASSERT_TRUE(WaitUntil([&] { return task->HasDownloadThrd(); }, 2000));
    ASSERT_TRUE(WaitUntil([&] { return log.Finished(); }, 8000));

    EXPECT_EQ(log.Lines(), QStringList({"status 2 (UI)", "count 3", "count 2", "count 1", "count 0", "status 3"}));
    EXPECT_EQ(taste.Status(), tdsRetGood) << taste.ActualSpeed();
    EXPECT_EQ(taste.OriginSpeed(), 0);
    EXPECT_EQ(taste.Hint(), QStringLiteral("试用结束，下载速度最高提升1000%"));
    EXPECT_GT(taste.ActualSpeed(), 160000);
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 300000) << "the limit from before the trial";

    // The service heard of the start and of the speed reached.
    const auto trialReports = [this] {
        QStringList sent;
        for (const QJsonValue &action : Actions()) {
            const QJsonObject entry = action.toObject();
            if (entry.value(QStringLiteral("params")).toObject().value(QStringLiteral("Action")).toString().startsWith(u'6'))
                sent << entry.value(QStringLiteral("params_raw")).toString();
        }
        return sent;
    };
    ASSERT_TRUE(WaitUntil([&] { return trialReports().size() == 2; }, 3000)) << trialReports().join(u' ').toStdString();
    EXPECT_EQ(trialReports(), QStringList({R"({"UserId":"1001","Action":"61","ObjectId":"0"})",
                                           R"({"UserId":"1001","Action":"62","ObjectId":")" + JsonRealText(taste.ActualSpeed()) + R"("})"}));

    // Then the downloads stop, rest a second and start again with the scheduler.
    ASSERT_TRUE(WaitUntil([&] { return !DownDataDM->SchedulerActive(); }, 1000));
    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 1000)) << "its worker was asked to end";
    EXPECT_EQ(task->State(), dksWaiting) << "still booked";
    ASSERT_TRUE(WaitUntil([&] { return DownDataDM->SchedulerActive(); }, 3000));
    EXPECT_TRUE(WaitUntil([&] { return task->HasDownloadThrd(); }, 3000)) << "the booked task runs again";
}

TEST_F(DownDataSimTest, OfferFromTheHeartbeatThenAPoorTrialWhileDownloading)
{
    // The first FTP server gives 100 000 bytes per second; the service offers
    // a trial of a million in every status answer.
    Sim.Patch(Object({{"assign_server", 0},
                      {"ftp", QJsonArray{Object({{"limit", 100000}})}},
                      {"frequency", Object({{"Interval", "150"}})},
                      {"taste", Object({{"request_mask", 0}, {"PermitSecond", "1"}, {"PermitSpeed", "1000000"}})}}));
    SetTelnetTiming({1000, 300, 10000});
    CreateModules(1);
    TDownSongTask *task = AddTask("100002", true);
    ASSERT_TRUE(WaitUntil([] { return DownDataDM->ActualTotalDownSpeed() > 0; }, 5000));
    TDownTaste &taste = *DownDataDM->DownTaste();
    TTasteLog log(taste);

    // While downloading, a status answer's offer makes the trial ready, on the UI thread.
    TelnetDataDM->Start();
    ASSERT_TRUE(WaitUntil([&] { return taste.Status() == tdsReady; }, 8000));
    EXPECT_EQ(log.Lines(), QStringList{"status 1 (UI)"});
    EXPECT_EQ(taste.PermitSecond(), 1);
    EXPECT_EQ(taste.PermitSpeed(), 1000000);
    const QJsonArray beats = Sim.WaitForRequests(2, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"));
    ASSERT_GE(beats.size(), 1);
    const QJsonObject beat = beats[0].toObject().value(QStringLiteral("params")).toObject();
    EXPECT_GT(beat.value(QStringLiteral("ActualSpeed")).toString().toInt(), 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^"1": *\d+\.\d\d$)")).match(beat.value(QStringLiteral("Traffic")).toString()).hasMatch())
        << beat.value(QStringLiteral("Traffic")).toString().toStdString();
    TelnetDataDM->Stop();

    const double before = DownDataDM->RatedTotalDownSpeed();
    taste.Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Finished(); }, 6000));
    EXPECT_EQ(log.Lines(), QStringList({"status 1 (UI)", "status 2 (UI)", "count 1", "count 0", "status 4"}));
    EXPECT_EQ(taste.Status(), tdsRetPoor) << taste.ActualSpeed();
    EXPECT_EQ(taste.Hint(), QStringLiteral("您的网络欠佳，未能达到会员速度！"));
    EXPECT_GT(taste.OriginSpeed(), 0);
    EXPECT_GT(taste.ActualSpeed(), 0);
    EXPECT_LE(taste.ActualSpeed(), 800000);
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), before);
    EXPECT_TRUE(task->Booked() || task->HasDownloadThrd());
}

} // namespace
