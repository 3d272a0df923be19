/*
 * Runs a timed trial of another total download speed limit and judges whether the connection made
 * use of it. Start notes the current limit and speed, applies the permitted limit and launches a
 * thread that counts down the seconds and records the peak speed. When the count runs out, Stop
 * grades that peak and puts the remembered limit back. FLock guards the state shared between
 * callers and the countdown thread, and events are fired with it released, so that a handler can
 * call the getters.
 */
#include "DownTaste.h"

#include "DownTaskLists.h"
#include "zantGlobal_Protocol_Json.h"

#include <QThread>

#include <chrono>
#include <climits>
#include <cmath>

namespace {

constexpr int ActionTasteStarted = 61;
constexpr int ActionTasteFinished = 62;
constexpr int SecondMs = 1000;
// A result above this share of the permitted speed is good.
constexpr double GoodRatio = 0.8;

} // namespace

TDownTaste::TDownTaste(TDownSongTaskList *Downloading)
    : FDownloading(Downloading)
{
}

// FAbort is set under the lock so that a countdown about to wait cannot miss the wake-up. It then
// leaves without calling Stop, and RetireThread waits for it before the members go.
TDownTaste::~TDownTaste()
{
    {
        std::lock_guard lock(FLock);
        FAbort = true;
    }
    FWake.notify_all();
    RetireThread();
}

TTasteDownStatus TDownTaste::Status() const
{
    std::lock_guard lock(FLock);
    return FStatus;
}

int TDownTaste::PermitSecond() const
{
    std::lock_guard lock(FLock);
    return FPermitSecond;
}

void TDownTaste::SetPermitSecond(int Value)
{
    std::lock_guard lock(FLock);
    if (FStatus != tdsTasting)
        FPermitSecond = Value;
}

double TDownTaste::PermitSpeed() const
{
    std::lock_guard lock(FLock);
    return FPermitSpeed;
}

void TDownTaste::SetPermitSpeed(double Value)
{
    std::lock_guard lock(FLock);
    // Fixed during a trial, because Stop divides the peak by this value to grade the result.
    if (FStatus != tdsTasting)
        FPermitSpeed = Value;
}

double TDownTaste::OriginSpeed() const
{
    std::lock_guard lock(FLock);
    return FOriginSpeed;
}

double TDownTaste::ActualSpeed() const
{
    std::lock_guard lock(FLock);
    return FActualSpeed;
}

int TDownTaste::Count() const
{
    std::lock_guard lock(FLock);
    return FCount;
}

double TDownTaste::RatedSpeed() const
{
    std::lock_guard lock(FLock);
    return FRatedSpeed;
}

bool TDownTaste::FreeOnStop() const
{
    std::lock_guard lock(FLock);
    return FFreeOnStop;
}

void TDownTaste::SetFreeOnStop(bool Value)
{
    std::lock_guard lock(FLock);
    FFreeOnStop = Value;
}

int TDownTaste::ImprovePercent() const
{
    std::lock_guard lock(FLock);
    return ImprovePercentOf(FOriginSpeed, FActualSpeed);
}

int TDownTaste::ImprovePercentOf(double OriginSpeed, double ActualSpeed)
{
    if (OriginSpeed == 0)
        return 1000;
    // From 200 to 500 this gives (500 - 200) / 200 * 100 = 150; a drop in speed gives a negative
    // percentage.
    const double percent = std::nearbyint((ActualSpeed - OriginSpeed) / OriginSpeed * 100);
    // Converting a NaN or an out-of-range double to int is undefined behaviour, so such values
    // become 0 first.
    if (!std::isfinite(percent) || percent < double(INT_MIN) || percent > double(INT_MAX))
        return 0;
    return int(percent);
}

TTasteDownStatus TDownTaste::ResultOf(double ActualSpeed, double PermitSpeed)
{
    // The limit itself counts as poor: 800 of 1000 is 0.8 and gives tdsRetPoor. PermitSpeed must
    // not be 0, which Start ensures by refusing such a trial.
    return ActualSpeed / PermitSpeed <= GoodRatio ? tdsRetPoor : tdsRetGood;
}

// Replaces the limit that Stop will restore, without touching the one in force. False means no
// trial is running and nothing was kept; a negative value during a trial is ignored but still
// returns true.
bool TDownTaste::KeepForAfterTrial(double Value)
{
    std::lock_guard lock(FLock);
    if (FStatus != tdsTasting)
        return false;
    if (Value >= 0)
        FRatedSpeed = Value;
    return true;
}

QString TDownTaste::Hint() const
{
    std::lock_guard lock(FLock);
    return HintLocked();
}

// The caller must hold FLock, as the text depends on several fields that have to match the status.
QString TDownTaste::HintLocked() const
{
    switch (FStatus) {
    case tdsReady:
        return QStringLiteral("开通会员，提升下载速度！");
    case tdsTasting:
        return QString::asprintf("正在试用（剩余%d秒试用结束）", FCount);
    case tdsRetGood:
        return QString::asprintf("试用结束，下载速度最高提升%d%%", ImprovePercentOf(FOriginSpeed, FActualSpeed));
    case tdsRetPoor:
        return QStringLiteral("您的网络欠佳，未能达到会员速度！");
    case tdsNone:
        break;
    }
    return {};
}

