/*
 * Keeps one download job behind a recursive lock, works out its display texts and state on
 * request, and leaves the transfer to a worker object. Values that only a run needs sit in FRun:
 * readers go through RunView, and writers create it through Run. Methods that announce a change do
 * so after their own lock block has ended. Start creates the worker, Pause and EndRun merely ask
 * it to stop, and DownloadThrdTerminated later forgets it and may start a successor. Failures
 * enter through SetError or SetErrorText, which plan the retry in the same locked step; booking
 * clears them.
 */
#include "DownloadTask.h"

#include "DateTime.h"
#include "DownResources.h"
#include "DownloadWorker.h"
#include "RetrySchedule.h"
#include "SpeedBudget.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

// Where the file names are derived from a task name: every character that
// would leave the target folder or that a Windows folder cannot hold is replaced.
QString SafeTaskFileName(const QString &TaskName)
{
    return CleanFileName(TaskName);
}

} // namespace

// --------------------------------------------------------------- TDownloadTask

TDownloadTask::TDownloadTask() = default;

// The reference stays valid across later calls because nothing resets FRun during the task's life.
// Start relies on this when it keeps the reference over CreateDownloadThrd.
TDownloadTask::TRunState &TDownloadTask::Run()
{
    if (!FRun)
        FRun = std::make_unique<TRunState>();
    return *FRun;
}

// A reference taken while FRun is still null stays on the shared defaults and does not see what is
// written later. A writer therefore calls Run() for its own reference after comparing, as SetError
// does.
const TDownloadTask::TRunState &TDownloadTask::RunView() const
{
    // Never destroyed: a task freed late at exit still reads its defaults.
    static const TRunState *const none = new TRunState;
    return FRun ? *FRun : *none;
}

// When a derived destructor has already detached the worker, the link is gone and this second call
// returns at once.
TDownloadTask::~TDownloadTask()
{
    DetachDownloadThrd();
}

void TDownloadTask::DetachDownloadThrd()
{
    // The copy keeps the link alive for the wait below, which runs without FLock so that the
    // worker can still use the task's getters and setters on its way out.
    std::shared_ptr<TDownloadThrdLink> link;
    {
        QMutexLocker lock(&FLock);
        if (FRun)
            link = FRun->WorkerLink;
    }
    if (!link)
        return;
    link->RequestStop();
    // At most 50 sleeps of 10 ms; a worker that sets Done earlier ends the wait at the next check.
    for (int waited = 0; waited < 500 && !link->Done; waited += 10)
        QThread::msleep(10);
    {
        // Attach is taken while this method does not hold FLock. The worker holds Attach while it
        // touches the task and may take FLock inside, so the opposite order here could deadlock.
        // Once Attach is obtained, the worker is outside the task's code and finds Task null from
        // then on.
        QMutexLocker attach(&link->Attach);
        link->Task = nullptr;
    }
    QMutexLocker lock(&FLock);
    // FRun needs no check: the link came from it, and it is never freed before the task. Clearing
    // both fields makes a late DownloadThrdTerminated for this worker find no match.
    FRun->DownloadThrd = nullptr;
    FRun->WorkerLink.reset();
}

void TDownloadTask::Changed(const QString &Fields)
{
    OnDownTaskChanged.FireQuietly(this, Fields);
}

namespace {
// The task whose interim progress report this thread is firing.
thread_local const TDownloadTask *GInterimReport = nullptr;
}  // namespace

bool TDownloadTask::InterimProgress() const
{
    return GInterimReport == this;
}

void TDownloadTask::ReportProgress(bool Interim)
{
    // Puts the previous mark back on leaving, also when the report is fired from inside another
    // task's handler on the same thread.
    struct TMark
    {
        const TDownloadTask *Outer;
        ~TMark() { GInterimReport = Outer; }
    } mark{GInterimReport};
    // A report that is not interim writes null instead of leaving the mark alone, so a final
    // report nested in an interim one of the same task is not taken for interim.
    GInterimReport = Interim ? this : nullptr;
    Changed(QStringLiteral("Progress,UsedTime,Speed"));
}

