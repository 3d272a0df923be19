#pragma once
// The FTP worker thread of a download task (TDownloadThrd): checks the target
// folder, logs in to the FTP server of the task's account, downloads into the
// partial data file with resume, holds its speed under the task's limit and
// its share of the list's budget, tries up to three times, and finally moves
// the data file to the file's final name. What a failure means and where a
// transfer resumes are decided by the pure functions of FtpOutcome.h.
//
// Threads. The worker runs on its own thread and frees itself when it ends;
// its end handler runs on the UI thread. It holds the task's attachment
// (TDownloadThrdLink::Attach) whenever its code touches the task and releases
// it around every network call and wait (WithTaskReleased), so that a task
// being destroyed never waits for the network. SpeedText, SpeedValue,
// AverageSpeed, WorkSize and ShouldSleep may be read from any thread.
//
// Failures. A failed attempt goes to HandleError with the report's code,
// message and detail; the third failed attempt, or the first one that no
// retry can mend (a refused login, a changed certificate, a refused account
// or address), writes the task's ErrorText, its failure class and the
// operator's line. Received bytes are written in one place, WriteReceived.
#include "DownloadTask.h"
#include "FileDigest.h"
#include "SpeedMeter.h"

#include <QFile>
#include <QIODevice>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

// Waits at most TimeoutMs until no download worker of this process runs;
// whether none does. A worker whose task went away ends at its next step, and
// what it uses until then (the settings store, the import plug-in, the
// service client) must outlive it: their owners wait here before freeing them.
bool WaitForDownloadWorkers(int TimeoutMs);
// How long those owners wait at shut-down: a worker in the middle of a
// service exchange or a song import needs a few seconds to come out of it.
constexpr int WorkerEndMs = 10000;

class TDownloadThrd : public QThread
{
public:
    // Keeps the task; the thread does not run until Resume().
    explicit TDownloadThrd(TDownloadTask *ATask);
    ~TDownloadThrd() override;

    // The task, for code running on this worker (while the task is attached).
    TDownloadTask *DownloadTask() const;
    // Speed of the current transfer over its last second:
    // "%8.2f KB/s" trimmed, "0.00 KB/s" before a second was measured.
    QString SpeedText() const;
    // Bytes per second of the current transfer over its last second; -1
    // before a second was measured.
    double SpeedValue() const;
    // Bytes per second since the current transfer began (what the task's own
    // limit is kept by); -1 before any time was measured.
    double AverageSpeed() const;
    // Bytes and seconds of the current transfer.
    qint64 WorkSize() const;
    double UsedTime() const;
    double StartTime() const;
    // Milliseconds to pause after the current progress event; written by the
    // task's speed setters from any thread. A new value wakes a pause under
    // way, which then waits for what the new value leaves (or ends).
    int ShouldSleep() const;
    void SetShouldSleep(int Value);
    // Bytes the next transfer reads at a time; follows the speed limit.
    int ReceiveBuffer() const;

    bool Suspended() const;
    void Resume();
    // Whether the worker was asked to end (by Pause, destruction,
    // RequestEnd or requestInterruption()).
    bool Terminated() const;
    // requestInterruption() that also ends a speed-limit pause under way at
    // once (a bare requestInterruption() is seen within LongestPauseWaitMs).
    void RequestEnd();
    std::shared_ptr<TDownloadThrdLink> Link() const { return FLink; }

    // The longest a running transfer's progress goes unreported (the store
    // and the page hear it through the task's "Progress,UsedTime,Speed").
    static constexpr qint64 ProgressIntervalMs = 1000;
    // The longest the store's row and task file of a running transfer lag
    // behind its progress: reports in between are interim
    // (TDownloadTask::InterimProgress), and the last report of every
    // transfer is stored. A resume starts at the data file's length, so a
    // lagging stored figure never changes which bytes are fetched.
    static constexpr qint64 ProgressStoreIntervalMs = 10000;
    // A speed-limit pause is one wait until the task's own pause and the
    // budget's booking have both ended; every change that could end it
    // sooner wakes it (SetShouldSleep, the budget's SetRate, a request to
    // end through the task's link or RequestEnd). Only a wait longer than
    // this is taken in parts, for whatever else could end it.
    static constexpr int LongestPauseWaitMs = 1000;
    // The receive buffer under a speed limit (bytes per second): an eighth
    // of a second of it, at least 16 KB (or the whole limit when it is
    // lower), at most 512 KB; without a limit (0) Current stays.
    static int AdaptReceiveBuffer(int Current, double Limit);
    // The status log's text for an FTP client status.
    static QString StatusText(Platform::TFtpStatus Status, const QString &Text);

protected:
    // The worker's run: attaches to the task, runs Execute, ends.
    void run() final;
    // Prepare when needed, CheckTarget, Download, MoveToTarget; Completed when
    // all succeed.
    virtual void Execute();
    // The target folder checks; the first that fails writes ErrorText.
    virtual bool CheckTarget();
    // Up to three attempts, RepeatSpace apart.
    virtual bool Download();
    // One attempt: connect, SIZE (and MDTM), transfer with resume, QUIT. A
    // data file whose server file has changed since (size or time) is begun
    // again. A transfer the server ends early without an error is a success
    // that leaves Progress below 100.
    virtual bool DownloadOnce();
    // Whether a failed attempt still counts as a success; on the third
    // attempt (or the first one that gave up) writes the task's error: the
    // attempt's own text, class and operator's line (FtpOutcome) when ErrorMsg
    // is the message they came with, else ErrorMsg alone.
    virtual bool HandleError(int ErrorCode, const QString &ErrorMsg, const QString &ErrorDetail);
    // Writes bytes received from the server to the data file and feeds the
    // ones written to FDigest: every byte of every transfer passes here.
    // Answers the bytes written; fewer fail the transfer (a full disk as such).
    virtual qint64 WriteReceived(QFile &DataFile, const char *Data, qint64 Length);
    // Moves the data file to TargetDir + TargetFile, with "(n)" when taken and
    // shortened where the name would be too long; a complete file that cannot
    // be moved ends the task with an error text (never a silent retry).
    virtual bool MoveToTarget();

