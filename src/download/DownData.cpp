#include "DownData.h"

#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaste.h"
#include "MainData.h"
#include "MainThread.h"
#include "Paths.h"
#include "RetrySchedule.h"
#include "TaskStoreBackup.h"
#include "TelnetData.h"
#include "zantLiteAppData.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>

TDownDataDM *DownDataDM = nullptr;

namespace {

const QString TaskListFile = QStringLiteral("tasklist.dat");
constexpr int TickMs = 1000;
// How often the hour is looked at: an hour's start takes effect within it.
constexpr int HoursTickMs = 500;
// The limit in force until the service grants one, bytes per second.
constexpr double InitialRatedSpeed = 50000;
constexpr int WaitWorkersMs = 1000;
// After a trial the downloads rest this long before they start again.
constexpr int RestAfterTasteMs = 1000;
// The least time between two of StartSoon's passes.
constexpr qint64 SoonPassGapMs = 100;

// The store's check started by CheckStoreAhead, until the module takes it.
std::mutex GAheadLock;
std::optional<std::future<TStoreStartReport>> GAheadCheck;

// The last traffic text answered, for the whole process.
std::mutex GTrafficLock;
QString GLastTraffic;

} // namespace

TDownDataDM::TDownDataDM()
    : tmrMain(std::make_unique<QTimer>()), tmrHours(std::make_unique<QTimer>()),
      FClock([] { return QDateTime::currentDateTime(); })
{
    tmrMain->setInterval(TickMs);
    QObject::connect(tmrMain.get(), &QTimer::timeout, tmrMain.get(), [this] { tmrMainTimer(); });

    const int threadMax = MainDataDM ? MainDataDM->DownThreadMax() : 0;

    // Before any store opens the file: a damaged store is replaced by its
    // newest good generation, an asked-for restore is carried out.
    const QString storeFile = Platform::StoreFile(TaskListFile);
    std::optional<std::future<TStoreStartReport>> ahead;
    {
        std::lock_guard lock(GAheadLock);
        ahead.swap(GAheadCheck);
    }
    FStoreStartReport = ahead ? ahead->get() : TTaskStoreBackup(storeFile).PrepareAtStart();

    FDownloading = std::make_unique<TDownloadingDataList>(TaskListFile);
    FDownloaded = std::make_unique<TDownloadedDataList>(TaskListFile);
    FRecycled = std::make_unique<TRecycledDataList>(TaskListFile);
    FDownloading->SetDownloadedDataList(FDownloaded.get());
    FDownloading->SetRecycledDataList(FRecycled.get());
    FDownloaded->SetDownloadingDataList(FDownloading.get());
    FDownloaded->SetRecycledDataList(FRecycled.get());
    FRecycled->SetDownloadingDataList(FDownloading.get());
    FRecycled->SetDownloadedDataList(FDownloaded.get());

    FDownTaste = std::make_unique<TDownTaste>(FDownloading.get());
    // Both fire on the trial's thread; the scheduler belongs to the UI thread.
    FDownTaste->OnStartTaste.Set([this] { Platform::RunOnMainThread(tmrMain.get(), [this] { TasteStarted(); }); });
    FDownTaste->OnFinishTaste.Set([this] { Platform::RunOnMainThread(tmrMain.get(), [this] { TasteFinished(); }); });

    FDownloading->SetDownThreadCountMax(WorkerLimit(threadMax));
    FRetry = std::make_unique<TRetrySchedule>([this](qint64 Now) { RetryDue(Now); });
    {
        TZantAppData store;
        FSchedule.FromJson(store.GetSetting(QString::fromLatin1(TDownSchedule::SettingKey)));
        FRetry->SetEnabled(store.GetSetting(QString::fromLatin1(AutoRetryKey)) != QLatin1String("0"));
    }
    SetRatedTotalDownSpeed(InitialRatedSpeed);
    {
        // The start value is ours, not the service's: no grant is known yet.
        std::lock_guard lock(FHoursLock);
        FGranted = false;
    }
    tmrHours->setInterval(HoursTickMs);
    QObject::connect(tmrHours.get(), &QTimer::timeout, tmrHours.get(), [this] { tmrHoursTimer(); });

    // The downloading list is what runs and what the window opens on; the
    // other two may be long and come in behind the window.
    FDownloading->Load();
    FDownloaded->LoadInBackground();
    FRecycled->LoadInBackground();
    FStoreBackup = std::make_unique<TTaskStoreBackupThread>(storeFile);

    DownDataDM = this;
    tmrMain->start();
    tmrHours->start();
}