TTasteView TDownTaste::View() const
{
    TTasteView view;
    // One lock for all fields, so the status, hint and speeds come from the same moment.
    std::lock_guard lock(FLock);
    view.Status = int(FStatus);
    view.Hint = HintLocked();
    view.PermitSpeed = FPermitSpeed;
    view.ActualSpeed = FActualSpeed;
    return view;
}

void TDownTaste::SetStatus(TTasteDownStatus Value)
{
    QString hint;
    {
        std::lock_guard lock(FLock);
        if (FStatus == Value)
            return;
        FStatus = Value;
        hint = HintLocked();
    }
    OnStatusChanged.FireQuietly(int(Value), hint);
}

void TDownTaste::Ready()
{
    if (Status() != tdsTasting)
        SetStatus(tdsReady);
}

void TDownTaste::Start()
{
    double permitSpeed = 0;
    {
        std::lock_guard lock(FLock);
        if (FStatus == tdsTasting || FPermitSecond == 0 || FPermitSpeed == 0)
            return;
        permitSpeed = FPermitSpeed;
    }
    // The countdown of an earlier trial may still be firing its last event.
    RetireThread();

    const double rated = FDownloading ? FDownloading->TotalRatedSpeed() : 0;
    // Measured before the limit changes below, so it can serve as the baseline for the improvement
    // percentage.
    const double origin = FDownloading ? FDownloading->TotalActualSpeed() : 0;
    {
        std::lock_guard lock(FLock);
        FRatedSpeed = rated;
        FOriginSpeed = origin;
        FCount = FPermitSecond;
    }
    if (FDownloading)
        FDownloading->SetTotalRatedSpeed(permitSpeed);
    // Must precede the thread start, since Stop does nothing unless the status is tdsTasting.
    SetStatus(tdsTasting);
    Report(ActionTasteStarted, QStringLiteral("0"));

    // The countdown may free the trial itself (FreeOnStop): the mark that it
    // has ended is shared with the thread, not held by the trial.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    FThreadEnded = ended;
    FThread.reset(QThread::create([this, ended] {
        CountDown();
        ended->store(true, std::memory_order_release);
    }));
    FThread->start();
}

void TDownTaste::CountDown()
{
    // The trial's own thread.
    OnStartTaste.FireQuietly();
    // Zero is counted too: with 3 permitted seconds the events carry 3, 2, 1 and 0, each followed
    // by a one-second pause.
    for (int s = PermitSecond(); s >= 0; --s) {
        {
            std::lock_guard lock(FLock);
            FCount = s;
        }
        OnCountDown.FireQuietly(s, Hint());
        const double total = FDownloading ? FDownloading->TotalActualSpeed() : 0;
        {
            std::lock_guard lock(FLock);
            // Keeps the highest total seen, so a brief dip does not lower the result.
            if (total > FActualSpeed)
                FActualSpeed = total;
        }
        if (!Pause(SecondMs))
            return;
    }
    Stop();
    OnFinishTaste.FireQuietly();
    // Nothing may use the members after this; the destructor runs on this very thread.
    if (FreeOnStop())
        delete this;
}

// Returns true after the full wait and false as soon as FAbort is set; the predicate also absorbs
// spurious wake-ups.
bool TDownTaste::Pause(int Ms)
{
    std::unique_lock lock(FLock);
    return !FWake.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return FAbort; });
}

void TDownTaste::Stop()
{
    double actual = 0, rated = 0;
    TTasteDownStatus result = tdsNone;
    QString hint;
    {
        std::lock_guard lock(FLock);
        // Only a running trial ends, and only once: without one there is no
        // limit to restore (the one remembered may be none at all, 0, which
        // lifts every limit).
        if (FStatus != tdsTasting)
            return;
        actual = FActualSpeed;
        // Read under the same lock that ends the trial, so a KeepForAfterTrial call either arrives
        // in time to be restored here or returns false.
        rated = FRatedSpeed;
        result = ResultOf(FActualSpeed, FPermitSpeed);
        FStatus = result;
        hint = HintLocked();
    }
    OnStatusChanged.FireQuietly(int(result), hint);
    if (FDownloading)
        FDownloading->SetTotalRatedSpeed(rated);
    Report(ActionTasteFinished, JsonRealText(actual));
}

void TDownTaste::RetireThread()
{
    if (!FThread)
        return;
    // A thread cannot wait for its own end, and a QThread must not be destroyed while it runs.
    if (QThread::currentThread() == FThread.get()) {
        // On the countdown itself (the trial frees itself): the thread object
        // goes once the thread has ended.
        QThread *thread = FThread.release();
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        return;
    }
    FThread->wait();
    // Read after the wait: what the countdown did comes before what follows,
    // also for race checkers (they cannot see into QThread::wait).
    (void)FThreadEnded->load(std::memory_order_acquire);
    FThread.reset();
}

void TDownTaste::Report(int Action, const QString &ObjectId)
{
    OnReport.FireQuietly(Action, ObjectId);
}
