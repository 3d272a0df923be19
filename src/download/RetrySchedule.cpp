/*
 * Decides when a failed download is tried again and keeps a single timer for the earliest such
 * time. Plan turns a failure class and a round into a due time and hands it to Arm, which lowers
 * the shared atomic FArmed from whichever thread it is on and has Restart set the timer on the
 * main thread. When the timer runs out, Fire clears FArmed and calls the due handler, which must
 * arm the next time itself.
 */
#include "RetrySchedule.h"

#include "MainThread.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <array>

namespace {

// The waits before the first, second and third automatic retry, in minutes.
constexpr std::array<int, 3> RetryMinutes{1, 5, 15};
constexpr qint64 DefaultMinuteMs = 60000;
// QTimer counts in int milliseconds: a later due time is reached in steps.
constexpr qint64 LongestWaitMs = 24LL * 3600 * 1000;

std::atomic<TRetrySchedule *> GCurrent{nullptr};

} // namespace

bool RetryableFailure(TFailureClass Class)
{
    // A class not listed here waits for the operator, and so does one added to the enum later.
    switch (Class) {
    case TFailureClass::ServiceUnreachable:
    case TFailureClass::ServerUnreachable:
    case TFailureClass::ConnectionCut:
        return true;
    default:
        return false;
    }
}

// Round is the index into RetryMinutes: round 1 with 60000 gives 5 * 60000 = 300000 ms, and round
// 3 gives -1.
qint64 RetryDelayMs(int Round, qint64 MinuteMs)
{
    if (MinuteMs <= 0 || Round < 0 || Round >= int(RetryMinutes.size()))
        return -1;
    return RetryMinutes[size_t(Round)] * MinuteMs;
}

qint64 RetryMinuteMs()
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable("ZANT_RETRY_MINUTE_MS").trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : DefaultMinuteMs;
}

qint64 RetryNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString RetryHint(const QString &Hint, bool Planned)
{
    if (!Planned)
        return Hint;
    // Only a hint that ends with the exact manual step is changed; text after that step would keep
    // the swap from happening.
    for (const bool resumes : {false, true}) {
        const QString manual = ManualRetryStep(resumes);
        if (Hint.endsWith(manual))
            return Hint.left(Hint.size() - manual.size()) + AutoRetryStep(resumes);
    }
    return Hint;
}

TRetrySchedule::TRetrySchedule(TDueHandler OnDue)
    : FOnDue(std::move(OnDue)), FTimer(std::make_unique<QTimer>()), FMinuteMs(RetryMinuteMs())
{
    FTimer->setSingleShot(true);
    QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(), [this] { Fire(); });
    GCurrent = this;
}

TRetrySchedule::~TRetrySchedule()
{
    TRetrySchedule *self = this;
    // Clears the pointer only while it still names this schedule, so one created later stays
    // current.
    GCurrent.compare_exchange_strong(self, nullptr);
    FTimer->stop();
}

TRetrySchedule *TRetrySchedule::Current()
{
    return GCurrent;
}

void TRetrySchedule::SetEnabled(bool Value)
{
    FEnabled = Value;
}

qint64 TRetrySchedule::Plan(TFailureClass Class, int Round)
{
    if (!FEnabled || !RetryableFailure(Class))
        return 0;
    const qint64 delay = RetryDelayMs(Round, FMinuteMs);
    if (delay < 0)
        return 0;
    const qint64 due = RetryNowMs() + delay;
    Arm(due);
    return due;
}

void TRetrySchedule::Arm(qint64 DueMs)
{
    if (DueMs <= 0)
        return;
    qint64 armed = FArmed;
    // A failed exchange reloads armed, so the comparison runs again with what another thread
    // stored. With 5000 armed, 8000 returns and 3000 replaces it.
    do {
        if (armed > 0 && armed <= DueMs)
            return;
    } while (!FArmed.compare_exchange_weak(armed, DueMs));
    // Failures arrive on worker threads; the timer belongs to its own.
    Platform::RunOnMainThread(FTimer.get(), [this] { Restart(); });
}

void TRetrySchedule::Restart()
{
    const qint64 armed = FArmed;
    if (armed <= 0) {
        FTimer->stop();
        return;
    }
    // An overdue time gives 0 and fires at once. A time 30 hours off waits 24, then Fire finds it
    // still ahead and restarts for the other 6.
    const qint64 wait = std::clamp<qint64>(armed - RetryNowMs(), 0, LongestWaitMs);
    FTimer->start(int(wait));
}

void TRetrySchedule::Fire()
{
    const qint64 now = RetryNowMs();
    qint64 armed = FArmed;
    if (armed > now) {
        // Woken early (a wait longer than the timer counts): wait on.
        Restart();
        return;
    }
    // A time armed meanwhile stays armed; the handler arms the later ones.
    FArmed.compare_exchange_strong(armed, 0);
    // FArmed is cleared before this call; otherwise the passed time would count as the earlier one
    // and Arm would turn the handler's next time away.
    if (FOnDue)
        FOnDue(now);
}