void TDownDataDM::CheckStoreAhead()
{
    std::lock_guard lock(GAheadLock);
    if (GAheadCheck)
        return;
    const QString storeFile = Platform::StoreFile(TaskListFile);
    try {
        GAheadCheck = std::async(std::launch::async,
                                 [storeFile] { return TTaskStoreBackup(storeFile).PrepareAtStart(); });
    } catch (const std::exception &) {
        // No thread: the module checks the store itself.
    }
}

TDownDataDM::~TDownDataDM()
{
    if (DownDataDM == this)
        DownDataDM = nullptr;
    tmrMain->stop();
    FStoreBackup.reset();
    tmrHours->stop();
    // The trial first: it ends its countdown, whose events need the lists.
    FDownTaste.reset();
    FRecycled.reset();
    FDownloaded.reset();
    FDownloading.reset();
    // The workers of the tasks just freed end at their next step; the service
    // client they may be talking through goes after this module.
    WaitForDownloadWorkers(WorkerEndMs);
    // After the workers: one that fails now still finds the schedule.
    FRetry.reset();
    // Pending calls queued to the timer are dropped with it.
    tmrMain.reset();
    tmrHours.reset();
}

int TDownDataDM::WorkerLimit(int DownThreadMax)
{
    return DownThreadMax >= 1 && DownThreadMax <= 5 ? DownThreadMax : 5;
}

double TDownDataDM::RatedTotalDownSpeed() const
{
    return FDownloading->TotalRatedSpeed();
}

void TDownDataDM::SetRatedTotalDownSpeed(double Value)
{
    if (Value < 0)
        return;
    {
        std::lock_guard lock(FHoursLock);
        FGrant = Value;
        FGranted = true;
    }
    // A status answer during a trial repeats the grant; applied, it would cut
    // the trial's speed back to the grant for the rest of the trial (and the
    // trial would then call a good network poor).
    if (FDownTaste && FDownTaste->KeepForAfterTrial(Value))
        return;
    ApplyLimit();
}

TDownSchedule TDownDataDM::Schedule() const
{
    std::lock_guard lock(FHoursLock);
    return FSchedule;
}

void TDownDataDM::SetSchedule(const TDownSchedule &Value)
{
    {
        std::lock_guard lock(FHoursLock);
        FSchedule = Value;
    }
    tmrHoursTimer();
}

void TDownDataDM::ReloadSchedule()
{
    TDownSchedule schedule;
    TZantAppData store;
    schedule.FromJson(store.GetSetting(QString::fromLatin1(TDownSchedule::SettingKey)));
    SetSchedule(schedule);
}

void TDownDataDM::SetClock(std::function<QDateTime()> Clock)
{
    {
        std::lock_guard lock(FHoursLock);
        FClock = Clock ? std::move(Clock) : [] { return QDateTime::currentDateTime(); };
    }
    tmrHoursTimer();
}

TDownSchedule::TDecision TDownDataDM::LimitInForce() const
{
    const bool tasting = FDownTaste && FDownTaste->Status() == tdsTasting;
    const double permit = FDownTaste ? FDownTaste->PermitSpeed() : 0;
    std::lock_guard lock(FHoursLock);
    return FSchedule.Decide(FClock(), FGrant, tasting, permit);
}

TDownSchedule::TDecision TDownDataDM::ApplyLimit()
{
    const TDownSchedule::TDecision decision = LimitInForce();
    // A running trial sets the list's limit itself and restores its own
    // value at the end; in a paused hour nothing draws from the budget.
    if (decision.Reason != TDownSchedule::lrTrial && !decision.Paused)
        FDownloading->SetTotalRatedSpeed(decision.Rate);
    return decision;
}

TDownDataDM::TLimitView TDownDataDM::LimitView() const
{
    TLimitView view;
    view.Decision = LimitInForce();
    std::lock_guard lock(FHoursLock);
    view.Now = FClock();
    view.Granted = FGranted;
    return view;
}

void TDownDataDM::tmrHoursTimer()
{
    // UI thread.
    const TDownSchedule::TDecision decision = ApplyLimit();
    if (decision.Paused)
        InterruptWorkers();
}

