#pragma once
// One download job (TDownloadTask): one file of an FTP server that is to end
// up in a local target folder. The task holds the job's names, paths, size,
// progress, timing, speed limits and error, derives a display state from its
// flags and announces every change through one event. Its worker
// (TDownloadThrd, DownloadWorker.h) fetches the file into the partial data
// file "<TargetDir><TaskName>.td" and moves it into place. The song tasks
// derive from both classes.
//
// Threads. A task is used from the UI thread and from worker threads; every
// property may be read and written from any thread. The worker runs on its
// own thread, frees itself when it ends, and its end handler
// (DownloadThrdTerminated) runs on the UI thread.
//
// Change notification. Every change the page must see calls the task's
// OnDownTaskChanged(task, "Name1,Name2") from the thread that made the change,
// often a worker thread. A handler must not wait for the UI thread, and must
// not destroy the task, nor hold a lock while destroying a task that its own
// code takes: while a worker notifies, the task's destructor waits for it.
//
// Destruction. Destroying a task whose worker still runs asks the worker to
// end, waits up to 500 ms for it, and then detaches it: the worker stops
// touching the task and ends on its own. A class derived from TDownloadTask
// calls DetachDownloadThrd() first thing in its own destructor, so that the
// worker never sees a half-destroyed task.
//
// Failures. The task does not fail by itself: a worker (or its owner) writes
// ErrorText, with the failure's class and the operator's line beside it.
#include "DownTaskTexts.h"
#include "FtpClient.h"
#include "FtpOutcome.h"
#include "SharedLockEvent.h"
#include "zantGlobal_Protocol.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// Display state, derived from the task's flags. The ordinals are part of the
// page's JSON.
enum TDownTaskState : int {
    dksNone,         // idle
    dksPreparing,    // Prepare is running
    dksWaiting,      // booked, waiting for a free worker slot
    dksDownloading,  // a worker exists
    dksPausing,      // paused by the user (also a new task)
    dksCompleted,    // the file is complete and in place
    dksError,        // failed; ErrorText says why
};

// The last step a (song) worker finished; dtpDoIndex is never set.
enum TDownThreadStep : int { dtpDoPrepare, dtpDoBegin, dtpDoDownload, dtpDoIndex, dtpDoEnd };

class TDownloadTask;
class TDownloadThrd;
class TSpeedBudget;

// The link between a worker and its task, shared by both. The worker holds
// Attach whenever its code touches the task; detaching takes Attach and clears
// Task.
struct TDownloadThrdLink
{
    std::mutex Attach;
    TDownloadTask *Task = nullptr;
    std::atomic<bool> Stop{false};  // the worker is asked to end
    std::atomic<bool> Done{false};  // the worker's run is over

    // Ends a worker's speed-limit pause before its time: a new limit or
    // rate, a request to end. The pause is one timed wait on Woken, not a
    // poll; WakeCount (under WakeLock) tells a wake-up that came before it.
    std::mutex WakeLock;
    std::condition_variable Woken;
    quint64 WakeCount = 0;
    void Wake()
    {
        {
            std::lock_guard lock(WakeLock);
            ++WakeCount;
        }
        Woken.notify_all();
    }
    void RequestStop()
    {
        Stop = true;
        Wake();
    }
};

// Thrown by TDownloadThrd::WithTaskReleased when the task went away meanwhile;
// the worker's run catches it and ends.
struct EDownTaskDetached
{
};

class TDownloadTask
{
public:
    // Its lock is the one all tasks' events share: a long list's tasks do
    // not each carry a mutex and a condition variable for it.
    using TChangeEvent = TSharedLockEvent<TDownloadTask *, const QString &>;

    // A new task is paused, not booked, without a worker; everything else is
    // zero or empty.
    TDownloadTask();
    virtual ~TDownloadTask();
    TDownloadTask(const TDownloadTask &) = delete;
    TDownloadTask &operator=(const TDownloadTask &) = delete;

