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

TDownloadTask::~TDownloadTask()
{
    DetachDownloadThrd();
}

void TDownloadTask::DetachDownloadThrd()
{
    std::shared_ptr<TDownloadThrdLink> link;
    {
        QMutexLocker lock(&FLock);
        link = FWorkerLink;
    }
    if (!link)
        return;
    link->RequestStop();
    for (int waited = 0; waited < 500 && !link->Done; waited += 10)
        QThread::msleep(10);
    {
        QMutexLocker attach(&link->Attach);
        link->Task = nullptr;
    }
    QMutexLocker lock(&FLock);
    FDownloadThrd = nullptr;
    FWorkerLink.reset();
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
    struct TMark
    {
        const TDownloadTask *Outer;
        ~TMark() { GInterimReport = Outer; }
    } mark{GInterimReport};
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
        FTaskName = Value;
        MakeTaskFiles();
    }
    // The one notification whose handler's failure reaches the writer.
    OnDownTaskChanged(this, QStringLiteral("TaskName"));
}

void TDownloadTask::SetTaskNameQuietly(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FTaskName = Value;
}

QString TDownloadTask::FileURL() const
{
    QMutexLocker lock(&FLock);
    return FFileURL;
}

void TDownloadTask::SetFileURL(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FFileURL = Value;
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
    return FFtpAccount ? *FFtpAccount : TFtpAccount();
}

void TDownloadTask::SetFtpAccount(const TFtpAccount &Value)
{
    auto account = Value == TFtpAccount() ? nullptr : std::make_shared<const TFtpAccount>(Value);
    QMutexLocker lock(&FLock);
    FFtpAccount = std::move(account);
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
    if (folder == FTargetDir)
        return;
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
    return FDownDataFile;
}

void TDownloadTask::SetDownDataFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    // The task file was the data file's name; it keeps what it was.
    if (FTaskFileDerived) {
        FTaskDataFile = TaskFileOfDataFile();
        FTaskFileDerived = false;
    }
    FDownDataFile = Value;
}

QString TDownloadTask::TaskDataFile() const
{
    QMutexLocker lock(&FLock);
    return FTaskFileDerived ? TaskFileOfDataFile() : FTaskDataFile;
}

void TDownloadTask::SetTaskDataFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FTaskDataFile = Value;
    FTaskFileDerived = false;
}

QString TDownloadTask::TaskFileOfDataFile() const
{
    return FDownDataFile.chopped(3) + QLatin1String(".cf");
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
    return FInfomation;
}

void TDownloadTask::SetInfomation(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FInfomation = Value;
}

void TDownloadTask::AppendInfomation(const QString &Text)
{
    {
        QMutexLocker lock(&FLock);
        if (!FInfomation.isEmpty())
            FInfomation += QChar(13);
        FInfomation += Text;
    }
    Changed(QStringLiteral("Infomation"));
}

double TDownloadTask::RatedSpeed() const
{
    QMutexLocker lock(&FLock);
    return FRatedSpeed;
}

void TDownloadTask::SetRatedSpeed(double Value)
{
    QMutexLocker lock(&FLock);
    if (Value < 0 || Value == FRatedSpeed)
        return;
    FRatedSpeed = Value;
    RecalcShouldSleep();
}

double TDownloadTask::SpecialSpeed() const
{
    QMutexLocker lock(&FLock);
    return FSpecialSpeed;
}

void TDownloadTask::SetSpecialSpeed(double Value)
{
    QMutexLocker lock(&FLock);
    if (Value < 0 || Value == FSpecialSpeed)
        return;
    FSpecialSpeed = Value;
    RecalcShouldSleep();
}

bool TDownloadTask::EnableSpecialSpeed() const
{
    QMutexLocker lock(&FLock);
    return FEnableSpecialSpeed;
}

void TDownloadTask::SetEnableSpecialSpeed(bool Value)
{
    QMutexLocker lock(&FLock);
    if (Value == FEnableSpecialSpeed)
        return;
    FEnableSpecialSpeed = Value && FSpecialSpeed != 0;
    RecalcShouldSleep();
}

