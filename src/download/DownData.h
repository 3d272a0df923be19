#pragma once
// The download engine's runtime: the three persistent task lists on the task
// file tasklist.dat (downloading, downloaded, recycled), wired to each other,
// and the trial speed-up on the downloading list. A scheduler starts booked
// tasks once a second while fewer workers run than the limit (1 to 5, from
// the main data module's DownThreadMax) allows, and at once when asked
// (StartSoon: tasks added, booked, or a worker ended). The session's status reports
// read the total speed and the traffic figures, the limit the service grants
// (50 000 bytes per second until it does) is written into it and the trial
// offers are handed to it; the program's wiring connects them (AppWiring.h).
//
// Download hours (TDownSchedule, from the settings store) lower the total in
// force below the grant or pause the downloads: every half second the hour is
// looked at again, its limit handed to the budget, and in a paused hour the
// running workers are asked to end with their tasks left booked (so nothing
// counts as a failed attempt, and the next hour resumes the files where they
// stopped). The scheduler starts nothing in a paused hour.
//
// Automatic retries (TRetrySchedule): a task of the downloading list that
// failed because the service or a download server was away is booked again
// when its retry is due; the scheduler then starts it. One timer wakes at the
// earliest due time; the list is walked only then. The switch is the setting
// AutoRetry ("0" off; on when never stored).
//
// The scheduler runs from creation until StopAll; it runs again on its own
// after a trial speed-up, which stops the downloads at its end to measure
// them afresh under the restored limit.
//
// Threads. Create, use and destroy it on the UI thread; the scheduler,
// StopAll, WaitAllTaskEnd and TrafficInfo run there, and so do the hours'
// look and SetSchedule, ReloadSchedule and SetClock. The two speeds,
// Schedule and LimitInForce may be used from any thread (the grant arrives
// on the session controller's thread). The trial's start and end, announced
// on the trial's thread, are handled on the UI thread.
#include "DownSchedule.h"
#include "TaskStoreBackup.h"
#include "zantGlobal_Protocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;
class TRetrySchedule;
class TDownTaste;
class TDownloadingDataList;
class TDownloadedDataList;
class TRecycledDataList;

// The bytes per second of the running workers of one FTP server.
struct TServerTraffic
{
    int ServerNumber = 0;
    double Speed = 0;

    bool operator==(const TServerTraffic &) const = default;
};

class TDownDataDM
{
public:
    // Builds and wires the lists and the trial, loads the downloading list
    // from tasklist.dat in the program folder, starts the downloaded and
    // recycled lists loading on their own threads (see
    // TDownSongTaskDataList::LoadInBackground) and starts the scheduler.
    TDownDataDM();
    // Starts the store's check at start (TTaskStoreBackup::PrepareAtStart)
    // on a thread of its own, so that it runs while the browser and the other
    // modules start (at a hundred thousand tasks it reads some 25 MB); the
    // module's constructor then takes its report, waiting for it if need be.
    // Call once, before the module is created, and only in the instance that
    // will run: nothing else may have the store open.
    static void CheckStoreAhead();
    // Frees the trial (ending a running one), then the recycled, downloaded
    // and downloading lists (a list still loading is waited for).
    ~TDownDataDM();
    TDownDataDM(const TDownDataDM &) = delete;
    TDownDataDM &operator=(const TDownDataDM &) = delete;

    TDownloadingDataList *Downloading() const { return FDownloading.get(); }
    TDownloadedDataList *Downloaded() const { return FDownloaded.get(); }
    TRecycledDataList *Recycled() const { return FRecycled.get(); }
    TDownTaste *DownTaste() const { return FDownTaste.get(); }
    // What the start did to the task store, for the operator.
    const TStoreStartReport &StoreStartReport() const { return FStoreStartReport; }

    // The downloading list's shared limit, bytes per second. A negative value
    // is ignored. While a trial runs, a new value waits for its end (the
    // trial's permitted speed holds until then). Until the first value is set
    // the limit is a small one of the program's own, not the service's grant.
    double RatedTotalDownSpeed() const;
    void SetRatedTotalDownSpeed(double Value);
    // Sum of the running workers' measured speeds, bytes per second.
    double ActualTotalDownSpeed() const;

