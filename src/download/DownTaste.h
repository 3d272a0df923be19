#pragma once
// The trial speed-up: the service offers a user without membership a short
// trial of member download speed (its length in seconds and the permitted
// speed). Started, the trial raises the downloading list's shared limit to the
// permitted speed, counts the seconds down on a thread of its own while it
// records the highest total speed reached, then puts the previous limit back
// and judges the result: good when the downloads reached more than 80 % of the
// permitted speed, poor otherwise. The service is to hear of the start
// (action 61, object "0") and of the end (action 62, object the speed
// reached): the trial tells them through OnReport, which the program wires to
// the session's action report.
//
//   None --Ready--> Ready --Start--> Tasting --(PermitSecond + 1 s)--> RetGood / RetPoor
//
// Start also works from None or an ended state once an offer is set. While a
// trial runs, Ready, Start and new offers are ignored.
//
// Threads. Ready, Start and the offer setters run on the UI thread. The
// countdown, Stop at its end, and the events OnStartTaste, OnCountDown,
// OnFinishTaste and the final OnStatusChanged run on the trial's own thread:
// their handlers must be safe there and must not wait for the UI thread.
// Every property may be read from any thread.
#include "Event.h"
#include "zantGlobal_Protocol.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QThread;
class TDownSongTaskList;

using TOnCountDownEvent = TEvent<int, const QString &>;        // seconds left, hint
using TOnStatusChangedEvent = TEvent<int, const QString &>;    // TTasteDownStatus, hint
using TOnStartTasteEvent = TEvent<>;
using TOnFinishTasteEvent = TEvent<>;
using TOnTasteReportEvent = TEvent<int, const QString &>;        // action, object id

// What the page is shown of the trial: its status (a TTasteDownStatus
// ordinal), the hint for it, and the permitted and the highest measured
// speed in bytes per second.
struct TTasteView
{
    int Status = 0;
    QString Hint;
    double PermitSpeed = 0;
    double ActualSpeed = 0;

    bool operator==(const TTasteView &) const = default;
};

class TDownTaste
{
public:
    // Keeps the list (not owned); every number 0, status tdsNone.
    explicit TDownTaste(TDownSongTaskList *Downloading);
    // Ends a running countdown at once, without its last events, the result
    // or the report: the list goes with the trial's owner.
    ~TDownTaste();
    TDownTaste(const TDownTaste &) = delete;
    TDownTaste &operator=(const TDownTaste &) = delete;

    TTasteDownStatus Status() const;
    // The offer. A write is ignored while a trial runs or when unchanged.
    int PermitSecond() const;
    void SetPermitSecond(int Value);
    double PermitSpeed() const;
    void SetPermitSpeed(double Value);
    // Total measured speed when the last trial started; bytes per second.
    double OriginSpeed() const;
    // Highest total measured speed seen in any trial since creation.
    double ActualSpeed() const;
    // Seconds left in the running trial (FCount).
    int Count() const;
    // The shared limit in force before the last trial, restored at its end.
    double RatedSpeed() const;
    // While a trial runs, its permitted speed is the total in force: a limit
    // the service grants meanwhile becomes the one restored at its end, and
    // the answer is true. Without a running trial: false, nothing kept.
    bool KeepForAfterTrial(double Value);
    // The text for the current status.
    QString Hint() const;
    // Improvement of the last trial over the speed before it, in percent
    // (ImprovePercentOf).
    int ImprovePercent() const;
    // Free the trial object itself once a trial has ended (on its thread).
    bool FreeOnStop() const;
    void SetFreeOnStop(bool Value);

    // tdsReady, unless a trial runs.
    void Ready();
    // Starts a trial when none runs and an offer (seconds and speed, both
    // not 0) is set; otherwise nothing.
    void Start();
    // Ends the running trial: the result status, the previous limit back,
    // action 62. Called by the countdown; nothing when no trial runs.
    void Stop();
    // Status, hint, permitted and actual speed, read together under the
    // trial's lock.
    TTasteView View() const;

    // The rules of the result: poor when the speed reached is 80 % of the
    // permitted speed or less, good above; the improvement over the speed
    // before the trial in percent, 1000 when it started from 0, otherwise
    // rounded half to even, 0 when it cannot be formed.
    static TTasteDownStatus ResultOf(double ActualSpeed, double PermitSpeed);
    static int ImprovePercentOf(double OriginSpeed, double ActualSpeed);

    TOnCountDownEvent OnCountDown;
    TOnStatusChangedEvent OnStatusChanged;
    TOnStartTasteEvent OnStartTaste;
    TOnFinishTasteEvent OnFinishTaste;
    // The start (on the UI thread) and the end (on the trial's thread) for
    // the service; the handler must be safe on either and must not wait for
    // the UI thread.
    TOnTasteReportEvent OnReport;

private:
    void SetStatus(TTasteDownStatus Value);
    QString HintLocked() const;
    // The trial's own thread.
    void CountDown();
    // Waits Ms milliseconds; false when the trial is being destroyed.
    bool Pause(int Ms);
    // Joins the thread of an earlier trial (or lets it go when called on it).
    void RetireThread();
    void Report(int Action, const QString &ObjectId);

    TDownSongTaskList *const FDownloading;

    mutable std::mutex FLock;  // guards the fields below
    int FCount = 0;
    double FRatedSpeed = 0;
    TTasteDownStatus FStatus = tdsNone;
    int FPermitSecond = 0;
    double FOriginSpeed = 0;
    double FPermitSpeed = 0;
    double FActualSpeed = 0;
    bool FFreeOnStop = false;
    bool FAbort = false;
    std::condition_variable FWake;

    std::unique_ptr<QThread> FThread;  // UI thread only (and the destructor)
    std::shared_ptr<std::atomic<bool>> FThreadEnded;  // set by FThread as its last step
};
