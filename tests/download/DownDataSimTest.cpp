// The download data module and the trial speed-up with real workers against
// the service simulator: which tasks the scheduler starts, StopAll and the
// restart, and trials with their events, results, restored limit, reports on
// the wire and the downloads' restart after them.
#include "ServiceSimFixture.h"

#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "DownTaste.h"
#include "EngineLinks.h"
#include "zantGlobal_Protocol_Json.h"
#include "MainData.h"
#include "MainThread.h"
#include "NetState.h"
#include "RetrySchedule.h"
#include "TelnetData.h"
#include "zantLiteAppData.h"
#include "zantLiteSongBase.h"
#include "zantTelnet.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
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
        Links.reset();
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
        Links = std::make_unique<TEngineLinks>(TelnetDataDM, DownDataDM);
    }

    std::unique_ptr<TEngineLinks> Links;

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

// ------------------------------------------------------------ the grant

// Bytes on disk of the running tasks' data files, per task.
qint64 BytesOnDisk(TDownSongTask *Task)
{
    return QFileInfo(Task->DownDataFile()).size();
}

// What the speed the service grants gives, measured as the operator would:
// bytes on disk over 10 s from 3 s after a change. The transfers together use
// between 0.95 and 1.02 of the total in force; none gets less than a quarter
// of an equal share while it can take more; a transfer held back by its
// server leaves the rest to the others.
struct TGrantCase
{
    const char *Name;
    int Workers;                      // DownThreadMax
    std::vector<const char *> First;  // booked at the start
    std::vector<const char *> Later;  // booked once the first ones run
    double SlowServer = 0;            // the second FTP server's limit, of the grant
    bool Trial = false;               // a trial of twice the grant, then back
};

void PrintTo(const TGrantCase &Case, std::ostream *Out)
{
    *Out << Case.Name;
}

class DownDataGrantTest : public DownDataSimTest, public testing::WithParamInterface<TGrantCase>
{
protected:
    static constexpr double Grant = 1048576;

    // Waits until Count tasks transfer, 3 s more, and measures 10 s; checks
    // the bounds against Total and answers each task's bytes of the window.
    std::vector<qint64> Measure(const QList<TDownSongTask *> &Tasks, int Count, double Total, double SumLow = 0.95)
    {
        EXPECT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == Count; }, 10000));
        EXPECT_TRUE(WaitUntil([&] {
            return std::count_if(Tasks.begin(), Tasks.end(), [](TDownSongTask *Task) { return BytesOnDisk(Task) > 0; })
                >= Count;
        }, 10000));
        // The figures the operator reads never run ahead of the total, also
        // while transfers begin.
        for (int i = 0; i < 30; ++i) {
            SpinFor(100);
            EXPECT_LE(DownDataDM->ActualTotalDownSpeed(), Total * 1.1);
        }
        std::vector<qint64> before;
        for (TDownSongTask *task : Tasks)
            before.push_back(BytesOnDisk(task));
        QElapsedTimer clock;
        clock.start();
        SpinFor(10000);
        const double seconds = double(clock.elapsed()) / 1000.0;
        std::vector<qint64> moved;
        qint64 sum = 0;
        for (int i = 0; i < Tasks.size(); ++i) {
            moved.push_back(BytesOnDisk(Tasks[i]) - before[size_t(i)]);
            sum += moved.back();
        }
        const double ratio = double(sum) / seconds / Total;
        std::string each;
        for (qint64 bytes : moved)
            each += " " + std::to_string(bytes);
        std::printf("[grant] %s: %.3f of %.0f B/s over %.1f s (bytes per task:%s)\n", GetParam().Name, ratio,
                    Total, seconds, each.c_str());
        EXPECT_GE(ratio, SumLow) << each;
        EXPECT_LE(ratio, 1.02) << each;
        // A quarter of an equal share at least, for every running transfer.
        const double quarter = double(sum) / Count / 4;
        for (size_t i = 0; i < moved.size(); ++i) {
            if (moved[i] > 0) {
                EXPECT_GE(double(moved[i]), quarter) << "task " << i;
            }
        }
        return moved;
    }
};