QString TDownloadTask::TaskName() const
{
    QMutexLocker lock(&FLock);
    return FTaskName;
}

void TDownloadTask::SetTaskName(const QString &Value)
{
    {
        QMutexLocker lock(&FLock);
        if (Value == FTaskName)
            return;
        // Needed for the case where MakeTaskFiles refuses and leaves the paths alone. With folder
        // "D:/m/" and name "a" the data file is "D:/m/a.td"; after the name is set to "" it must
        // still be that, not "D:/m/.td".
        KeepFileNames();
        FTaskName = Value;
        // Locks FLock again, which works only because the mutex is recursive.
        MakeTaskFiles();
    }
    // The one notification whose handler's failure reaches the writer.
    OnDownTaskChanged(this, QStringLiteral("TaskName"));
}

void TDownloadTask::SetTaskNameQuietly(const QString &Value)
{
    QMutexLocker lock(&FLock);
    // Fixes the data file's path under the old name first; a derived path would otherwise follow
    // the new name and lose the file on disk.
    KeepFileNames();
    FTaskName = Value;
}

QString TDownloadTask::FileURL() const
{
    QMutexLocker lock(&FLock);
    return RunView().FileURL;
}

void TDownloadTask::SetFileURL(const QString &Value)
{
    QMutexLocker lock(&FLock);
    // A default value written to a task without run state is already what RunView answers, so
    // nothing is allocated for it. An existing run state must take the write, or the old value
    // would remain. The account, status text, step and data setters follow the same rule.
    if (FRun || !Value.isEmpty())
        Run().FileURL = Value;
}

qint64 TDownloadTask::ServerFileSize() const
{
    QMutexLocker lock(&FLock);
    return FServerFileSize;
}

void TDownloadTask::SetServerFileSize(qint64 Value)
{
    QMutexLocker lock(&FLock);
    FServerFileSize = Value;
}

qint64 TDownloadTask::ServerFileTime() const
{
    QMutexLocker lock(&FLock);
    return FServerFileTime;
}

void TDownloadTask::SetServerFileTime(qint64 Value)
{
    QMutexLocker lock(&FLock);
    FServerFileTime = Value;
}

TFtpAccount TDownloadTask::FtpAccount() const
{
    QMutexLocker lock(&FLock);
    return RunView().FtpAccount;
}

void TDownloadTask::SetFtpAccount(const TFtpAccount &Value)
{
    QMutexLocker lock(&FLock);
    if (FRun || !(Value == TFtpAccount()))
        Run().FtpAccount = Value;
}

QString TDownloadTask::TargetDir() const
{
    QMutexLocker lock(&FLock);
    return FTargetDir;
}

void TDownloadTask::SetTargetDir(const QString &Value)
{
    QString folder = Value;
    // An empty folder stays empty: "/" would silently mean the root folder.
    if (!folder.isEmpty() && !folder.endsWith(u'/'))
        folder += u'/';
    QMutexLocker lock(&FLock);
    // Compared after the slash was added, so "D:/m" and "D:/m/" count as the same folder and leave
    // the file names untouched.
    if (folder == FTargetDir)
        return;
    KeepFileNames();
    FTargetDir = folder;
    MakeTaskFiles();
}

QString TDownloadTask::TargetFile() const
{
    QMutexLocker lock(&FLock);
    return FTargetFile;
}

void TDownloadTask::SetTargetFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FTargetFile = Value;
}

QString TDownloadTask::DownDataFile() const
{
    QMutexLocker lock(&FLock);
    return DownDataFileLocked();
}

QString TDownloadTask::DownDataFileLocked() const
{
    return FDataFileDerived ? DerivedDataFile() : OwnDataFile();
}

QString TDownloadTask::OwnDataFile() const
{
    return FOwnFiles ? FOwnFiles->DataFile : QString();
}

QString TDownloadTask::OwnTaskFile() const
{
    return FOwnFiles ? FOwnFiles->TaskFile : QString();
}