    // The download hours in use; SetSchedule applies a new one at once.
    TDownSchedule Schedule() const;
    void SetSchedule(const TDownSchedule &Value);
    // Reads the schedule again from the settings store (after the page
    // stored a new one).
    void ReloadSchedule();
    // The total in force now and where it comes from.
    TDownSchedule::TDecision LimitInForce() const;
    // The total in force with the clock's time it was decided at, for the
    // page's status bar (which says until when it holds).
    struct TLimitView
    {
        TDownSchedule::TDecision Decision;
        QDateTime Now;
        // The service has granted a speed (SetRatedTotalDownSpeed); before
        // that a "grant" decision holds the program's start value.
        bool Granted = false;
    };
    TLimitView LimitView() const;
    // The local clock the hours are read on; tests set their own.
    void SetClock(std::function<QDateTime()> Clock);
    // The running workers' speeds by FTP server for the status report, as
    // "\"<server>\":<speed %8.2f>" items joined by ","; "-" when the text is
    // the same as the one answered last (process-wide), also when both are
    // empty.
    QString TrafficInfo() const;

    // A trial offer of the service: when it is enabled and the downloads run
    // (their total speed is above 0), the trial takes its seconds and speed
    // and gets ready. UI thread; never throws.
    void ApplyTasteOffer(const TTasteDown &Offer);

    // The setting that switches automatic retries off or on.
    static constexpr const char *AutoRetryKey = "AutoRetry";
    // Reads AutoRetry again from the settings store (after the page stored
    // it); switched off, the retries planned are dropped.
    void ReloadRetrySetting();
    bool AutoRetry() const;

    // One scheduler pass: starts booked, not recycled tasks in list order
    // while worker slots are free.
    void StartAll();
    // A scheduler pass at the UI thread's next turn instead of at the next
    // tick (up to a second away): after tasks were added or booked, or a
    // worker ended and freed its slot. Any thread; the requests made before
    // the pass runs share it, and two passes are at least a tenth of a
    // second apart. Nothing happens while the scheduler is stopped (StopAll,
    // the rest after a trial).
    void StartSoon();
    // Stops the scheduler and asks every song worker to end; the tasks stay
    // booked, so the next pass starts them again.
    void StopAll();
    // Waits until no song worker runs any more, at most about one second.
    void WaitAllTaskEnd();
    // Whether the scheduler runs.
    bool SchedulerActive() const;

    // The worker limit for a DownThreadMax setting: the value from 1 to 5,
    // else 5.
    static int WorkerLimit(int DownThreadMax);
    // The traffic text of per-worker figures in list order: one item per
    // server in order of first appearance with the sum of its workers'
    // speeds (a speed below 0, not measured yet, adds nothing).
    static QString FormatTrafficInfo(const QList<TServerTraffic> &Workers);

private:
    void tmrMainTimer();
    // UI thread, when the earliest retry is due: books the tasks that are
    // due and arms the next.
    void RetryDue(qint64 NowMs);
    // Hands the hour's limit to the budget; any thread. Answers the decision.
    TDownSchedule::TDecision ApplyLimit();
    // The half-second look at the hour; UI thread.
    void tmrHoursTimer();
    // Asks the running workers to end, their tasks staying booked.
    void InterruptWorkers();
    // The trial's events; they arrive on the trial's thread.
    void TasteStarted();
    void TasteFinished();

    std::unique_ptr<TDownloadingDataList> FDownloading;
    std::unique_ptr<TDownloadedDataList> FDownloaded;
    std::unique_ptr<TRecycledDataList> FRecycled;
    std::unique_ptr<TDownTaste> FDownTaste;
    std::unique_ptr<QTimer> tmrMain;
    TStoreStartReport FStoreStartReport;
    std::unique_ptr<TTaskStoreBackupThread> FStoreBackup;
    std::unique_ptr<QTimer> tmrHours;
    std::unique_ptr<TRetrySchedule> FRetry;
    // Guards the hours, the grant, the clock and the last decision: the
    // grant arrives on the session controller's thread.
    mutable std::mutex FHoursLock;
    TDownSchedule FSchedule;
    double FGrant = 0;
    bool FGranted = false;
    std::function<QDateTime()> FClock;
    // Counts StopAll calls, so that a restart planned after a trial does not
    // undo a StopAll that came later (the program closing).
    int FStopCount = 0;
    // A pass of StartSoon is queued and has not run yet.
    std::atomic<bool> FStartQueued{false};
    // Since StartSoon's last pass; UI thread.
    QElapsedTimer FLastSoonPass;
};

// The one download data module of the process; null while none exists.
extern TDownDataDM *DownDataDM;