TEST_P(DownDataGrantTest, TheGrantIsUsedAndKept)
{
    const TGrantCase &c = GetParam();
    if (c.SlowServer > 0)
        Sim.Patch(Object({{"ftp", QJsonArray{Object({}), Object({{"limit", qint64(Grant * c.SlowServer)}})}}}));
    CreateModules(c.Workers);
    DownDataDM->SetRatedTotalDownSpeed(Grant);
    QList<TDownSongTask *> tasks;
    for (const char *number : c.First)
        tasks << AddTask(number, true);
    const int running = std::min<int>(int(c.First.size()), c.Workers);
    if (!c.Later.empty()) {
        ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == running; }, 10000));
        SpinFor(2000);
        for (const char *number : c.Later)
            tasks << AddTask(number, true);
    }
    const int all = std::min<int>(int(c.First.size() + c.Later.size()), c.Workers);
    const std::vector<qint64> moved = Measure(tasks, all, Grant);
    if (c.SlowServer > 0) {
        // The held-back transfer gets what its server gives, the other the rest.
        EXPECT_LE(double(moved[1]) / 10 / Grant, c.SlowServer * 1.1);
        EXPECT_GE(double(moved[0]) / 10 / Grant, (1 - c.SlowServer) * 0.9);
    }
    if (c.Trial) {
        TDownTaste &taste = *DownDataDM->DownTaste();
        taste.SetPermitSecond(16);
        taste.SetPermitSpeed(Grant * 2);
        taste.Start();
        Measure(tasks, all, Grant * 2);
        ASSERT_TRUE(WaitUntil([&] { return taste.Status() != tdsTasting; }, 10000));
        EXPECT_EQ(taste.Status(), tdsRetGood) << "the network is fine: " << taste.ActualSpeed();
        EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), Grant);
        // The downloads rest a second and start again under the grant.
        ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == 0; }, 5000));
        Measure(tasks, all, Grant);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownDataGrantTest,
    testing::Values(TGrantCase{"one task", 3, {"100037"}, {}},
                    TGrantCase{"two added together", 3, {"100037", "100039"}, {}},
                    TGrantCase{"a second added while the first runs", 3, {"100037"}, {"100039"}},
                    TGrantCase{"five tasks, three workers", 3, {"100037", "100039", "100041", "100043", "100045"}, {}},
                    TGrantCase{"a server held to a third beside a fast one", 3, {"100037", "100036"}, {}, 1.0 / 3},
                    TGrantCase{"a trial raises the total and restores it", 3, {"100037", "100039"}, {}, 0, true}),
    [](const testing::TestParamInfo<TGrantCase> &Info) { return "Case" + std::to_string(Info.index); });

} // namespace

// ------------------------------------------------------------ download hours

