// The trial speed-up without downloads: its rules, its states and hints, the
// countdown's rhythm, the shared limit raised and restored, and an early end
// when the trial goes away.
#include "TestSupport.h"

#include "DownTaskLists.h"
#include "DownTaste.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

namespace {

TEST(DownTasteRules, ResultAndImprovement)
{
    struct Case { double Origin, Actual, Permit; TTasteDownStatus Result; int Percent; };
    const Case cases[] = {
        {100000, 170000, 200000, tdsRetGood, 70},   // 0.85 of the permitted speed
        {100000, 160000, 200000, tdsRetPoor, 60},   // exactly 0.8 is poor
        {0, 170000, 200000, tdsRetGood, 1000},      // from nothing
        {0, 0, 200000, tdsRetPoor, 1000},
        {200, 201, 1000, tdsRetPoor, 0},            // 0.5 % rounds to the even 0
        {200, 203, 1000, tdsRetPoor, 2},            // 1.5 % rounds to the even 2
        {100000, 50000, 100000, tdsRetPoor, -50},   // slower than before
        {1e-300, 1e300, 1, tdsRetGood, 0},          // beyond any integer: 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Origin << " -> " << c.Actual << " of " << c.Permit);
        EXPECT_EQ(TDownTaste::ResultOf(c.Actual, c.Permit), c.Result);
        EXPECT_EQ(TDownTaste::ImprovePercentOf(c.Origin, c.Actual), c.Percent);
    }
}

// What the trial's events told, from whichever thread they came.
class TTasteLog
{
public:
    explicit TTasteLog(TDownTaste &Taste)
    {
        FClock.start();
        Taste.OnCountDown.Set([this](int Count, const QString &Hint) {
            Add(QStringLiteral("count %1 %2").arg(Count).arg(Hint));
        });
        Taste.OnStatusChanged.Set([this](int Status, const QString &Hint) {
            Add(QStringLiteral("status %1 %2").arg(Status).arg(Hint));
        });
        Taste.OnStartTaste.Set([this] { Add(QStringLiteral("start")); });
        Taste.OnFinishTaste.Set([this] { Add(QStringLiteral("finish")); });
        Taste.OnReport.Set([this](int Action, const QString &ObjectId) {
            std::lock_guard lock(FLock);
            FReports << QStringLiteral("%1 %2").arg(Action).arg(ObjectId);
        });
    }

    // What the trial told the service: "<action> <object id>".
    QStringList Reports() const
    {
        std::lock_guard lock(FLock);
        return FReports;
    }

    QStringList Lines() const
    {
        std::lock_guard lock(FLock);
        return FLines;
    }
    QList<qint64> Times() const
    {
        std::lock_guard lock(FLock);
        return FTimes;
    }
    bool Finished() const { return Lines().contains(QStringLiteral("finish")); }

private:
    void Add(const QString &Line)
    {
        std::lock_guard lock(FLock);
        FLines << Line;
        FTimes << FClock.elapsed();
    }