// Replaces both paths together, so a caller that changes one must pass the other's present value
// along.
void TDownloadTask::SetOwnFiles(QString DataFile, QString TaskFile)
{
    if (DataFile.isEmpty() && TaskFile.isEmpty()) {
        FOwnFiles.reset();
        return;
    }
    if (!FOwnFiles)
        FOwnFiles = std::make_unique<TOwnFiles>();
    FOwnFiles->DataFile = std::move(DataFile);
    FOwnFiles->TaskFile = std::move(TaskFile);
}

QString TDownloadTask::DerivedDataFile() const
{
    return FTargetDir + SafeTaskFileName(FTaskName) + QLatin1String(".td");
}

void TDownloadTask::KeepFileNames()
{
    if (!FDataFileDerived)
        return;
    // Only the data file's path has to be stored. A derived task file is formed from that path, so
    // it stays put as well, and its flag can remain set.
    SetOwnFiles(DerivedDataFile(), OwnTaskFile());
    FDataFileDerived = false;
}

void TDownloadTask::SetDownDataFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    // The task file was the data file's name; it keeps what it was.
    QString taskFile = FTaskFileDerived ? TaskFileOfDataFile() : OwnTaskFile();
    FTaskFileDerived = false;
    // The task file's name had to be worked out before this call, because it may be formed from
    // the data path that is replaced here.
    SetOwnFiles(Value, std::move(taskFile));
    FDataFileDerived = false;
}

QString TDownloadTask::TaskDataFile() const
{
    QMutexLocker lock(&FLock);
    return FTaskFileDerived ? TaskFileOfDataFile() : OwnTaskFile();
}

void TDownloadTask::SetTaskDataFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    // While the data path is derived, OwnDataFile is empty and FDataFileDerived stays set, so the
    // data path goes on following folder and name.
    SetOwnFiles(OwnDataFile(), Value);
    FTaskFileDerived = false;
}

QString TDownloadTask::TaskFileOfDataFile() const
{
    // Cuts the three characters ".td": "D:/m/a.td" becomes "D:/m/a.cf". This holds because
    // FTaskFileDerived is set only by MakeTaskFiles, whose data paths end that way, and
    // SetDownDataFile clears it before storing a path of another form.
    return DownDataFileLocked().chopped(3) + QLatin1String(".cf");
}

qint64 TDownloadTask::FileSize() const
{
    QMutexLocker lock(&FLock);
    return FFileSize;
}

void TDownloadTask::SetFileSize(qint64 Value)
{
    {
        QMutexLocker lock(&FLock);
        if (Value == FFileSize)
            return;
        FFileSize = Value;
    }
    Changed(QStringLiteral("FileSize"));
}

qint64 TDownloadTask::WorkSize() const
{
    QMutexLocker lock(&FLock);
    return FWorkSize;
}

void TDownloadTask::SetWorkSize(qint64 Value)
{
    QMutexLocker lock(&FLock);
    FWorkSize = Value;
}

double TDownloadTask::UsedTime() const
{
    QMutexLocker lock(&FLock);
    return FUsedTime;
}

void TDownloadTask::SetUsedTime(double Value)
{
    QMutexLocker lock(&FLock);
    FUsedTime = Value;
}

int TDownloadTask::OrderNumber() const
{
    QMutexLocker lock(&FLock);
    return FOrderNumber;
}

void TDownloadTask::SetOrderNumber(int Value)
{
    QMutexLocker lock(&FLock);
    FOrderNumber = Value;
}

double TDownloadTask::StartTime() const
{
    QMutexLocker lock(&FLock);
    return FStartTime;
}

void TDownloadTask::SetStartTime(double Value)
{
    QMutexLocker lock(&FLock);
    FStartTime = Value;
}

double TDownloadTask::EndTime() const
{
    QMutexLocker lock(&FLock);
    return FEndTime;
}

void TDownloadTask::SetEndTime(double Value)
{
    QMutexLocker lock(&FLock);
    FEndTime = Value;
}

bool TDownloadTask::Prepared() const
{
    QMutexLocker lock(&FLock);
    return FPrepared;
}

void TDownloadTask::SetPrepared(bool Value)
{
    QMutexLocker lock(&FLock);
    FPrepared = Value;
}