namespace {

QString Sha256Of(const QString &File)
{
    QFile file(File);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// Running downloads stop within a second of a paused hour's start, their
// tasks stay booked with no error and nothing reported as failed; a start
// inside the hour starts nothing; the next hour resumes them from where they
// stopped to files that are byte for byte the service's.
TEST_F(DownDataSimTest, APausedHourPausesAndTheNextResumesToExactFiles)
{
    const QStringList numbers{"100037", "100039"};
    // The service's size and the served one alike: finished songs are checked
    // against the service's size.
    const QJsonObject size = Object({{"FileSize", "900000"}, {"MediaSize", 900000}});
    Sim.Patch(Object({{"catalogue", Object({{"100037", size}, {"100039", size}})}}));
    CreateModules(3);
    // Monday 2024-01-01; the clock is read on the session's thread too.
    auto now = std::make_shared<std::atomic<qint64>>(
        QDateTime(QDate(2024, 1, 1), QTime(9, 59, 0)).toMSecsSinceEpoch());
    DownDataDM->SetClock([now] { return QDateTime::fromMSecsSinceEpoch(now->load()); });
    TDownSchedule schedule;
    schedule.SetHour(10, TDownSchedule::Paused);
    DownDataDM->SetSchedule(schedule);
    DownDataDM->SetRatedTotalDownSpeed(200000);

    QList<TDownSongTask *> tasks;
    for (const QString &number : numbers)
        tasks << AddTask(number.toLatin1().constData(), true);
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(tasks.begin(), tasks.end(), [](TDownSongTask *Task) { return BytesOnDisk(Task) > 50000; });
    }, 10000));

    now->store(QDateTime(QDate(2024, 1, 1), QTime(10, 0, 0)).toMSecsSinceEpoch());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitUntil([&] { return Downloading().DownThreadCount() == 0; }, 3000));
    EXPECT_LT(clock.elapsed(), 1500) << "workers end within a second of the hour";
    EXPECT_TRUE(DownDataDM->LimitInForce().Paused);
    {
        const TDownDataDM::TLimitView limit = DownDataDM->LimitView();
        EXPECT_TRUE(limit.Decision.Paused);
        EXPECT_EQ(limit.Decision.Reason, TDownSchedule::lrPaused);
        EXPECT_EQ(limit.Decision.Until, QDateTime(QDate(2024, 1, 1), QTime(11, 0, 0)));
        EXPECT_EQ(limit.Now, QDateTime(QDate(2024, 1, 1), QTime(10, 0, 0)));
    }
    std::vector<qint64> stoppedAt;
    for (TDownSongTask *task : tasks) {
        EXPECT_EQ(task->State(), dksWaiting) << task->TaskNumber().toStdString();
        EXPECT_EQ(task->ErrorText(), QString());
        stoppedAt.push_back(BytesOnDisk(task));
        EXPECT_LT(stoppedAt.back(), 900000);
    }
    DownDataDM->StartAll();
    SpinFor(1500);
    EXPECT_EQ(Downloading().DownThreadCount(), 0) << "a start inside the paused hour waits";
    for (int i = 0; i < tasks.size(); ++i)
        EXPECT_EQ(BytesOnDisk(tasks[i]), stoppedAt[size_t(i)]);

    now->store(QDateTime(QDate(2024, 1, 1), QTime(11, 0, 0)).toMSecsSinceEpoch());
    ASSERT_TRUE(WaitUntil([&] { return DownDataDM->Downloaded()->Count() == 2; }, 20000));
    {
        const TDownDataDM::TLimitView limit = DownDataDM->LimitView();
        EXPECT_FALSE(limit.Decision.Paused);
        EXPECT_EQ(limit.Decision.Rate, 200000);
        EXPECT_EQ(limit.Decision.Reason, TDownSchedule::lrGrant);
        EXPECT_EQ(limit.Decision.Until, QDateTime(QDate(2024, 1, 8), QTime(10, 0, 0)));
    }
    const QStringList files = QDir(Songs).entryList(QDir::Files);
    for (const QString &number : numbers) {
        const QStringList named = files.filter(number);
        ASSERT_EQ(named.size(), 1) << files.join(u' ').toStdString();
        const QString expected = Sim.ControlGet(QStringLiteral("/media/") + number)
                                     .toObject().value(QStringLiteral("Sha256")).toString().toLower();
        EXPECT_EQ(Sha256Of(Songs + u'/' + named.first()), expected) << number.toStdString();
    }
    // Each file resumed where it stopped, and nothing counted as failed.
    int resumed = 0;
    for (const QJsonValue &transfer : Sim.Requests(QStringLiteral("ftp"), QStringLiteral("TRANSFER")))
        if (transfer.toObject().value(QStringLiteral("offset")).toDouble() > 0)
            ++resumed;
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(Sim.Requests(QStringLiteral("portal"), QStringLiteral("NOTIFY_MYERROR")).size(), 0);
}

// ------------------------------------------------------------ the add