    // The FTP client's events (worker thread, inside the client's calls).
    virtual void FtpStatus(Platform::TFtpStatus Status, const QString &Text);
    virtual void FtpWorkBegin();
    // Progress bookkeeping and the speed limit's pause; false aborts the transfer.
    virtual bool FtpWork(qint64 Count);
    // One wait of a speed-limit pause: at most Ms milliseconds (at most
    // LongestPauseWaitMs), ending early when the link's WakeCount is no
    // longer Seen or the worker is asked to end. Answers the milliseconds
    // waited: Ms when the time ran out, else the time until the wake-up.
    virtual int PauseWait(int Ms, quint64 Seen);

    // The FTP client settings for an account, from the shared settings store.
    virtual Platform::TFtpSettings FtpSettings(const TFtpAccount &Account) const;

    // Runs Blocking (network, long waits) without holding the task; throws
    // EDownTaskDetached when the task went away meanwhile. Code inside Blocking
    // that needs the task uses TTaskAccess.
    void WithTaskReleased(const std::function<void()> &Blocking);
    // Waits Ms milliseconds in slices, ending early when asked to end.
    void WaitFor(int Ms);

    // Access to the task from code that may run inside WithTaskReleased:
    // takes the attachment unless this worker already holds it.
    class TTaskAccess
    {
    public:
        explicit TTaskAccess(TDownloadThrd &Thrd);
        ~TTaskAccess();
        TDownloadTask *Task() const { return FThrd.FLink->Task; }

    private:
        TDownloadThrd &FThrd;
        bool FLocked = false;
    };

    int RepeatTimes() const { return FRepeatTimes; }
    // Reports "Progress,UsedTime,Speed"; an interim report is for the page
    // alone (TDownloadTask::InterimProgress).
    void NotifyProgress(TDownloadTask *Task, bool Interim = false);

    int FRepeatTimes = 0;
    // SHA-256 of the data file as the last attempt wrote it (FDigest.Bytes()
    // of it); worker thread only.
    TFileDigest FDigest;
    // What the last failed attempt of this run meant; Failure is false before one.
    TFtpOutcome FOutcome;
    double FLastUsedTime = 0;
    qint64 FLastWorkSize = 0;

private:
    class TReceivedSink;
    std::shared_ptr<TDownloadThrdLink> FLink;
    bool FHoldsAttach = false;  // worker thread only
    std::atomic<bool> FSuspended{true};
    std::atomic<qint64> FWorkSize{0};
    std::atomic<double> FUsedTime{0};
    std::atomic<double> FStartTime{0};
    std::atomic<int> FShouldSleep{0};
    // Without a limit the transfer reads in chunks as large as the FTP
    // client takes: fewer reads, writes and progress updates per megabyte
    // (at full speed on loopback about 9 % less CPU than 128 KB chunks). A
    // limit sets it (AdaptReceiveBuffer).
    std::atomic<int> FReceiveBuffer{512 * 1024};
    TSpeedMeter FMeter;
    // The shared limit of the current transfer and the bytes drawn from it.
    std::shared_ptr<TSpeedBudget> FBudget;
    qint64 FDrawnCount = 0;
    qint64 FClockStartUs = 0;
    qint64 FLastNotifyMs = -1;
    bool FProgressPending = false;
    qint64 FLastStoredMs = -1;
    // The last report was interim: the store has not seen the latest figure.
    bool FStorePending = false;
    bool FTransferBegan = false;  // the server began sending the current file
};