    // Display name and base name of the task's two files. Writing a different
    // name derives the file names again and notifies "TaskName" (what the
    // handler throws reaches the writer).
    QString TaskName() const;
    void SetTaskName(const QString &Value);
    // Path of the file on the FTP server, "/"-separated.
    QString FileURL() const;
    void SetFileURL(const QString &Value);
    // The file's size and modification time (MDTM, seconds since 1970) on
    // the server as an attempt last saw them; -1 when unknown. Stored with the
    // task: a changed size or time means the data file's head is of another
    // file, also after a restart.
    qint64 ServerFileSize() const;
    void SetServerFileSize(qint64 Value);
    qint64 ServerFileTime() const;
    void SetServerFileTime(qint64 Value);
    TFtpAccount FtpAccount() const;
    void SetFtpAccount(const TFtpAccount &Value);
    // The local target folder, always with a trailing "/" (an empty value
    // stays empty). Writing a different folder derives the file names again.
    QString TargetDir() const;
    void SetTargetDir(const QString &Value);
    // The file's name in TargetDir: the FTP file name, after the move the final name.
    QString TargetFile() const;
    void SetTargetFile(const QString &Value);
    QString DownDataFile() const;
    void SetDownDataFile(const QString &Value);
    QString TaskDataFile() const;
    void SetTaskDataFile(const QString &Value);
    // Bytes of the file; -1 when the server could not tell. Notifies "FileSize".
    qint64 FileSize() const;
    void SetFileSize(qint64 Value);
    // Bytes downloaded so far (data file plus current transfer).
    qint64 WorkSize() const;
    void SetWorkSize(qint64 Value);
    // Whether the progress report being fired is one the store may leave
    // out: a running transfer reports once a second for the page, but its
    // row and task file need the figure only every few seconds (and the last
    // of each transfer, which is never interim). Where a transfer resumes is
    // read from the data file's length, never from the stored progress, so
    // a stored figure a few seconds old costs a crash nothing but the
    // progress shown until the next start of the task. True only on the
    // thread firing the report, while it does.
    bool InterimProgress() const;
    // Seconds spent transferring, over all attempts and runs.
    double UsedTime() const;
    void SetUsedTime(double Value);
    int OrderNumber() const;
    void SetOrderNumber(int Value);
    // Date-times (days since 1899-12-30); 0 = never / not yet.
    double StartTime() const;
    void SetStartTime(double Value);
    double EndTime() const;
    void SetEndTime(double Value);
    bool Prepared() const;
    void SetPrepared(bool Value);
    // The FTP client's status texts, separated by "\r".
    QString Infomation() const;
    void SetInfomation(const QString &Value);
    // The task's own speed limits in bytes per second (0 = none), on top of
    // the budget it shares with the other tasks of its list. Negative or
    // unchanged values are ignored; a change while a worker runs recomputes
    // its pause.
    double RatedSpeed() const;
    void SetRatedSpeed(double Value);
    double SpecialSpeed() const;
    void SetSpecialSpeed(double Value);
    bool EnableSpecialSpeed() const;
    void SetEnableSpecialSpeed(bool Value);
    // Why the task failed. Writing a different text sets OnError, clears
    // Preparing and notifies "State,ErrorText".
    QString ErrorText() const;
    void SetErrorText(const QString &Value);
    // The failure's class and the operator's line (what happened to which
    // server or folder, and what to do next) beside ErrorText; None and empty
    // without an error. A text written by SetErrorText alone is of class
    // Other, without a line. While an automatic retry is planned the line's
    // next step is that retry (RetryHint), else the operator's own.
    TFailureClass ErrorClass() const;
    QString ErrorHint() const;
    // Writes ErrorText, its class and the operator's line at once, so that the
    // one "State,ErrorText" announces all three. Nothing when the task is
    // failed already with all three as they are (a task started again since
    // fails anew, also with the same text).
    void SetError(const QString &Text, TFailureClass Class, const QString &Hint);
    // The automatic retry (see RetrySchedule.h): when the next one is due, in
    // milliseconds since 1970 (0: none planned), and how many were made since
    // the operator last started the task. A failure writes the due time
    // before it announces itself, so the page sees both at once; a clear of
    // the error (a new run) clears it, Book and a completion reset both.
    qint64 RetryDue() const;
    int RetryRound() const;
    // Drops a planned retry (retries switched off); notifies "State" when
    // one was planned.
    void CancelRetry();
    TDownThreadStep DoneStep() const;
    void SetDoneStep(TDownThreadStep Value);
    void *Data() const;
    void SetData(void *Value);
    // The limit this task shares with the other tasks of its list (the list
    // sets it); null: none. A transfer keeps the budget it began with.
    std::shared_ptr<TSpeedBudget> SpeedBudget() const;
    void SetSpeedBudget(std::shared_ptr<TSpeedBudget> Value);