// Songs above the user's level are refused as they are added, with the
// levels in the operator's line, and only those; a service that does not
// answer refuses nothing (the workers find out and say so on the rows).
TEST_F(DownDataSimTest, SongsAboveTheUsersLevelAreRefusedWhenAdded)
{
    CreateModules(1);
    TZantUser user = MainDataDM->MyInfo();
    user.VipName = QStringLiteral("普通用户");
    MainDataDM->SetMyInfo(user);
    QStringList refusedNumbers, lines, added;
    Downloading().OnRefuse.Set([&](const QString &Numbers, const QString &Line) {
        refusedNumbers << Numbers;
        lines << Line;
    });
    Downloading().AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        for (const TDownSongTask *task : Tasks)
            added << task->TaskNumber();
    });
    const QString reason = QStringLiteral("该歌曲仅限更高级别的会员下载！");
    const QString one = QStringLiteral("您的会员级别（普通用户）不够下载这首歌曲，请升级账号或选择其他歌曲。");
    const QString several = QStringLiteral("您的会员级别（普通用户）不够下载这些歌曲，请升级账号或选择其他歌曲。");
    const QJsonObject vip3 = Object({{"VipRequired", 3}});
    const QJsonObject refuse = Object({{"refuse", true}});
    const struct
    {
        const char *name;
        QJsonObject scenario;
        QStringList numbers;
        QStringList added;
        QString refused;  // empty: OnRefuse does not fire
        QString line;
    } cases[] = {
        {"one of two", {}, {"100001", "100011"}, {"100001"}, "100011",
         QStringLiteral("未添加《歌100011》。") + reason + one},
        {"four, three named",
         Object({{"catalogue", Object({{"100015", vip3}, {"100029", vip3}, {"100032", vip3}, {"100033", vip3}})}}),
         {"100015", "100029", "100003", "100032", "100033"}, {"100003"}, "100015,100029,100032,100033",
         QStringLiteral("4 首歌曲未添加：《歌100015》、《歌100029》、《歌100032》等。") + reason + several},
        {"service away", Object({{"portals", QJsonArray{refuse, refuse, refuse}}}), {"100012", "100011"},
         {"100012", "100011"}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        refusedNumbers.clear();
        lines.clear();
        added.clear();
        if (!c.scenario.isEmpty())
            Sim.Patch(c.scenario);
        QJsonArray files;
        for (const QString &number : c.numbers)
            files.append(Object({{"FileNumber", number}, {"SongInfo", Object({{"SongName", QString(QStringLiteral("歌") + number)}})}}));
        BatchAddTasks(&Downloading(), QString::fromUtf8(QJsonDocument(files).toJson(QJsonDocument::Compact)), Songs,
                      TelnetDataDM->Portals(), UserDemo);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(refusedNumbers, c.refused.isEmpty() ? QStringList() : QStringList{c.refused});
        EXPECT_EQ(lines, c.line.isEmpty() ? QStringList() : QStringList{c.line});
    }
}

// ------------------------------------------------------------ automatic retries

namespace {
// A retry "minute" of a few hundred milliseconds for one test, restored after it.
struct TShortRetryMinute
{
    explicit TShortRetryMinute(const char *Ms) : Old(qgetenv("ZANT_RETRY_MINUTE_MS"))
    {
        qputenv("ZANT_RETRY_MINUTE_MS", Ms);
    }
    ~TShortRetryMinute()
    {
        if (Old.isNull())
            qunsetenv("ZANT_RETRY_MINUTE_MS");
        else
            qputenv("ZANT_RETRY_MINUTE_MS", Old);
    }
    const QByteArray Old;
};
} // namespace

// The service away for a while: the tasks that failed for it are retried by
// themselves (with the minutes shortened), fail again while it stays away,
// and finish once it is back, without the operator.
TEST_F(DownDataSimTest, TasksFailedWhileTheServiceWasAwayFinishWhenItReturns)
{
    const TShortRetryMinute minute("400");
    CreateModules(3);
    DownDataDM->SetRatedTotalDownSpeed(0);

    QList<TDownSongTask *> tasks;
    for (const char *number : {"100001", "100002"}) {
        TDownSongTask *task = AddTask(number, false);
        // The song's information arrived while the service was there.
        task->SetPortals(TelnetDataDM->Portals());
        task->GetSongFileInfo(false);
        ASSERT_FALSE(task->SongFileInfo().SongInfo.SongName.isEmpty());
        tasks << task;
    }
    const QJsonObject away = Object({{"refuse", true}});
    Sim.Patch(Object({{"portals", QJsonArray{away, away, away}}}));
    for (TDownSongTask *task : tasks)
        task->Book();

    // Failed for the service, retried, failed again: the waits grow.
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(tasks.begin(), tasks.end(), [](TDownSongTask *Task) {
            return Task->State() == dksError && Task->RetryRound() >= 2 && Task->RetryDue() > 0;
        });
    }, 20000));
    for (TDownSongTask *task : tasks) {
        EXPECT_EQ(task->ErrorClass(), TFailureClass::ServiceUnreachable) << task->ErrorText().toStdString();
        EXPECT_GT(task->RetryDue(), RetryNowMs() - 1000);
    }

    const QJsonObject back = Object({{"refuse", false}});
    Sim.Patch(Object({{"portals", QJsonArray{back, back, back}}}));
    ASSERT_TRUE(WaitUntil([&] { return DownDataDM->Downloaded()->Count() == 2; }, 30000));
    EXPECT_EQ(Downloading().Count(), 0);
}