void TDownDataDM::InterruptWorkers()
{
    // On the UI thread a worker object cannot go meanwhile: it is deleted
    // there, after its end handler.
    TDownSongTaskList::TLocker locker(*FDownloading);
    for (int i = 0; i < FDownloading->Count(); ++i) {
        try {
            if (TDownSongThrd *worker = FDownloading->Items(i)->DownSongThrd())
                if (!worker->isInterruptionRequested())
                    worker->RequestEnd();
        } catch (...) {
        }
    }
}

double TDownDataDM::ActualTotalDownSpeed() const
{
    return FDownloading->TotalActualSpeed();
}

bool TDownDataDM::SchedulerActive() const
{
    return tmrMain->isActive();
}

void TDownDataDM::tmrMainTimer()
{
    StartAll();
}

bool TDownDataDM::AutoRetry() const
{
    return FRetry && FRetry->Enabled();
}

void TDownDataDM::ReloadRetrySetting()
{
    bool enabled = true;
    {
        TZantAppData store;
        enabled = store.GetSetting(QString::fromLatin1(AutoRetryKey)) != QLatin1String("0");
    }
    if (!FRetry || FRetry->Enabled() == enabled)
        return;
    FRetry->SetEnabled(enabled);
    if (enabled)
        return;
    TDownSongTaskList::TLocker locker(*FDownloading);
    for (TDownSongTask *task : FDownloading->Tasks()) {
        try {
            task->CancelRetry();
        } catch (...) {
        }
    }
}

void TDownDataDM::RetryDue(qint64 NowMs)
{
    // UI thread. Without a signed-in user a retry could only fail: the due
    // tasks wait another minute (the sign-in may be on its way).
    if (!FDownloading || !FRetry)
        return;
    const bool signedIn = !MainDataDM || MainDataDM->MyInfo().UserId > 0;
    qint64 next = 0;
    QList<TDownSongTask *> due;
    TDownSongTaskList::TLocker locker(*FDownloading);
    for (TDownSongTask *task : FDownloading->Tasks()) {
        try {
            const qint64 at = task->RetryDue();
            if (at <= 0 || task->State() != dksError)
                continue;
            if (at <= NowMs && signedIn)
                due.append(task);
            else
                next = next > 0 ? std::min(next, at) : at;
        } catch (...) {
        }
    }
    if (!signedIn && next > 0)
        next = std::max(next, NowMs + RetryMinuteMs());
    for (TDownSongTask *task : due) {
        try {
            task->BookRetry();
        } catch (...) {
        }
    }
    FRetry->Arm(next);
}

void TDownDataDM::ApplyTasteOffer(const TTasteDown &Offer)
{
    try {
        if (Offer.Enabled != 1 || ActualTotalDownSpeed() <= 0 || !FDownTaste)
            return;
        FDownTaste->SetPermitSecond(Offer.PermitSecond);
        FDownTaste->SetPermitSpeed(Offer.PermitSpeed);
        FDownTaste->Ready();
    } catch (...) {
    }
}

void TDownDataDM::StartAll()
{
    // A start inside a paused hour waits for the hour's end; one inside a
    // limited hour starts under its limit.
    if (ApplyLimit().Paused)
        return;
    const int slots = FDownloading->DownThreadCountMax() - FDownloading->DownThreadCount();
    if (slots <= 0)
        return;
    const int userId = MainDataDM ? MainDataDM->MyInfo().UserId : 0;
    TPortals *portals = TelnetDataDM ? TelnetDataDM->Portals() : nullptr;

    // Held across the start too: no task leaves or is freed meanwhile.
    TDownSongTaskList::TLocker locker(*FDownloading);
    QList<TDownSongTask *> picked;
    try {
        for (int i = 0; i < FDownloading->Count() && picked.size() < slots; ++i) {
            TDownSongTask *task = FDownloading->Items(i);
            if (task && task->State() == dksWaiting && !task->Recycled())
                picked.append(task);
        }
    } catch (...) {
        // The tasks collected so far still start.
    }
    for (TDownSongTask *task : picked) {
        try {
            task->SetUserID(userId);
            task->SetPortals(portals);
            task->Start();
        } catch (...) {
        }
    }
}