QString TDownloadTask::Infomation() const
{
    QMutexLocker lock(&FLock);
    return RunView().Infomation;
}

void TDownloadTask::SetInfomation(const QString &Value)
{
    QMutexLocker lock(&FLock);
    if (FRun || !Value.isEmpty())
        Run().Infomation = Value;
}

void TDownloadTask::AppendInfomation(const QString &Text)
{
    {
        QMutexLocker lock(&FLock);
        QString &information = Run().Infomation;
        // The separator goes only between texts: "A" followed by "B" gives "A\rB", without a
        // leading or trailing one.
        if (!information.isEmpty())
            information += QChar(13);
        information += Text;
    }
    Changed(QStringLiteral("Infomation"));
}

double TDownloadTask::RatedSpeed() const
{
    QMutexLocker lock(&FLock);
    return RunView().RatedSpeed;
}

void TDownloadTask::SetRatedSpeed(double Value)
{
    QMutexLocker lock(&FLock);
    if (Value < 0 || Value == RunView().RatedSpeed)
        return;
    Run().RatedSpeed = Value;
    RecalcShouldSleep();
}

double TDownloadTask::SpecialSpeed() const
{
    QMutexLocker lock(&FLock);
    return RunView().SpecialSpeed;
}

void TDownloadTask::SetSpecialSpeed(double Value)
{
    QMutexLocker lock(&FLock);
    if (Value < 0 || Value == RunView().SpecialSpeed)
        return;
    Run().SpecialSpeed = Value;
    RecalcShouldSleep();
}

bool TDownloadTask::EnableSpecialSpeed() const
{
    QMutexLocker lock(&FLock);
    return RunView().EnableSpecialSpeed;
}

void TDownloadTask::SetEnableSpecialSpeed(bool Value)
{
    QMutexLocker lock(&FLock);
    if (Value == RunView().EnableSpecialSpeed)
        return;
    TRunState &run = Run();
    // Switching on without a special speed stores false, and a special speed written afterwards
    // does not switch it on. The speed therefore has to be set before it is enabled.
    run.EnableSpecialSpeed = Value && run.SpecialSpeed != 0;
    RecalcShouldSleep();
}

double TDownloadTask::SpeedLimitLocked() const
{
    const TRunState &run = RunView();
    // Both are tested because SetSpecialSpeed can write 0 while the switch stays on. With
    // RatedSpeed 100 and SpecialSpeed 300 enabled the limit is 300; once SpecialSpeed becomes 0 it
    // is 100 again.
    return (run.SpecialSpeed != 0 && run.EnableSpecialSpeed) ? run.SpecialSpeed : run.RatedSpeed;
}

double TDownloadTask::SpeedLimit() const
{
    QMutexLocker lock(&FLock);
    return SpeedLimitLocked();
}

void TDownloadTask::RecalcShouldSleep()
{
    // FLock is held: the worker object cannot go away meanwhile (its end
    // handler forgets it under FLock before it is deleted).
    if (TDownloadThrd *thrd = Worker())
        thrd->SetShouldSleep(CalcShouldSleep(thrd->WorkSize(), thrd->AverageSpeed(), SpeedLimitLocked()));
}

QString TDownloadTask::ErrorText() const
{
    QMutexLocker lock(&FLock);
    return RunView().ErrorText;
}

void TDownloadTask::SetErrorText(const QString &Value)
{
    {
        QMutexLocker lock(&FLock);
        // A start clears OnError but keeps the text: the same text again is a
        // new failure, not "nothing changed".
        if (FOnError && Value == RunView().ErrorText)
            return;
        TRunState &run = Run();
        run.ErrorText = Value;
        run.ErrorClass = TFailureClass::Other;
        run.ErrorHint.clear();
        FOnError = true;
        FPreparing = false;
        // Planned before the lock is released, so nobody can read the new error together with the
        // previous failure's due time.
        PlanRetryLocked(run.ErrorClass);
    }
    Changed(QStringLiteral("State,ErrorText"));
}

TFailureClass TDownloadTask::ErrorClass() const
{
    QMutexLocker lock(&FLock);
    return RunView().ErrorClass;
}