double TDownloadTask::SpeedLimitLocked() const
{
    return (FSpecialSpeed != 0 && FEnableSpecialSpeed) ? FSpecialSpeed : FRatedSpeed;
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
    if (FDownloadThrd)
        FDownloadThrd->SetShouldSleep(
            CalcShouldSleep(FDownloadThrd->WorkSize(), FDownloadThrd->AverageSpeed(), SpeedLimitLocked()));
}

QString TDownloadTask::ErrorText() const
{
    QMutexLocker lock(&FLock);
    return FErrorText;
}

void TDownloadTask::SetErrorText(const QString &Value)
{
    {
        QMutexLocker lock(&FLock);
        // A start clears OnError but keeps the text: the same text again is a
        // new failure, not "nothing changed".
        if (FOnError && Value == FErrorText)
            return;
        FErrorText = Value;
        FErrorClass = TFailureClass::Other;
        FErrorHint.clear();
        FOnError = true;
        FPreparing = false;
        PlanRetryLocked(FErrorClass);
    }
    Changed(QStringLiteral("State,ErrorText"));
}

TFailureClass TDownloadTask::ErrorClass() const
{
    QMutexLocker lock(&FLock);
    return FErrorClass;
}

QString TDownloadTask::ErrorHint() const
{
    QMutexLocker lock(&FLock);
    return FErrorHint;
}

