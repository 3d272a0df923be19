#pragma once
// Automatic retries of downloads that failed because something outside was
// away for a while (the song service, a download server, a cut connection):
// which failures are retried, after how long (1, 5 and 15 minutes, then the
// task waits for the operator), and the one timer that wakes when the
// earliest retry is due.
//
// The due time of a retry is kept on the task itself (TDownloadTask::
// RetryDue); the schedule only keeps the earliest of them, so an idle list
// costs nothing: no timer per task and no walk of the list until a retry is
// due. Whoever owns the schedule (the download data module) walks its list
// when the timer fires and books the tasks that are due.
//
//   TRetrySchedule schedule([](qint64 NowMs) { ...book the due tasks, Arm(next)... });
//   qint64 due = TRetrySchedule::Current()->Plan(Class, Round);  // 0: no retry
//
// Threads. Plan, Arm, Enabled and SetEnabled may be called from any thread
// (failures are written on worker threads); the timer and the due handler run
// on the thread that created the schedule (the UI thread). Create and destroy
// it there.
//
// Failures. None: a failure that is not retried gets no due time.
#include "FtpOutcome.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

class QTimer;

// Whether a failure of Class may go away by itself (the service or a server
// away, a connection cut), so that trying again later can help.
bool RetryableFailure(TFailureClass Class);
// How long to wait before the automatic retry that follows Round retries
// already made: 1, 5, 15 minutes of MinuteMs; -1 when the task is to wait for
// the operator (after the third, or MinuteMs not above 0).
qint64 RetryDelayMs(int Round, qint64 MinuteMs);
// The length of a retry "minute" in milliseconds: 60000, or the value of
// ZANT_RETRY_MINUTE_MS when it holds a positive integer (tests shorten the
// delays with it).
qint64 RetryMinuteMs();
// The current time as the due times count it: milliseconds since 1970 UTC.
qint64 RetryNowMs();
// A failure's line as the task shows it: while an automatic retry is Planned,
// a line that ends with the operator's retry step (ManualRetryStep) ends with
// the automatic one instead, so that it does not ask for a press the program
// is about to make itself; otherwise the line as it is.
QString RetryHint(const QString &Hint, bool Planned);

class TRetrySchedule
{
public:
    using TDueHandler = std::function<void(qint64 NowMs)>;

    // Becomes the process's Current schedule. OnDue runs on this thread when
    // the earliest armed time has come; it arms the next itself.
    explicit TRetrySchedule(TDueHandler OnDue);
    ~TRetrySchedule();
    TRetrySchedule(const TRetrySchedule &) = delete;
    TRetrySchedule &operator=(const TRetrySchedule &) = delete;

    // The schedule of the process; null when there is none (then nothing is
    // retried).
    static TRetrySchedule *Current();

    // Automatic retries on (the default) or off.
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);

    // The due time (RetryNowMs based) of the retry of a failure of Class
    // after Round retries, and the timer armed for it; 0 when it is not
    // retried (not retryable, switched off, or the rounds used up).
    qint64 Plan(TFailureClass Class, int Round);
    // Wakes the due handler at DueMs unless an earlier wake is armed
    // already; DueMs 0 or below does nothing.
    void Arm(qint64 DueMs);
    // The time the timer is armed for; 0 when none.
    qint64 ArmedMs() const { return FArmed; }

private:
    // This thread: (re)starts the timer for FArmed.
    void Restart();
    void Fire();

    TDueHandler FOnDue;
    std::unique_ptr<QTimer> FTimer;
    std::atomic<bool> FEnabled{true};
    std::atomic<qint64> FArmed{0};
    qint64 FMinuteMs;
};