    mutable std::mutex FLock;
    QStringList FLines;
    QStringList FReports;
    QList<qint64> FTimes;
    QElapsedTimer FClock;
};

TEST(DownTaste, TrialCountsDownRestoresTheLimitAndEndsPoorWithoutDownloads)
{
    TDownSongTaskList list;
    list.SetDownThreadCountMax(3);
    list.SetTotalRatedSpeed(50000);
    TDownTaste taste(&list);
    TTasteLog log(taste);
    EXPECT_EQ(taste.Status(), tdsNone);
    EXPECT_EQ(taste.Hint(), QString());

    // Without an offer nothing starts.
    taste.Start();
    EXPECT_EQ(taste.Status(), tdsNone);
    taste.SetPermitSecond(2);
    taste.Start();
    EXPECT_EQ(taste.Status(), tdsNone) << "no permitted speed";

    taste.SetPermitSpeed(200000);
    taste.Ready();
    EXPECT_EQ(taste.Status(), tdsReady);
    EXPECT_EQ(taste.Hint(), QStringLiteral("开通会员，提升下载速度！"));

    taste.Start();
    EXPECT_EQ(taste.Status(), tdsTasting);
    EXPECT_EQ(log.Reports(), QStringList({"61 0"})) << "the start, told at once";
    EXPECT_EQ(list.TotalRatedSpeed(), 200000);
    EXPECT_EQ(taste.RatedSpeed(), 50000);
    EXPECT_EQ(taste.OriginSpeed(), 0);

    // While it runs, the offer, Ready and Start are ignored.
    taste.SetPermitSecond(30);
    taste.SetPermitSpeed(1);
    taste.Ready();
    taste.Start();
    EXPECT_EQ(taste.Status(), tdsTasting);
    EXPECT_EQ(taste.PermitSecond(), 2);
    EXPECT_EQ(taste.PermitSpeed(), 200000);

    ASSERT_TRUE(WaitUntil([&] { return log.Finished(); }, 6000));
    const QString ended = QStringLiteral("您的网络欠佳，未能达到会员速度！");
    EXPECT_EQ(log.Lines(), QStringList({
                               "status 1 开通会员，提升下载速度！",
                               "status 2 正在试用（剩余2秒试用结束）",
                               "start",
                               "count 2 正在试用（剩余2秒试用结束）",
                               "count 1 正在试用（剩余1秒试用结束）",
                               "count 0 正在试用（剩余0秒试用结束）",
                               "status 4 " + ended,
                               "finish",
                           }));
    // PermitSecond + 1 counts, a second apart, then the end a second later.
    const QList<qint64> times = log.Times();
    for (int i = 4; i <= 6; ++i) {
        const qint64 gap = times[i] - times[i - 1];
        EXPECT_GE(gap, 950) << i;
        // Generous above: a loaded machine (sanitizer builds, parallel tests)
        // delivers the queued counts late, never early.
        EXPECT_LT(gap, 3000) << i;
    }
    EXPECT_EQ(taste.Status(), tdsRetPoor);
    EXPECT_EQ(taste.Hint(), ended);
    EXPECT_EQ(list.TotalRatedSpeed(), 50000) << "the limit from before the trial";
    EXPECT_EQ(taste.ActualSpeed(), 0);
    // The end with the speed reached, once.
    EXPECT_EQ(log.Reports(), QStringList({"61 0", "62 0"}));

    const TTasteView view = taste.View();
    EXPECT_EQ(view.Status, int(tdsRetPoor));
    EXPECT_EQ(view.Hint, ended);
    EXPECT_EQ(view.PermitSpeed, 200000);
    EXPECT_EQ(view.ActualSpeed, 0);

    // Ended: a new offer is taken, and nothing is left to stop.
    taste.SetPermitSpeed(100000);
    EXPECT_EQ(taste.PermitSpeed(), 100000);
    list.SetTotalRatedSpeed(70000);
    taste.Stop();
    EXPECT_EQ(list.TotalRatedSpeed(), 70000) << "Stop without a trial restores nothing";
    EXPECT_EQ(taste.Status(), tdsRetPoor);
    taste.Ready();
    EXPECT_EQ(taste.Status(), tdsReady);
}

TEST(DownTaste, GoingAwayEndsTheCountdownAtOnce)
{
    TDownSongTaskList list;
    list.SetTotalRatedSpeed(50000);
    auto taste = std::make_unique<TDownTaste>(&list);
    TTasteLog log(*taste);
    taste->SetPermitSecond(30);
    taste->SetPermitSpeed(100000);
    taste->Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().contains(QStringLiteral("count 30 正在试用（剩余30秒试用结束）")); }));

    QElapsedTimer clock;
    clock.start();
    taste.reset();
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_FALSE(log.Finished());
}

} // namespace