void TDownloadTask::SetError(const QString &Text, TFailureClass Class, const QString &Hint)
{
    {
        QMutexLocker lock(&FLock);
        if (FOnError && Text == FErrorText && Class == FErrorClass && Hint == FErrorHint)
            return;
        FErrorText = Text;
        FErrorClass = Class;
        FErrorHint = Hint;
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
    FRetryDue = schedule ? schedule->Plan(Class, FRetryRound) : 0;
    if (FRetryDue > 0)
        ++FRetryRound;
}

qint64 TDownloadTask::RetryDue() const
{
    QMutexLocker lock(&FLock);
    return FRetryDue;
}

int TDownloadTask::RetryRound() const
{
    QMutexLocker lock(&FLock);
    return FRetryRound;
}

void TDownloadTask::CancelRetry()
{
    {
        QMutexLocker lock(&FLock);
        if (FRetryDue == 0)
            return;
        FRetryDue = 0;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::ClearError()
{
    {
        QMutexLocker lock(&FLock);
        FRetryDue = 0;
        if (!FOnError && FErrorText.isEmpty())
            return;
        FOnError = false;
        FErrorText.clear();
        FErrorClass = TFailureClass::None;
        FErrorHint.clear();
    }
    Changed(QStringLiteral("State,ErrorText"));
}

TDownThreadStep TDownloadTask::DoneStep() const
{
    QMutexLocker lock(&FLock);
    return FDoneStep;
}

void TDownloadTask::SetDoneStep(TDownThreadStep Value)
{
    QMutexLocker lock(&FLock);
    FDoneStep = Value;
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
    return FData;
}

void TDownloadTask::SetData(void *Value)
{
    QMutexLocker lock(&FLock);
    FData = Value;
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

void TDownloadTask::SetCompleted(bool Value)
{
    QMutexLocker lock(&FLock);
    FCompleted = Value;
    if (Value) {
        FRetryDue = 0;
        FRetryRound = 0;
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
    return FDownloadThrd != nullptr;
}

double TDownloadTask::WorkerSpeedValue() const
{
    QMutexLocker lock(&FLock);
    return FDownloadThrd ? FDownloadThrd->SpeedValue() : -1;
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
    if (FFileSize <= 0)
        return 0;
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
    if (!FDownloadThrd)
        return QString();
    if (FDownloadThrd->Suspended())
        return QStringLiteral("-");
    return FDownloadThrd->SpeedText();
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
    if (FDownloadThrd) {
        const double speed = FDownloadThrd->SpeedValue();
        if (speed <= 0 || FFileSize < 0)
            return -1;
        return double(std::max<qint64>(FFileSize - FWorkSize, 0)) / speed;
    }
    if (FWorkSize <= 0)
        return 0;
    return FUsedTime * double(FFileSize) / double(FWorkSize) - FUsedTime;
}

QString TDownloadTask::OddTimeText() const
{
    {
        QMutexLocker lock(&FLock);
        if (!FDownloadThrd)
            return QString();
        if (FDownloadThrd->Suspended())
            return QStringLiteral("-");
    }
    return SecondsToText(OddTime());
}

QString TDownloadTask::EndTimeText() const
{
    const double end = EndTime();
    if (end == 0)
        return QStringLiteral("-");
    return Platform::ToQDateTime(end).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

TDownTaskState TDownloadTask::State() const
{
    QMutexLocker lock(&FLock);
    if (FOnError)
        return dksError;
    if (FPreparing)
        return dksPreparing;
    if (FBooked && !FDownloadThrd && !FCompleted)
        return dksWaiting;
    if (FPaused)
        return dksPausing;
    if (FDownloadThrd)
        return dksDownloading;
    if (FCompleted)
        return dksCompleted;
    return dksNone;
}

// ---------------------------------------------------------------- operations

QString TDownloadTask::FileNameFor(const QString &Extension) const
{
    QString folder = FTargetDir;
    if (folder.endsWith(u'/'))
        folder.chop(1);
    // A long song name must still give names the filesystem can hold; a name
    // that fits stays exactly as it was (stored tasks find their files).
    const QString name = SafeTaskFileName(FTaskName);
    const QString fitted = FitFileName(name, Extension, FileNameMaxBytes(folder));
    return folder + u'/' + (fitted.isEmpty() ? name : fitted) + Extension;
}

bool TDownloadTask::MakeTaskFiles()
{
    QMutexLocker lock(&FLock);
    if (FTaskName.isEmpty() || FTargetDir.isEmpty())
        return false;
    FDownDataFile = FileNameFor(QStringLiteral(".td"));
    // The task store writes (and removes) the task file under this name.
    // Nearly always the data file's with the other extension: then it is
    // made from it when asked for, and a long list does not hold every
    // path twice.
    QString taskFile = FileNameFor(QStringLiteral(".cf"));
    FTaskFileDerived = taskFile == TaskFileOfDataFile();
    FTaskDataFile = FTaskFileDerived ? QString() : std::move(taskFile);
    return true;
}

bool TDownloadTask::Prepare()
{
    SetPreparing(true);
    Changed(QStringLiteral("State"));
    const bool prepared = MakeTaskFiles();
    {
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
        FRetryRound = 0;
    }
    ClearError();
    {
        QMutexLocker lock(&FLock);
        // A worker asked to end is on its way out: the booking starts the
        // task again once it has gone.
        const bool windingDown = FDownloadThrd && FWorkerLink && FWorkerLink->Stop;
        if ((!FDownloadThrd || windingDown) && !FBooked)
            FBooked = true;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::UnBook()
{
    {
        QMutexLocker lock(&FLock);
        if (!FDownloadThrd && FBooked)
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
        if (FDownloadThrd && FWorkerLink && FWorkerLink->Stop) {
            // Paused a moment ago and still ending: its end handler starts
            // the new worker (two workers would write one data file).
            FRestartPending = true;
        } else if (!FDownloadThrd) {
            FDownloadThrd = CreateDownloadThrd();
            FWorkerLink = FDownloadThrd->Link();
        }
        if (FDownloadThrd->Suspended())
            FDownloadThrd->Resume();
        FPaused = false;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::Pause()
{
    {
        QMutexLocker lock(&FLock);
        if (FOnError || FPaused)
            return;
        if (FWorkerLink)
            FWorkerLink->RequestStop();
        FPaused = true;
        FBooked = false;
        FRestartPending = false;
    }
    Changed(QStringLiteral("State"));
}

void TDownloadTask::EndRun()
{
    QMutexLocker lock(&FLock);
    if (FWorkerLink)
        FWorkerLink->RequestStop();
}

void TDownloadTask::DownloadThrdTerminated(TDownloadThrd *Thrd)
{
    bool completed = false;
    bool restart = false;
    {
        QMutexLocker lock(&FLock);
        if (FDownloadThrd == Thrd) {
            FDownloadThrd = nullptr;
            FWorkerLink.reset();
            restart = FRestartPending && !FPaused && !FCompleted && !FOnError;
            FRestartPending = false;
        }
        completed = FCompleted;
    }
    if (restart) {
        Start();
        return;
    }
    Changed(completed ? QStringLiteral("State,Completed") : QStringLiteral("State"));
}