    bool OnError() const;
    bool Booked() const;
    bool Completed() const;
    void SetCompleted(bool Value);
    bool HasDownloadThrd() const;
    // The running worker's speed over the last second, in bytes per second;
    // -1 without a worker or before it has measured. Safe from any thread.
    double WorkerSpeedValue() const;

    // Derived values and texts; a text that cannot be formed is empty.
    QString FileSizeText() const;
    double Progress() const;  // percent, two decimals
    QString ProgressText() const;
    QString SpeedText() const;
    QString UsedTimeText() const;
    double OddTime() const;
    QString OddTimeText() const;
    QString EndTimeText() const;
    TDownTaskState State() const;
    // The limit in force: SpecialSpeed when enabled and not 0, else RatedSpeed.
    double SpeedLimit() const;

    // Derives the file names: notifies "State" at the start and
    // "State,Prepared" at the end; answers Prepared.
    virtual bool Prepare();
    // Clears the error; books the task when it has no worker or its worker is
    // winding down; notifies "State". The operator's start: the retries begin
    // again from the first.
    void Book();
    // Book for an automatic retry: the same, but the retries made so far count on.
    void BookRetry();
    // Unbooks the task when it has no worker; notifies "State".
    void UnBook();
    // Clears OnError silently, creates and starts a worker unless one exists,
    // clears Paused; notifies "State". A worker still winding down after a
    // Pause is followed by a new one as soon as it has ended.
    virtual void Start();
    // Unless failed or already paused: asks the worker to end, sets Paused,
    // clears Booked; notifies "State".
    virtual void Pause();
    // Asks a running worker to end and changes nothing else (a failed task's
    // run that would try again in a folder about to be left). Nothing without
    // a worker.
    void EndRun();

    TChangeEvent OnDownTaskChanged;

protected:
    // Sets DownDataFile and TaskDataFile from TargetDir and TaskName; false
    // when either is empty. The task file itself is written by the task store.
    virtual bool MakeTaskFiles();
    // The worker Start creates: created suspended; Start resumes it.
    virtual TDownloadThrd *CreateDownloadThrd();
    // UI thread, when Thrd has ended: forgets the worker and notifies
    // "State,Completed" when the task is completed, else "State".
    virtual void DownloadThrdTerminated(TDownloadThrd *Thrd);
    // Asks a running worker to end, waits up to 500 ms and detaches it.
    // Idempotent; derived destructors call it first.
    void DetachDownloadThrd();

    // Stores the name only: no file names derived, no notification.
    void SetTaskNameQuietly(const QString &Value);
    // Clears OnError, ErrorText, ErrorClass, ErrorHint and RetryDue; notifies
    // "State,ErrorText" when there was an error.
    void ClearError();
    // Fires OnDownTaskChanged, swallowing what the handler throws.
    void Changed(const QString &Fields);

    bool Preparing() const;
    void SetPreparing(bool Value);
    bool Paused() const;
    void SetPaused(bool Value);
    void SetBooked(bool Value);
    void SetOnError(bool Value);
    // Appends one status text to Infomation and notifies "Infomation".
    void AppendInfomation(const QString &Text);

