// The automatic retries: which failures are retried after how long, the one
// timer that wakes at the earliest due time, and how a task counts its
// retries (the operator's start and a success begin them again).
#include "TestSupport.h"

#include "DownloadTask.h"
#include "RetrySchedule.h"
#include "SongOutcome.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>

namespace {

class TRetryTask : public TDownloadTask
{
public:
    using TDownloadTask::SetOnError;
};

void Fail(TDownloadTask &Task, TFailureClass Class)
{
    Task.SetError(QStringLiteral("failed"), Class, QStringLiteral("line"));
}

} // namespace

TEST(RetrySchedule, WhichFailuresWaitHowLong)
{
    const qint64 m = 60000;
    const struct { TFailureClass cls; int round; qint64 delay; } cases[] = {
        {TFailureClass::ServiceUnreachable, 0, 1 * m},
        {TFailureClass::ServiceUnreachable, 1, 5 * m},
        {TFailureClass::ServerUnreachable, 2, 15 * m},
        {TFailureClass::ConnectionCut, 0, 1 * m},
        {TFailureClass::ServerUnreachable, 3, 0},  // after the third: the operator
        {TFailureClass::ServiceRefused, 0, 0},
        {TFailureClass::ServerRefusedLogin, 0, 0},
        {TFailureClass::NoRights, 0, 0},
        {TFailureClass::LevelTooLow, 0, 0},
        {TFailureClass::DiskFull, 0, 0},
        {TFailureClass::FolderNotWritable, 0, 0},
        {TFailureClass::FileDamaged, 0, 0},
        {TFailureClass::ServerKeyChanged, 0, 0},
        {TFailureClass::Other, 0, 0},
    };
    TRetrySchedule schedule([](qint64) {});
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.cls) << " round " << c.round);
        EXPECT_EQ(RetryableFailure(c.cls) ? RetryDelayMs(c.round, m) : -1, c.delay > 0 ? c.delay : -1);
        const qint64 before = RetryNowMs();
        const qint64 due = schedule.Plan(c.cls, c.round);
        if (c.delay == 0) {
            EXPECT_EQ(due, 0);
        } else {
            EXPECT_GE(due, before + c.delay);
            EXPECT_LE(due, RetryNowMs() + c.delay);
        }
    }
    schedule.SetEnabled(false);
    EXPECT_EQ(schedule.Plan(TFailureClass::ServiceUnreachable, 0), 0) << "switched off";
}

TEST(RetrySchedule, MinuteLengthFromTheEnvironment)
{
    const struct { const char *value; qint64 minute; } cases[] = {
        {"", 60000}, {"200", 200}, {" 50 ", 50}, {"0", 60000}, {"-5", 60000}, {"abc", 60000},
    };
    const QByteArray old = qgetenv("ZANT_RETRY_MINUTE_MS");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        qputenv("ZANT_RETRY_MINUTE_MS", c.value);
        EXPECT_EQ(RetryMinuteMs(), c.minute);
    }
    if (old.isNull())
        qunsetenv("ZANT_RETRY_MINUTE_MS");
    else
        qputenv("ZANT_RETRY_MINUTE_MS", old);
}

TEST(RetrySchedule, OneTimerWakesAtTheEarliestDueTime)
{
    std::atomic<int> fired{0};
    qint64 firedAt = 0;
    TRetrySchedule schedule([&](qint64 Now) {
        ++fired;
        firedAt = Now;
    });
    const qint64 now = RetryNowMs();
    schedule.Arm(now + 1500);
    schedule.Arm(now + 150);  // earlier: takes over
    schedule.Arm(now + 2000);  // later: the handler arms it when it walks
    schedule.Arm(0);          // nothing
    EXPECT_EQ(schedule.ArmedMs(), now + 150);
    ASSERT_TRUE(WaitUntil([&] { return fired > 0; }, 3000));
    EXPECT_GE(firedAt, now + 150);
    EXPECT_LT(firedAt, now + 1500) << "woke at the earliest, not at a later one";
    EXPECT_EQ(schedule.ArmedMs(), 0);
    // Nothing further is armed: no second wake.
    SpinFor(300);
    EXPECT_EQ(fired, 1);
}

