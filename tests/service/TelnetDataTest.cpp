// The session controller's arithmetic (schedule defaults, the counter's
// period, the Request bits, what one heartbeat reports) and the desktop idle
// time it reports.
#include "ChildProcess.h"
#include "TestSupport.h"

#include "IdleTime.h"
#include "TelnetData.h"

#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QThread>

namespace {

// RepeatHit left at 0 means not given, which FrequencyWithDefaults turns into 30000.
TAppFrequency Schedule(int Interval, int Offline, int Speed, int Mail, int RepeatHit = 0)
{
    return TAppFrequency{Interval, Offline, Speed, Mail, RepeatHit};
}

TEST(TelnetSchedule, DefaultsAndPeriod)
{
    // Each field that is 0 gets its own default and the others stay. In the second check only the
    // speed period and RepeatHit are 0, so they become 2 and 30000 while 2500, 3 and 6 are kept.
    EXPECT_EQ(FrequencyWithDefaults({}), Schedule(20000, 1, 2, 10, 30000));
    EXPECT_EQ(FrequencyWithDefaults(Schedule(2500, 3, 0, 6, 0)), Schedule(2500, 3, 2, 6, 30000));

    struct Case { TAppFrequency Frequency; int Lcm; };
    // The result is the least common multiple and not the product: 3, 4 and 6 give 12, not 72.
    // Only 7, 11 and 13, which share no factor, reach their product of 1001.
    const Case cases[] = {
        {Schedule(0, 1, 2, 10), 10},
        {Schedule(0, 3, 4, 6), 12},
        {Schedule(0, 5, 5, 5), 5},
        {Schedule(0, 7, 11, 13), 1001},
        {Schedule(0, 0, 2, 10), 0},  // a period of 0 is never a divisor
    };
    for (const Case &c : cases)
        EXPECT_EQ(FrequencyLCM(c.Frequency), c.Lcm) << c.Frequency.OfflineDetect << "/" << c.Frequency.SpeedDetect
                                                   << "/" << c.Frequency.MailDetect;
}

TEST(TelnetSchedule, RequestBitsOverOnePeriod)
{
    struct Case { TAppFrequency Frequency; QList<int> Requests; };
    // Multiples of the offline period set bit 1, of the speed period bit 2 and of the mail period
    // bit 4. With 1/2/10, count 2 gives 3 and count 10 gives 7. A period of 0 never sets its bit.
    const Case cases[] = {
        {Schedule(0, 1, 2, 10), {1, 3, 1, 3, 1, 3, 1, 3, 1, 7}},
        {Schedule(0, 3, 4, 6), {0, 0, 1, 2, 0, 5, 0, 2, 1, 0, 0, 7}},
        {Schedule(0, 0, 0, 0), {0, 0, 0}},
    };
    for (const Case &c : cases) {
        QList<int> got;
        // Counts start at 1; at 0 every period would divide and all bits would be set.
        for (int count = 1; count <= c.Requests.size(); ++count)
            got << HeartbeatRequest(c.Frequency, count);
        EXPECT_EQ(got, c.Requests);
    }
}

TEST(TelnetSchedule, FailedPassesWaitLongerUpToTheCap)
{
    struct Case { TTelnetTiming Timing; int Failures; int Wait; };
    // The wait doubles with each failure from the first value: 5000, 10000, 20000, 40000. The
    // fifth would be 80000 and is cut to the cap of 60000. With the timing of 300 and a cap of
    // 1000, the third failure would give 1200 and is cut to 1000.
    const Case cases[] = {
        {{}, 1, 5000},  {{}, 2, 10000}, {{}, 3, 20000},      {{}, 4, 40000},
        {{}, 5, 60000}, {{}, 6, 60000}, {{}, 1000, 60000},   // no overflow after many
        {{1000, 300, 10000, 1000}, 3, 1000},                 // a short cap, as tests set it
        {{1000, 8000, 10000, 6000}, 1, 8000},                // a cap below the first wait keeps the first
    };
    for (const Case &c : cases)
        EXPECT_EQ(TTelnetDataDM::RetryInterval(c.Timing, c.Failures), c.Wait) << c.Failures;
}

TEST(TelnetSchedule, WhetherTheDetectPageSaysTheServiceServes)
{
    // Status 1 marks a portal as up and 0 as down.
    const auto portal = [](int Status) { TPortalRunInfo p; p.Status = Status; return p; };
    struct Case { const char *Name; TDetectResultStatus Status; TPortalRunInfos Portals; bool Served; };
    // One portal that is up is enough, and an empty list does not count as down. Being switched
    // off outweighs a portal that is up, while an answer without a status is taken as serving.
    const Case cases[] = {
        {"switched on, no portal listed", drtEnabled, {}, true},
        {"switched on, one portal up", drtEnabled, {portal(0), portal(1)}, true},
        {"switched on, every portal down", drtEnabled, {portal(0), portal(0)}, false},
        {"switched off", drtDisbled, {portal(1)}, false},
        {"an answer without a status", drtNone, {}, true},
    };
    for (const Case &c : cases) {
        TDetectorResult answer;
        answer.Status = c.Status;
        answer.Portals = c.Portals;
        EXPECT_EQ(TTelnetDataDM::DetectSaysServed(answer), c.Served) << c.Name;
    }
}

TEST(TelnetSchedule, WhatOneHeartbeatReports)
{
    struct Case { const char *Name; int Interval; int VipId; qint64 IdleMs; double Speed;
                  int Onl, Vip, Idle, ActualSpeed; };
    // Idle time counts only beyond a full minute and is then limited to the interval: 600 s idle
    // in a 20 s interval reports 20, and 61 s in a 120 s interval reports 61. Halves round to the
    // even number, so 2.5 gives 2 and 3.5 gives 4. VipSecond equals OnlSecond when VipId is above
    // 0 and is 0 otherwise.
    const Case cases[] = {
        {"idle 45 s", 20000, 0, 45000, 0, 20, 0, 0, 0},
        {"idle exactly a minute", 20000, 0, 60000, 0, 20, 0, 0, 0},
        {"idle 10 min: the interval", 20000, 0, 600000, 0, 20, 0, 20, 0},
        {"idle 61 s, long interval", 120000, 0, 61000, 0, 120, 0, 61, 0},
        {"2.5 s rounds to 2", 2500, 1, 0, 0, 2, 2, 0, 0},
        {"3.5 s rounds to 4", 3500, 2, 0, 0, 4, 4, 0, 0},
        {"speed halves to even", 20000, 0, 0, 2.5, 20, 0, 0, 2},
        {"speed", 20000, 0, 0, 123456.7, 20, 0, 0, 123457},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const TNotifyMyStatusInfo info = HeartbeatStatus(FrequencyWithDefaults(Schedule(c.Interval, 0, 0, 0)), 1001,
                                                         c.VipId, c.IdleMs, c.Speed, QStringLiteral("\"1\": 100.00"));
        EXPECT_EQ(info.UserId, 1001);
        EXPECT_TRUE(info.IsOnlne);
        EXPECT_EQ(info.OnlSecond, c.Onl);
        EXPECT_EQ(info.VipSecond, c.Vip);
        EXPECT_EQ(info.IdleSecond, c.Idle);
        EXPECT_EQ(info.ActualSpeed, c.ActualSpeed);
        EXPECT_EQ(info.Traffic, QStringLiteral("\"1\": 100.00"));
        // The Request bits are no part of this result; HeartbeatRequest works them out from the
        // count.
        EXPECT_EQ(info.Request, 0);
    }
}

// ------------------------------------------------------------ idle time

class IdleTimeTest : public ::testing::Test
{
protected:
    // The variable belongs to the whole process, so it is kept here and put back for the tests
    // that follow.
    void SetUp() override { FDisplay = qgetenv("DISPLAY"); }
    void TearDown() override
    {
        Platform::SetIdleMillisecondsOverride(std::nullopt);
        // A null array means the variable was not set, an empty one that it was set to nothing.
        // Only the first case may unset it again.
        if (FDisplay.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", FDisplay);
        if (FServer.Running()) {
            FServer.Terminate();
            FServer.WaitForFinished(3000);
        }
    }

    QByteArray FDisplay;
    // Declared before the server, so it is destroyed after it and the server's output file does
    // not lose its directory first.
    QTemporaryDir FDir;
    // Started with fork and exec (see ChildProcess.h); it writes its display
    // number into a file.
    TChildProcess FServer;
};

TEST_F(IdleTimeTest, OverrideNoDisplayAndAnXServer)
{
    Platform::SetIdleMillisecondsOverride(600000);
    EXPECT_EQ(Platform::IdleMilliseconds(), 600000);
    // The override must be lifted, or the readings below would return 600000 without looking at a
    // display.
    Platform::SetIdleMillisecondsOverride(std::nullopt);

    qunsetenv("DISPLAY");
    EXPECT_EQ(Platform::IdleMilliseconds(), 0);
    qputenv("DISPLAY", ":987654");  // nothing listens there
    EXPECT_EQ(Platform::IdleMilliseconds(), 0);

    // A display nobody has touched since it started: idle all along. (Without
    // -noreset the server starts afresh whenever its last client leaves, as
    // each reading's does.)
    const QString numberFile = FDir.filePath(QStringLiteral("display"));
    // With -displayfd 1 the server picks a free display itself and prints its number to standard
    // output, which goes into numberFile. No fixed number can then clash with a display already in
    // use.
    if (!FServer.Start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp")}, numberFile))
        GTEST_SKIP() << "no Xvfb";
    // The number is a line of digits among the server's messages.
    QByteArray number;
    ASSERT_TRUE(WaitUntil([&] {
        QFile file(numberFile);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // The last piece after the split has no line end yet. Skipping it keeps the 1 of a
        // half-written 12 from being taken as the number.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {  // whole lines only
            bool isNumber = false;
            lines[i].trimmed().toInt(&isNumber);
            if (isNumber) {
                number = lines[i].trimmed();
                return true;
            }
        }
        return false;
    }, 10000));
    qputenv("DISPLAY", ":" + number);
    QThread::msleep(300);
    const std::int64_t first = Platform::IdleMilliseconds();
    // The server has been untouched for at least the 300 ms slept here; 100 ms are allowed for
    // coarse timing.
    EXPECT_GE(first, 200);
    QThread::msleep(200);
    // Reading the idle time must not count as activity itself, so the second value has to go on
    // growing from the first.
    EXPECT_GE(Platform::IdleMilliseconds(), first + 150);
}

} // namespace