    // Guards every field; recursive so that derived classes may call getters
    // while they hold it. (A standard mutex: race checkers see through it.)
    mutable std::recursive_mutex FLock;

private:
    friend class TDownloadThrd;
    // Notifies "Progress,UsedTime,Speed"; Interim marks the report for the
    // handlers running on this thread inside it, and for no other thread (an
    // operator's change stored meanwhile is never taken for one).
    void ReportProgress(bool Interim);
    void RecalcShouldSleep();  // FLock held
    // The retry that follows a failure of Class: FRetryDue and FRetryRound. FLock held.
    void PlanRetryLocked(TFailureClass Class);
    void BookTask(bool KeepRetries);
    double SpeedLimitLocked() const;
    // TaskDataFile when FTaskFileDerived: the data file's path with ".cf"
    // for its ".td" (FLock held).
    QString TaskFileOfDataFile() const;

    // What only a task that has run (or been given a run's values) needs:
    // the worker, its link, the server's address and account, the status
    // texts, the error, the retry, the own limits and Data. A long list's
    // finished tasks have none; it is made under FLock by the first write of
    // a value that is not the default, and kept until the task goes (a
    // worker or another thread may be reading it under FLock).
    struct TRunState
    {
        QString FileURL;
        TFtpAccount FtpAccount;
        QString Infomation;
        double RatedSpeed = 0;
        double SpecialSpeed = 0;
        bool EnableSpecialSpeed = false;
        bool RestartPending = false;  // Start came while the worker was winding down
        TFailureClass ErrorClass = TFailureClass::None;
        QString ErrorText;
        QString ErrorHint;
        TDownThreadStep DoneStep = dtpDoPrepare;
        int RetryRound = 0;
        qint64 RetryDue = 0;
        TDownloadThrd *DownloadThrd = nullptr;
        std::shared_ptr<TDownloadThrdLink> WorkerLink;
        void *Data = nullptr;
    };
    // The run state, made when missing (FLock held).
    TRunState &Run();
    // The run state, or the defaults' when there is none (FLock held).
    const TRunState &RunView() const;
    // The worker, or null (FLock held).
    TDownloadThrd *Worker() const { return FRun ? FRun->DownloadThrd : nullptr; }
    // DownDataFile (FLock held).
    QString DownDataFileLocked() const;
    // The data file's path as MakeTaskFiles forms it when the name fits as
    // it is: the folder, the cleaned name, ".td" (FLock held).
    QString DerivedDataFile() const;
    // The paths FOwnFiles holds (FLock held); SetOwnFiles frees it when
    // both are empty.
    QString OwnDataFile() const;
    QString OwnTaskFile() const;
    void SetOwnFiles(QString DataFile, QString TaskFile);
    // Stores derived file names as they are now, before the name or the
    // folder they are made of changes without deriving them anew (FLock held).
    void KeepFileNames();

    QString FTaskName;
    QString FTargetDir;
    QString FTargetFile;
    // The data and task files' paths where they are not derived (a long
    // list's tasks have neither: their paths are made of folder and name).
    struct TOwnFiles
    {
        QString DataFile;
        QString TaskFile;
    };
    // Null while both are empty.
    std::unique_ptr<TOwnFiles> FOwnFiles;
    qint64 FFileSize = 0;
    qint64 FServerFileSize = -1;
    qint64 FServerFileTime = -1;
    qint64 FWorkSize = 0;
    double FUsedTime = 0;
    double FStartTime = 0;
    double FEndTime = 0;
    int FOrderNumber = 0;
    bool FPrepared = false;
    bool FTaskFileDerived = false;  // TaskDataFile is TaskFileOfDataFile(), not FOwnFiles's
    bool FDataFileDerived = false;  // DownDataFile is DerivedDataFile(), not FOwnFiles's
    bool FPreparing = false;
    bool FOnError = false;
    bool FPaused = true;
    bool FCompleted = false;
    bool FBooked = false;
    std::unique_ptr<TRunState> FRun;

    std::shared_ptr<TSpeedBudget> FSpeedBudget;
};