TEST(RetrySchedule, ATaskCountsItsRetries)
{
    TRetrySchedule schedule([](qint64) {});
    TRetryTask task;
    // Three waits, then the task waits for the operator.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Fail(task, TFailureClass::ServerUnreachable);
        EXPECT_GT(task.RetryDue(), 0);
        EXPECT_EQ(task.RetryRound(), round + 1);
        task.BookRetry();
        EXPECT_EQ(task.RetryDue(), 0) << "a retry under way has no due time";
        EXPECT_EQ(task.State(), dksWaiting);
    }
    Fail(task, TFailureClass::ServerUnreachable);
    EXPECT_EQ(task.RetryDue(), 0);
    EXPECT_EQ(task.RetryRound(), 3);

    const struct { const char *name; std::function<void(TRetryTask &)> reset; } resets[] = {
        {"the operator's start", [](TRetryTask &t) { t.Book(); }},
        {"a success", [](TRetryTask &t) { t.SetCompleted(true); }},
    };
    for (const auto &r : resets) {
        SCOPED_TRACE(r.name);
        TRetryTask t;
        Fail(t, TFailureClass::ServiceUnreachable);
        t.BookRetry();
        Fail(t, TFailureClass::ServiceUnreachable);
        ASSERT_EQ(t.RetryRound(), 2);
        r.reset(t);
        EXPECT_EQ(t.RetryDue(), 0);
        EXPECT_EQ(t.RetryRound(), 0);
        t.SetCompleted(false);
        t.SetOnError(false);
        Fail(t, TFailureClass::ServiceUnreachable);
        EXPECT_EQ(t.RetryRound(), 1) << "begins again from the first wait";
    }

    // A failure the operator must act on has no due time, and replaces a planned one.
    TRetryTask t;
    Fail(t, TFailureClass::ConnectionCut);
    ASSERT_GT(t.RetryDue(), 0);
    t.SetError(QStringLiteral("磁盘空间不足"), TFailureClass::DiskFull, QString());
    EXPECT_EQ(t.RetryDue(), 0);
}

// Every class, so one added later is decided on purpose.
TEST(RetrySchedule, OnlyAbsenceAndCutsPassByThemselves)
{
    const TFailureClass passing[] = {TFailureClass::ServiceUnreachable, TFailureClass::ServerUnreachable,
                                     TFailureClass::ConnectionCut};
    for (int i = int(TFailureClass::None); i <= int(TFailureClass::ServerKeyChanged); ++i) {
        const auto klass = TFailureClass(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(RetryableFailure(klass), std::find(std::begin(passing), std::end(passing), klass) != std::end(passing));
    }
}

// The line's next step follows the plan: the automatic retry while one is
// planned, the operator's own when retries are off, the rounds are used up,
// the plan is dropped, or the failure never passes by itself.
TEST(RetrySchedule, TheLineSaysWhetherTheRetryIsAutomatic)
{
    const TFailurePlace place{QStringLiteral("电信一区"), QStringLiteral("10.0.0.5"), QStringLiteral("/songs/")};
    const QString manual = ManualRetryStep(), resume = ManualRetryStep(true);
    const QString autoStep = AutoRetryStep(), autoResume = AutoRetryStep(true);
    const struct
    {
        const char *name;
        TFailureClass klass;
        bool enabled;
        int roundsBefore;  // automatic retries already made
        bool cancel;       // the plan dropped afterwards (retries switched off)
        const QString &ends;
    } cases[] = {
        {"service away, retry planned", TFailureClass::ServiceUnreachable, true, 0, false, autoStep},
        {"server away, last round planned", TFailureClass::ServerUnreachable, true, 2, false, autoStep},
        {"cut, retry planned", TFailureClass::ConnectionCut, true, 0, false, autoResume},
        {"retries off", TFailureClass::ServiceUnreachable, false, 0, false, manual},
        {"cut, retries off", TFailureClass::ConnectionCut, false, 0, false, resume},
        {"rounds used up", TFailureClass::ServerUnreachable, true, 3, false, manual},
        {"plan dropped", TFailureClass::ServerUnreachable, true, 0, true, manual},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TRetrySchedule schedule([](qint64) {});
        schedule.SetEnabled(c.enabled);
        TRetryTask task;
        const QString line = FailureHint(c.klass, place);
        for (int i = 0; i < c.roundsBefore; ++i) {
            task.SetError(QStringLiteral("failed"), c.klass, line);
            task.BookRetry();
        }
        task.SetError(QStringLiteral("访问服务器失败."), c.klass, line);
        if (c.cancel)
            task.CancelRetry();
        const QString shown = task.ErrorHint();
        EXPECT_TRUE(shown.endsWith(c.ends)) << shown.toStdString();
        // What happened stays as it was; only the next step changes.
        const QString head = line.left(line.size() - (c.klass == TFailureClass::ConnectionCut ? resume : manual).size());
        EXPECT_TRUE(shown.startsWith(head)) << shown.toStdString();
        EXPECT_EQ(task.ErrorText().toStdString(), "访问服务器失败.");
    }

    // A line without the operator's retry step is left as it is, planned or not.
    const QString other = FailureHint(TFailureClass::DiskFull, place);
    EXPECT_EQ(RetryHint(other, true), other);
    EXPECT_EQ(RetryHint(QString(), true), QString());
    // The service's song lines end the same way, and turn the same way.
    TDownSongAddr none;
    const QString song = MapSongAddress(-1, none, {}).Hint;
    EXPECT_TRUE(RetryHint(song, true).endsWith(autoStep)) << song.toStdString();
}