// Failures the operator must act on are not retried by themselves, nor any
// when the setting switched retries off.
TEST_F(DownDataSimTest, NoAutomaticRetryForTheOperatorsFailuresOrWhenSwitchedOff)
{
    const TShortRetryMinute minute("200");
    CreateModules(3);
    TDownSongTask *task = AddTask("100001", false);
    task->SetError(QStringLiteral("目标目录不可写"), TFailureClass::FolderNotWritable, QString());
    EXPECT_EQ(task->RetryDue(), 0);
    task->SetError(QStringLiteral("访问服务器失败."), TFailureClass::ServerUnreachable, QString());
    EXPECT_GT(task->RetryDue(), 0);

    SharedAppData->SetSetting(QString::fromLatin1(TDownDataDM::AutoRetryKey), QStringLiteral("0"));
    DownDataDM->ReloadRetrySetting();
    EXPECT_FALSE(DownDataDM->AutoRetry());
    EXPECT_EQ(task->RetryDue(), 0) << "the planned retry is dropped";
    SpinFor(800);
    EXPECT_EQ(task->State(), dksError) << "and nothing books it";
}

// ------------------------------------------------------------ a new folder

// A task that filled its disk is started again after the operator chose a
// good folder: its partial file moves there (across filesystems) and the
// download resumes from it and finishes there.
TEST_F(DownDataSimTest, AFullDiskTaskStartedAgainFinishesInTheNewFolder)
{
    const QString small = Root() + QStringLiteral("/small");
    QDir().mkpath(small);
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
    struct TUnmount
    {
        QString Path;
        ~TUnmount() { ::umount2(QFile::encodeName(Path).constData(), MNT_DETACH); }
    } unmount{small};
    // No free-space check before the transfer: the disk fills during it.
    SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("0"));
    const QJsonObject size = Object({{"FileSize", "2000000"}, {"MediaSize", 2000000}});
    Sim.Patch(Object({{"catalogue", Object({{"100037", size}})}}));
    CreateModules(3);
    DownDataDM->SetRatedTotalDownSpeed(0);

    auto *task = new TDownSongTask();
    task->SetTaskNumber(QStringLiteral("100037"));
    task->SetTargetDir(small);
    Downloading().AddNew(task);
    task->Book();
    ASSERT_TRUE(WaitUntil([&] { return task->State() == dksError; }, 20000));
    ASSERT_EQ(task->ErrorClass(), TFailureClass::DiskFull) << task->ErrorText().toStdString();
    const QString oldData = task->DownDataFile();
    const qint64 partial = QFileInfo(oldData).size();
    ASSERT_GT(partial, 0);
    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 5000));

    int started = -1;
    ASSERT_TRUE(StartTasks(&Downloading(), QStringLiteral("100037"), UserDemo, TelnetDataDM->Portals(), true, Songs,
                           &started));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(task->TargetDir(), Songs + u'/');
    EXPECT_FALSE(QFile::exists(oldData)) << "the partial file moved";
    EXPECT_FALSE(QFile::exists(small + u'/' + QFileInfo(task->TaskDataFile()).fileName()));
    {
        // The store knows the new folder: a restart finds the task there.
        TDownSongTask *stored = Downloading().Data()->FindTask(QStringLiteral("100037"));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->TargetDir(), Songs + u'/');
        EXPECT_EQ(stored->DownDataFile(), task->DownDataFile());
        delete stored;
    }
    ASSERT_TRUE(WaitUntil([&] { return DownDataDM->Downloaded()->Count() == 1; }, 20000));
    const QStringList files = QDir(Songs).entryList(QDir::Files);
    const QStringList named = files.filter(QStringLiteral("100037"));
    ASSERT_EQ(named.size(), 1) << files.join(u' ').toStdString();
    const QString expected = Sim.ControlGet(QStringLiteral("/media/100037"))
                                 .toObject().value(QStringLiteral("Sha256")).toString().toLower();
    EXPECT_EQ(Sha256Of(Songs + u'/' + named.first()), expected);
    // The second transfer resumed from the moved part.
    const QJsonArray transfers = Sim.Requests(QStringLiteral("ftp"));
    qint64 lastOffset = -1;
    for (const QJsonValue &entry : transfers)
        if (entry.toObject().value(QStringLiteral("command")).toString() == QLatin1String("TRANSFER"))
            lastOffset = qint64(entry.toObject().value(QStringLiteral("offset")).toDouble());
    EXPECT_GT(lastOffset, 0);
}