void TDownDataDM::StartSoon()
{
    if (FStartQueued.exchange(true))
        return;
    // The timer object as the context: a pass queued while the module goes
    // is dropped with it.
    Platform::RunOnMainThread(tmrMain.get(), [this] {
        auto pass = [this] {
            FStartQueued = false;
            FLastSoonPass.start();
            if (tmrMain->isActive())
                StartAll();
        };
        // A task whose worker ends at once and leaves it booked would
        // otherwise be started again at every turn: passes keep a gap.
        const qint64 since = FLastSoonPass.isValid() ? FLastSoonPass.elapsed() : SoonPassGapMs;
        if (since >= SoonPassGapMs)
            pass();
        else
            QTimer::singleShot(int(SoonPassGapMs - since), tmrMain.get(), pass);
    });
}

void TDownDataDM::StopAll()
{
    ++FStopCount;
    tmrMain->stop();
    // On the UI thread a worker object cannot go meanwhile: it is deleted
    // there, after its end handler.
    TDownSongTaskList::TLocker locker(*FDownloading);
    for (int i = 0; i < FDownloading->Count(); ++i) {
        try {
            if (TDownSongThrd *worker = FDownloading->Items(i)->DownSongThrd())
                worker->RequestEnd();
        } catch (...) {
        }
    }
}

void TDownDataDM::WaitAllTaskEnd()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() >= WaitWorkersMs)
            return;
        bool running = false;
        {
            // A worker whose run is over counts as ended: its end handler
            // cannot run while the UI thread waits here.
            TDownSongTaskList::TLocker locker(*FDownloading);
            for (int i = 0; i < FDownloading->Count() && !running; ++i) {
                const TDownSongThrd *worker = FDownloading->Items(i)->DownSongThrd();
                running = worker && !worker->isFinished();
            }
        }
        if (!running)
            return;
        QThread::msleep(100);
    }
}

void TDownDataDM::TasteStarted()
{
    // UI thread, queued by the trial's thread.
    if (ActualTotalDownSpeed() > 0)
        return;
    try {
        // Give the trial a download to measure (in a paused hour too: the
    // operator asked for the trial, and it is short).
        TDownSongTaskList::TLocker locker(*FDownloading);
        if (FDownloading->Count() > 0 && FDownloading->BookedCount() == 0)
            FDownloading->Items(0)->Book();
    } catch (...) {
    }
    StartAll();
}

void TDownDataDM::TasteFinished()
{
    // UI thread, queued by the trial's thread. The workers start again with
    // fresh speed measurements under the restored limit, and the scheduler
    // with them, unless the downloads were stopped for good meanwhile.
    // The trial restored the limit it found; the hour may have changed since.
    ApplyLimit();
    StopAll();
    const int stopCount = FStopCount;
    QTimer::singleShot(RestAfterTasteMs, tmrMain.get(), [this, stopCount] {
        if (FStopCount != stopCount)
            return;
        StartAll();
        tmrMain->start();
    });
}

QString TDownDataDM::FormatTrafficInfo(const QList<TServerTraffic> &Workers)
{
    QList<TServerTraffic> servers;
    for (const TServerTraffic &worker : Workers) {
        auto found = std::find_if(servers.begin(), servers.end(),
                                  [&](const TServerTraffic &Server) { return Server.ServerNumber == worker.ServerNumber; });
        if (found == servers.end()) {
            servers.append({worker.ServerNumber, 0});
            found = servers.end() - 1;
        }
        // A worker that has not measured yet (-1) adds nothing.
        if (worker.Speed > 0)
            found->Speed += worker.Speed;
    }
    QString text;
    for (const TServerTraffic &server : servers) {
        const QString item = QString::asprintf("\"%d\":%8.2f", server.ServerNumber, server.Speed);
        text = text.isEmpty() ? item : text + u',' + item;
    }
    return text;
}

QString TDownDataDM::TrafficInfo() const
{
    QList<TServerTraffic> workers;
    {
        TDownSongTaskList::TLocker locker(*FDownloading);
        for (int i = 0; i < FDownloading->Count(); ++i) {
            try {
                TDownSongTask *task = FDownloading->Items(i);
                // On the UI thread a worker cannot go meanwhile: it is
                // deleted there, after its end handler.
                const TDownSongThrd *worker = task->DownSongThrd();
                if (!worker)
                    continue;
                workers.append({task->FtpAccount().ServerNumber, worker->SpeedValue()});
            } catch (...) {
            }
        }
    }
    const QString text = FormatTrafficInfo(workers);
    std::lock_guard lock(GTrafficLock);
    if (text == GLastTraffic)
        return QStringLiteral("-");
    GLastTraffic = text;
    return text;
}