QString TDownloadTask::ErrorHint() const
{
    QMutexLocker lock(&FLock);
    const TRunState &run = RunView();
    return RetryHint(run.ErrorHint, run.RetryDue > 0);
}

void TDownloadTask::SetError(const QString &Text, TFailureClass Class, const QString &Hint)
{
    {
        QMutexLocker lock(&FLock);
        const TRunState &now = RunView();
        // A difference in one of the three is enough to count as a new failure, which is announced
        // and plans its retry again, so it can also raise RetryRound.
        if (FOnError && Text == now.ErrorText && Class == now.ErrorClass && Hint == now.ErrorHint)
            return;
        TRunState &run = Run();
        run.ErrorText = Text;
        run.ErrorClass = Class;
        run.ErrorHint = Hint;
        FOnError = true;
        FPreparing = false;
        PlanRetryLocked(Class);
    }
    Changed(QStringLiteral("State,ErrorText"));
}

void TDownloadTask::PlanRetryLocked(TFailureClass Class)
{
    TRetrySchedule *schedule = TRetrySchedule::Current();
    // Planned under the task's lock: the schedule's walk reads the due time
    // under it too, so a due time is either seen by the walk or armed anew.
    TRunState &run = Run();
    // Plan receives the number of retries planned so far: 0 at the first failure, 1 at the next if
    // the first got a due time. Where no retry is planned, or no schedule exists, the due time is
    // 0 and the round stays as it was.
    run.RetryDue = schedule ? schedule->Plan(Class, run.RetryRound) : 0;
    if (run.RetryDue > 0)
        ++run.RetryRound;
}

qint64 TDownloadTask::RetryDue() const
{
    QMutexLocker lock(&FLock);
    return RunView().RetryDue;
}

int TDownloadTask::RetryRound() const
{
    QMutexLocker lock(&FLock);
    return RunView().RetryRound;
}

void TDownloadTask::CancelRetry()
{
    {
        QMutexLocker lock(&FLock);
        if (RunView().RetryDue == 0)
            return;
        // FRun exists here, since the shared defaults have a due time of 0 and would have returned
        // above. RetryRound is kept, so a later failure continues the count.
        FRun->RetryDue = 0;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::ClearError()
{
    {
        QMutexLocker lock(&FLock);
        // Comes before the early return, so a planned retry is dropped even when there is no error
        // left to clear.
        if (FRun)
            FRun->RetryDue = 0;
        // The text counts by itself because Start resets FOnError but leaves ErrorText behind; a
        // task in that state still has something to clear and announce.
        if (!FOnError && RunView().ErrorText.isEmpty())
            return;
        FOnError = false;
        if (FRun) {
            FRun->ErrorText.clear();
            FRun->ErrorClass = TFailureClass::None;
            FRun->ErrorHint.clear();
        }
    }
    Changed(QStringLiteral("State,ErrorText"));
}

TDownThreadStep TDownloadTask::DoneStep() const
{
    QMutexLocker lock(&FLock);
    return RunView().DoneStep;
}

void TDownloadTask::SetDoneStep(TDownThreadStep Value)
{
    QMutexLocker lock(&FLock);
    if (FRun || Value != dtpDoPrepare)
        Run().DoneStep = Value;
}

std::shared_ptr<TSpeedBudget> TDownloadTask::SpeedBudget() const
{
    QMutexLocker lock(&FLock);
    return FSpeedBudget;
}

void TDownloadTask::SetSpeedBudget(std::shared_ptr<TSpeedBudget> Value)
{
    QMutexLocker lock(&FLock);
    FSpeedBudget = std::move(Value);
}

void *TDownloadTask::Data() const
{
    QMutexLocker lock(&FLock);
    return RunView().Data;
}

void TDownloadTask::SetData(void *Value)
{
    QMutexLocker lock(&FLock);
    if (FRun || Value)
        Run().Data = Value;
}

bool TDownloadTask::OnError() const
{
    QMutexLocker lock(&FLock);
    return FOnError;
}

void TDownloadTask::SetOnError(bool Value)
{
    QMutexLocker lock(&FLock);
    FOnError = Value;
}

bool TDownloadTask::Booked() const
{
    QMutexLocker lock(&FLock);
    return FBooked;
}

void TDownloadTask::SetBooked(bool Value)
{
    QMutexLocker lock(&FLock);
    FBooked = Value;
}

bool TDownloadTask::Completed() const
{
    QMutexLocker lock(&FLock);
    return FCompleted;
}

// Announces nothing; for a finished run DownloadThrdTerminated reports the completion. Writing
// false leaves the retry values alone.
void TDownloadTask::SetCompleted(bool Value)
{
    QMutexLocker lock(&FLock);
    FCompleted = Value;
    if (Value && FRun) {
        FRun->RetryDue = 0;
        FRun->RetryRound = 0;
    }
}

bool TDownloadTask::Preparing() const
{
    QMutexLocker lock(&FLock);
    return FPreparing;
}

void TDownloadTask::SetPreparing(bool Value)
{
    QMutexLocker lock(&FLock);
    FPreparing = Value;
}

bool TDownloadTask::Paused() const
{
    QMutexLocker lock(&FLock);
    return FPaused;
}

void TDownloadTask::SetPaused(bool Value)
{
    QMutexLocker lock(&FLock);
    FPaused = Value;
}

bool TDownloadTask::HasDownloadThrd() const
{
    QMutexLocker lock(&FLock);
    return Worker() != nullptr;
}

double TDownloadTask::WorkerSpeedValue() const
{
    QMutexLocker lock(&FLock);
    const TDownloadThrd *thrd = Worker();
    return thrd ? thrd->SpeedValue() : -1;
}

// ----------------------------------------------------------- derived values

QString TDownloadTask::FileSizeText() const
{
    const qint64 size = FileSize();
    return size < 0 ? QStringLiteral("-") : SizeToText(double(size));
}

double TDownloadTask::Progress() const
{
    QMutexLocker lock(&FLock);
    // Covers both an unknown size (-1) and an empty file, which would otherwise divide by zero.
    if (FFileSize <= 0)
        return 0;
    // Rounds to hundredths of a percent: 1 of 3 bytes gives 3333.3, rounded to 3333, so 33.33. The
    // result can read 100 before the last byte, as 99999 of 100000 bytes does, so completion must
    // be taken from Completed. It is not capped when FWorkSize exceeds FFileSize.
    return std::nearbyint(double(FWorkSize) / double(FFileSize) * 10000.0) / 100.0;
}

QString TDownloadTask::ProgressText() const
{
    const double progress = Progress();
    switch (PctPrecision) {
    case 1:
        return QString::asprintf("%.1f%%", progress);
    case 2:
        return QString::asprintf("%.2f%%", progress);
    default:
        return QString();
    }
}

QString TDownloadTask::SpeedText() const
{
    QMutexLocker lock(&FLock);
    // FLock stays held until the text is built, because the worker object may be deleted once the
    // task has forgotten it.
    const TDownloadThrd *thrd = Worker();
    if (!thrd)
        return QString();
    if (thrd->Suspended())
        return QStringLiteral("-");
    return thrd->SpeedText();
}

QString TDownloadTask::UsedTimeText() const
{
    return SecondsToText(UsedTime());
}

double TDownloadTask::OddTime() const
{
    QMutexLocker lock(&FLock);
    // While a worker transfers, what is left at the speed the operator reads
    // (the last seconds'); unknown until that speed is measured.
    if (const TDownloadThrd *thrd = Worker()) {
        const double speed = thrd->SpeedValue();
        // The speed is 0 or -1 until it is measured, and without a known size no remainder can be
        // formed; -1 marks both cases as unknown.
        if (speed <= 0 || FFileSize < 0)
            return -1;
        // With 400 of 1000 bytes done at 200 bytes per second, 3 seconds are left. The lower bound
        // of 0 keeps the time from going negative when more bytes were counted than the size says.
        return double(std::max<qint64>(FFileSize - FWorkSize, 0)) / speed;
    }
    if (FWorkSize <= 0)
        return 0;
    // Without a worker the average over all attempts is extrapolated: 20 seconds for 400 of 1000
    // bytes make 50 seconds in total, so 30 are left. The check above keeps FWorkSize from being a
    // zero divisor.
    return FUsedTime * double(FFileSize) / double(FWorkSize) - FUsedTime;
}

QString TDownloadTask::OddTimeText() const
{
    {
        QMutexLocker lock(&FLock);
        const TDownloadThrd *thrd = Worker();
        if (!thrd)
            return QString();
        if (thrd->Suspended())
            return QStringLiteral("-");
    }
    // The worker may end between the block above and this call; OddTime looks it up again under
    // its own lock and then uses the average instead.
    return SecondsToText(OddTime());
}

QString TDownloadTask::EndTimeText() const
{
    // Read once, so the check for 0 and the formatted text use the same value.
    const double end = EndTime();
    if (end == 0)
        return QStringLiteral("-");
    return Platform::ToQDateTime(end).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The order of the tests decides, since several flags can be set at once. Waiting comes before
// pausing because a new task is paused and booking does not change that. Pausing comes before
// downloading, so a paused task does not show as downloading while its worker winds down. Booked
// again in that moment, it shows dksPausing until the worker has gone, then dksWaiting.
TDownTaskState TDownloadTask::State() const
{
    QMutexLocker lock(&FLock);
    if (FOnError)
        return dksError;
    if (FPreparing)
        return dksPreparing;
    const bool worker = Worker() != nullptr;
    if (FBooked && !worker && !FCompleted)
        return dksWaiting;
    if (FPaused)
        return dksPausing;
    if (worker)
        return dksDownloading;
    if (FCompleted)
        return dksCompleted;
    return dksNone;
}

// ---------------------------------------------------------------- operations

bool TDownloadTask::MakeTaskFiles()
{
    QMutexLocker lock(&FLock);
    // Leaves paths and flags as they were; callers that change the name or folder have stored the
    // old paths beforehand.
    if (FTaskName.isEmpty() || FTargetDir.isEmpty())
        return false;
    // A long song name must still give names the filesystem can hold; a name
    // that fits stays exactly as it was (stored tasks find their files).
    const QString name = SafeTaskFileName(FTaskName);
    // The folder is passed without its closing "/", which is present because TargetDir is not
    // empty here.
    const int maxBytes = FileNameMaxBytes(FTargetDir.chopped(1));
    const auto fitted = [&](const QString &Extension) {
        // An empty answer falls back to the full name, so a path is formed in either case.
        const QString fit = FitFileName(name, Extension, maxBytes);
        return fit.isEmpty() ? name : fit;
    };
    // Nearly always the folder and the name as they are: then the paths are
    // made from them when asked for, and a long list does not hold every
    // folder and name twice (the task file's is the data file's with the
    // other extension).
    const QString dataName = fitted(QStringLiteral(".td"));
    // A name that had to be shortened cannot be derived from TaskName again, so its path is stored
    // instead.
    FDataFileDerived = dataName == name;
    QString dataFile = FDataFileDerived ? QString() : FTargetDir + dataName + QLatin1String(".td");
    // The task store writes (and removes) the task file under this name.
    const QString taskName = fitted(QStringLiteral(".cf"));
    // Compared with the data file's name, not the task's: even when both were shortened alike, the
    // task file follows from the stored data path and needs no entry of its own.
    FTaskFileDerived = taskName == dataName;
    SetOwnFiles(std::move(dataFile),
                FTaskFileDerived ? QString() : FTargetDir + taskName + QLatin1String(".cf"));
    return true;
}

bool TDownloadTask::Prepare()
{
    SetPreparing(true);
    Changed(QStringLiteral("State"));
    const bool prepared = MakeTaskFiles();
    {
        // Both flags change in one locked step, so no reader sees preparation finished with the
        // earlier result still in place.
        QMutexLocker lock(&FLock);
        FPrepared = prepared;
        FPreparing = false;
    }
    Changed(QStringLiteral("State,Prepared"));
    return prepared;
}

void TDownloadTask::Book()
{
    BookTask(false);
}

void TDownloadTask::BookRetry()
{
    BookTask(true);
}

void TDownloadTask::BookTask(bool KeepRetries)
{
    if (!KeepRetries) {
        QMutexLocker lock(&FLock);
        if (FRun)
            FRun->RetryRound = 0;
    }
    // Called without the lock because it notifies. A failed task is thus announced twice, first
    // without its error and then, below, with its booking.
    ClearError();
    {
        QMutexLocker lock(&FLock);
        // A worker asked to end is on its way out: the booking starts the
        // task again once it has gone.
        const TRunState &run = RunView();
        const bool windingDown = run.DownloadThrd && run.WorkerLink && run.WorkerLink->Stop;
        if ((!run.DownloadThrd || windingDown) && !FBooked)
            FBooked = true;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::UnBook()
{
    {
        QMutexLocker lock(&FLock);
        if (!Worker() && FBooked)
            FBooked = false;
    }
    Changed(QStringLiteral("State"));
}

TDownloadThrd *TDownloadTask::CreateDownloadThrd()
{
    return new TDownloadThrd(this);
}

void TDownloadTask::Start()
{
    {
        QMutexLocker lock(&FLock);
        FOnError = false;
        TRunState &run = Run();
        if (run.DownloadThrd && run.WorkerLink && run.WorkerLink->Stop) {
            // Paused a moment ago and still ending: its end handler starts
            // the new worker (two workers would write one data file).
            run.RestartPending = true;
        } else if (!run.DownloadThrd) {
            // Created under FLock, so two simultaneous calls of Start cannot each make a worker.
            run.DownloadThrd = CreateDownloadThrd();
            run.WorkerLink = run.DownloadThrd->Link();
        }
        // Every branch above arrives with a worker, so no null check is needed. The link is stored
        // before the worker runs, which lets a stop request reach it from its first moment.
        if (run.DownloadThrd->Suspended())
            run.DownloadThrd->Resume();
        FPaused = false;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::Pause()
{
    {
        QMutexLocker lock(&FLock);
        // A failed task is left as it is and announces nothing; EndRun is the way to stop a worker
        // that still runs after a failure.
        if (FOnError || FPaused)
            return;
        if (FRun) {
            // Only asks and does not wait: the worker stays the task's own until
            // DownloadThrdTerminated, and a Start in between has to queue behind it.
            if (FRun->WorkerLink)
                FRun->WorkerLink->RequestStop();
            // The last request wins: Pause, Start, Pause in quick succession ends without a new
            // worker.
            FRun->RestartPending = false;
        }
        FPaused = true;
        // Otherwise the task would show as waiting again as soon as the worker has gone.
        FBooked = false;
    }
    Changed(QStringLiteral("State"));
}

// A restart already requested stays pending, unlike after Pause.
void TDownloadTask::EndRun()
{
    QMutexLocker lock(&FLock);
    if (FRun && FRun->WorkerLink)
        FRun->WorkerLink->RequestStop();
}

void TDownloadTask::DownloadThrdTerminated(TDownloadThrd *Thrd)
{
    bool completed = false;
    bool restart = false;
    {
        QMutexLocker lock(&FLock);
        // A worker the task no longer holds, such as a detached one, must not clear the fields of
        // its successor.
        if (FRun && FRun->DownloadThrd == Thrd) {
            // Has to be forgotten before Start is called below; with the old pointer and its Stop
            // flag still there, Start would merely mark another restart and no worker would
            // follow.
            FRun->DownloadThrd = nullptr;
            FRun->WorkerLink.reset();
            // The request is checked against the flags as they are now, since the task may have
            // been completed or have failed while the old worker was ending.
            restart = FRun->RestartPending && !FPaused && !FCompleted && !FOnError;
            FRun->RestartPending = false;
        }
        completed = FCompleted;
    }
    if (restart) {
        // Runs after the lock block because it notifies; its "State" also covers the end of the
        // old worker, hence the return without a second one.
        Start();
        return;
    }
    Changed(completed ? QStringLiteral("State,Completed") : QStringLiteral("State"));
}
