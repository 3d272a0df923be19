#include "DownTasks.h"

#include "DateTime.h"
#include "DownResources.h"
#include "Drives.h"
#include "MainThread.h"
#include "Paths.h"
#include "SpeedBudget.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

qint64 MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The transfer clock runs in microseconds: on loopback or a fast line a whole
// small file can arrive within one millisecond, and a used time of zero would
// leave the speed unknown and the limit unkept.
qint64 MonotonicUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The first component of a path as the drive a user would name: the mount
// point for a path of this system, else the path's first component (a Windows
// folder such as E:\songs from an old task file gives "E:").
QString DriveText(const QString &Folder)
{
    QString path = Folder;
    path.replace(u'\\', u'/');
    const qsizetype slash = path.indexOf(u'/');
    return slash < 0 ? path : path.left(slash);
}

// Where the file names are derived from a task name: every character that
// would leave the target folder or that a Windows folder cannot hold is replaced.
QString SafeTaskFileName(const QString &TaskName)
{
    return CleanFileName(TaskName);
}

// The download workers whose run has not ended.
std::mutex GWorkersLock;
std::condition_variable GWorkersIdle;
int GWorkersRunning = 0;

} // namespace

bool WaitForDownloadWorkers(int TimeoutMs)
{
    std::unique_lock lock(GWorkersLock);
    return GWorkersIdle.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [] { return GWorkersRunning == 0; });
}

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
    link->Stop = true;
    for (int waited = 0; waited < 500 && !link->Done; waited += 10)
        QThread::msleep(10);
    {
        std::lock_guard attach(link->Attach);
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
    return FFtpAccount;
}

void TDownloadTask::SetFtpAccount(const TFtpAccount &Value)
{
    QMutexLocker lock(&FLock);
    FFtpAccount = Value;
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
    FDownDataFile = Value;
}

QString TDownloadTask::TaskDataFile() const
{
    QMutexLocker lock(&FLock);
    return FTaskDataFile;
}

void TDownloadTask::SetTaskDataFile(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FTaskDataFile = Value;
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
        if (Value == FErrorText)
            return;
        FErrorText = Value;
        FOnError = true;
        FPreparing = false;
    }
    Changed(QStringLiteral("State,ErrorText"));
}

void TDownloadTask::ClearError()
{
    {
        QMutexLocker lock(&FLock);
        if (!FOnError && FErrorText.isEmpty())
            return;
        FOnError = false;
        FErrorText.clear();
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
    FTaskDataFile = FileNameFor(QStringLiteral(".cf"));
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
            FWorkerLink->Stop = true;
        FPaused = true;
        FBooked = false;
        FRestartPending = false;
    }
    Changed(QStringLiteral("State"));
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

// --------------------------------------------------------------- TDownloadThrd

TDownloadThrd::TDownloadThrd(TDownloadTask *ATask) : FLink(std::make_shared<TDownloadThrdLink>())
{
    FLink->Task = ATask;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // The end handler and the deletion belong to the UI thread, whichever
    // thread created the worker.
    if (thread() != app->thread())
        moveToThread(app->thread());
    connect(this, &QThread::finished, this, [this] {
        // UI thread, after run() has returned. Reading Done also orders
        // everything the worker did before this handler for race checkers
        // that cannot see into the event queue.
        std::shared_ptr<TDownloadThrdLink> link = FLink;
        (void)link->Done.load();
        {
            std::lock_guard attach(link->Attach);
            if (link->Task)
                link->Task->DownloadThrdTerminated(this);
        }
        deleteLater();
    }, Qt::QueuedConnection);
}

TDownloadThrd::~TDownloadThrd() = default;

TDownloadTask *TDownloadThrd::DownloadTask() const
{
    return FLink->Task;
}

bool TDownloadThrd::Suspended() const
{
    return FSuspended;
}

void TDownloadThrd::Resume()
{
    if (!FSuspended.exchange(false))
        return;
    {
        // Counted from here: a wait that starts now must see this worker.
        std::lock_guard lock(GWorkersLock);
        ++GWorkersRunning;
    }
    start();
}

bool TDownloadThrd::Terminated() const
{
    return FLink->Stop || isInterruptionRequested();
}

qint64 TDownloadThrd::WorkSize() const
{
    return FWorkSize;
}

double TDownloadThrd::UsedTime() const
{
    return FUsedTime;
}

double TDownloadThrd::StartTime() const
{
    return FStartTime;
}

int TDownloadThrd::ShouldSleep() const
{
    return FShouldSleep;
}

void TDownloadThrd::SetShouldSleep(int Value)
{
    FShouldSleep = Value;
}

int TDownloadThrd::ReceiveBuffer() const
{
    return FReceiveBuffer;
}

QString TDownloadThrd::SpeedText() const
{
    const double speed = SpeedValue();
    if (speed < 0)
        return QStringLiteral("0.00 KB/s");
    return QString::asprintf("%8.2f KB/s", speed / 1024.0).trimmed();
}

double TDownloadThrd::SpeedValue() const
{
    return FMeter.Speed(MonotonicMs());
}

double TDownloadThrd::AverageSpeed() const
{
    const double used = FUsedTime;
    return used > 0 ? double(FWorkSize) / used : -1;
}

int TDownloadThrd::AdaptReceiveBuffer(int Current, double Limit)
{
    if (Limit <= 0)
        return Current;
    if (Current > Limit)
        return int(std::min<double>(std::nearbyint(Limit), INT_MAX));
    if (Current < Limit / 2)
        return 65536;
    return 32768;
}

QString TDownloadThrd::StatusText(Platform::TFtpStatus Status, const QString &Text)
{
    using Platform::TFtpStatus;
    switch (Status) {
    case TFtpStatus::Resolving:
        return QStringLiteral("正在解析中...");
    case TFtpStatus::Connecting:
        return QStringLiteral("正在接连下载服务器...");
    case TFtpStatus::Connected:
        return QStringLiteral("已成功连接到下载服务器.");
    case TFtpStatus::Disconnecting:
        return QStringLiteral("正在断开下载服务器...");
    case TFtpStatus::Disconnected:
        return QStringLiteral("已成功断开下载服务器.");
    case TFtpStatus::Text:
        return Text;
    case TFtpStatus::TransferBegins:
        return QStringLiteral("开始传输数据...");
    case TFtpStatus::Ready:
        return QStringLiteral("准备就绪.");
    case TFtpStatus::Aborted:
        return QStringLiteral("中止操作.");
    }
    return QString();
}

// ------------------------------------------------------ attachment to the task

TDownloadThrd::TTaskAccess::TTaskAccess(TDownloadThrd &Thrd) : FThrd(Thrd)
{
    if (!FThrd.FHoldsAttach) {
        FThrd.FLink->Attach.lock();
        FThrd.FHoldsAttach = true;
        FLocked = true;
    }
}

TDownloadThrd::TTaskAccess::~TTaskAccess()
{
    if (FLocked) {
        FThrd.FHoldsAttach = false;
        FThrd.FLink->Attach.unlock();
    }
}

void TDownloadThrd::WithTaskReleased(const std::function<void()> &Blocking)
{
    if (!FHoldsAttach) {
        Blocking();
        return;
    }
    FHoldsAttach = false;
    FLink->Attach.unlock();
    try {
        Blocking();
    } catch (...) {
        FLink->Attach.lock();
        FHoldsAttach = true;
        throw;
    }
    FLink->Attach.lock();
    FHoldsAttach = true;
    if (!FLink->Task)
        throw EDownTaskDetached();
}

void TDownloadThrd::WaitFor(int Ms)
{
    WithTaskReleased([&] {
        for (int waited = 0; waited < Ms && !Terminated();) {
            const int slice = std::min(100, Ms - waited);
            QThread::msleep(ulong(slice));
            waited += slice;
        }
    });
}

// Worker thread.
void TDownloadThrd::run()
{
    {
        std::unique_lock attach(FLink->Attach);
        FHoldsAttach = true;
        try {
            if (FLink->Task)
                Execute();
        } catch (...) {
            // EDownTaskDetached, or anything a step let through: the run ends.
        }
        FHoldsAttach = false;
    }
    FLink->Done = true;
    std::lock_guard lock(GWorkersLock);
    --GWorkersRunning;
    GWorkersIdle.notify_all();
}

// Worker thread, attached.
void TDownloadThrd::Execute()
{
    TDownloadTask *task = DownloadTask();
    if (!task->Prepared()) {
        try {
            task->Prepare();
        } catch (const EDownTaskDetached &) {
            throw;
        } catch (...) {
        }
        if (!task->Prepared())
            return;
    }
    if (CheckTarget() && Download() && MoveToTarget()) {
        const QString dataFile = task->DownDataFile();
        const QString targetFile = task->TargetDir() + task->TargetFile();
        task->SetCompleted(true);
        // Reported now, so that the store says Completed before the data file's
        // name goes; the end handler's report comes only after this thread ends,
        // and a run cut short in between would find neither the completion nor
        // the data file, and fetch the song again beside the finished copy.
        task->Changed(QStringLiteral("Completed"));
        RemoveSpareName(dataFile, targetFile);
    }
}

bool TDownloadThrd::CheckTarget()
{
    TDownloadTask *task = DownloadTask();
    const QString folder = task->TargetDir();
    if (folder.isEmpty()) {
        task->SetErrorText(QStringLiteral("没有指定下载的目标路径！"));
        return false;
    }
    // The "drive" is the mounted filesystem that holds (or will hold) the folder.
    if (!QDir::isAbsolutePath(folder) || Platform::MountPointOf(folder).isEmpty()) {
        task->SetErrorText(QStringLiteral("驱动器%1不存在！").arg(DriveText(folder)));
        return false;
    }
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        task->SetErrorText(QStringLiteral("指定的下载目标路径不正确！"));
        return false;
    }
    if (!QFileInfo(folder).isDir()) {
        task->SetErrorText(QStringLiteral("指定的下载目标路径不正确！"));
        return false;
    }
    if (!IsFolderWritable(folder)) {
        task->SetErrorText(QStringLiteral("文件夹只读！"));
        return false;
    }
    const qint64 warningMb = SharedAppData
        ? SharedAppData->GetSettingAsInteger(QStringLiteral("DiskFreeWarning"))
        : 100;
    const qint64 free = Platform::FreeBytesOfFilesystem(folder);
    // A filesystem that cannot tell its free space is not held up here.
    if (free >= 0 && free < warningMb * 1048576) {
        task->SetErrorText(QStringLiteral("磁盘空间不足！"));
        return false;
    }
    return true;
}

bool TDownloadThrd::Download()
{
    FRepeatTimes = 0;
    while (FRepeatTimes < 3 && !Terminated()) {
        ++FRepeatTimes;
        if (DownloadOnce())
            return true;
        WaitFor(RepeatSpace);
    }
    return false;
}

Platform::TFtpSettings TDownloadThrd::FtpSettings(const TFtpAccount &Account) const
{
    Platform::TFtpSettings settings;
    // Blanks around an address typed or sent by someone are not part of it.
    settings.Host = Account.ServerIP.trimmed();
    settings.Port = Account.Port;
    // The certificate must carry the server's name when the account gives a
    // host name; otherwise (no name, or a display name) the address it is
    // reached at.
    if (Platform::TFtpClient::IsHostName(Account.ServerName))
        settings.TlsName = Account.ServerName;
    settings.UserName = Account.UserName;
    settings.Password = Account.Passwd;
    settings.Passive = Account.Pasvd != 0;
    settings.ExplicitTls = Account.ConnectType == 1;
    // The service's servers may well use self-signed certificates: their keys
    // are trusted on first use and remembered per user.
    if (settings.ExplicitTls)
        settings.TlsPinFile = Platform::UserDataFolder() + QStringLiteral("/FtpTlsKeys.txt");
    if (!SharedAppData)
        return settings;
    TZantAppData &store = *SharedAppData;
    // A time-out that is missing or not a positive number keeps the default.
    const auto timeOut = [&](const char *Key, int &Target) {
        const int value = store.GetSettingAsInteger(QString::fromLatin1(Key));
        if (value > 0)
            Target = value;
    };
    timeOut("FtpTimeOut_Connect", settings.ConnectTimeoutMs);
    timeOut("FtpTimeOut_Read", settings.ReadTimeoutMs);
    timeOut("FtpTimeOut_Transfer", settings.TransferTimeoutMs);
    settings.ProxyHost = store.GetSetting(QStringLiteral("Proxy_Host"));
    settings.ProxyPort = store.GetSettingAsInteger(QStringLiteral("Proxy_Port"));
    settings.ProxyUserName = store.GetSetting(QStringLiteral("Proxy_UserName"));
    settings.ProxyPassword = store.GetSetting(QStringLiteral("Proxy_Password"));
    settings.ProxyType = store.GetSettingAsInteger(QStringLiteral("Proxy_Type"));
    settings.CaFile = store.GetSetting(QStringLiteral("FtpTls_CAFile"));
    return settings;
}

void TDownloadThrd::NotifyProgress(TDownloadTask *Task)
{
    FLastNotifyMs = MonotonicMs();
    FProgressPending = false;
    Task->Changed(QStringLiteral("Progress,UsedTime,Speed"));
}

bool TDownloadThrd::DownloadOnce()
{
    if (Terminated())
        return false;
    TDownloadTask *task = DownloadTask();
    const QString url = task->FileURL();
    const QString dir = FtpFileDir(url);
    const QString name = FtpFileName(url);
    const QString dataFile = task->DownDataFile();

    QFileInfo dataInfo(dataFile);
    qint64 have = dataInfo.exists() ? dataInfo.size() : 0;
    task->SetWorkSize(have);
    FLastUsedTime = task->UsedTime();
    FLastWorkSize = have;
    FWorkSize = 0;
    FUsedTime = 0;
    FShouldSleep = 0;
    FLastNotifyMs = -1;
    FProgressPending = false;
    FMeter.Restart(MonotonicMs());
    FBudget = task->SpeedBudget();
    FDrawnCount = 0;
    // Reads sized by what this transfer may take: its own limit or its share
    // of the budget, whichever is lower.
    double limit = task->SpeedLimit();
    if (FBudget) {
        const double share = FBudget->Share(1);
        if (share > 0 && (limit <= 0 || share < limit))
            limit = share;
    }
    FReceiveBuffer = AdaptReceiveBuffer(FReceiveBuffer, limit);

    Platform::TFtpClient ftp(FtpSettings(task->FtpAccount()));
    ftp.OnStatus = [this](Platform::TFtpStatus Status, const QString &Text) { FtpStatus(Status, Text); };
    ftp.OnWorkBegin = [this] { FtpWorkBegin(); };
    ftp.OnWork = [this](qint64 Count) { return FtpWork(Count); };
    ftp.IsAborted = [this] { return Terminated(); };

    // What the task knew of the file when its data file was begun: the size
    // (the service's, or the one an earlier attempt saw) and the time.
    const qint64 knownSize = task->ServerFileSize() >= 0 ? task->ServerFileSize() : task->FileSize();
    const qint64 knownTime = task->ServerFileTime();
    qint64 size = -1;
    bool ok = false;
    WithTaskReleased([&] { ok = ftp.Size(dir, name, size); });
    Platform::TFtpError error = ftp.Error();
    if (ok) {
        const qint64 time = ftp.FileTime();
        const bool replaced = (knownSize > 0 && size >= 0 && size != knownSize)
            || (knownTime >= 0 && time >= 0 && time != knownTime);
        task->SetFileSize(size);
        task->SetServerFileSize(size);
        if (time >= 0)
            task->SetServerFileTime(time);
        if (have > 0 && replaced) {
            // Another file than the one the data file holds the head of:
            // resuming would splice the two.
            QFile::resize(dataFile, 0);
            have = 0;
            task->SetWorkSize(0);
            FLastWorkSize = 0;
            task->AppendInfomation(QStringLiteral("服务器上的文件已改变，重新从头下载."));
        }
        if (size >= 0 && have > size) {
            // Longer than the server's file: that data cannot be resumed.
            QFile::resize(dataFile, 0);
            have = 0;
            task->SetWorkSize(0);
            FLastWorkSize = 0;
        }
        // The digest covers the data file from its first byte: a resumed
        // transfer hashes the head it continues once (a second a GB, so not
        // while holding the task), then the new bytes.
        FDigest.Reset();
        WithTaskReleased([&] { FDigest.AddFile(dataFile, have); });
        if (size > 0 && have == size) {
            // Complete from an earlier run: nothing to transfer.
            NotifyProgress(task);
        } else {
            TDigestFile file(dataFile, FDigest);
            const QIODevice::OpenMode mode = have > 0 ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
            // Unbuffered: a full disk shows at the write that hits it.
            if (!file.open(mode | QIODevice::Unbuffered)) {
                ok = false;
                error = {Platform::TFtpErrorKind::Other, 1, QStringLiteral("ERR-DATAFILE"), file.errorString()};
            } else {
                TSpeedBudget::TDrawer drawer(FBudget.get());
                WithTaskReleased([&] { ok = ftp.Get(dir, name, file, have, FReceiveBuffer); });
                error = ftp.Error();
                file.close();
                // A server that cannot tell the size has still confirmed the
                // end of the file (226): the data file is the whole file.
                // Without this the task could never complete.
                if (ok && size < 0) {
                    const qint64 length = QFileInfo(dataFile).size();
                    task->SetWorkSize(length);
                    task->SetFileSize(length);
                }
                // The last state of every transfer reaches the handlers.
                if (FProgressPending)
                    NotifyProgress(task);
            }
        }
    }
    WithTaskReleased([&] { ftp.Quit(); });
    if (ok)
        return true;

    int code = 1;
    QString message;
    QString tag;
    switch (error.Kind) {
    case Platform::TFtpErrorKind::Aborted:
        // Asked to end (pause, shutdown): not a failure of the attempt.
        return false;
    case Platform::TFtpErrorKind::Socket:
        code = error.Code;
        message = QStringLiteral("访问服务器失败.");
        tag = QStringLiteral("ERR-SOCKET");
        break;
    case Platform::TFtpErrorKind::Reply:
        code = error.Code;
        message = QStringLiteral("网络响应异常.");
        tag = QStringLiteral("ERR-REPLY");
        break;
    case Platform::TFtpErrorKind::ReadTimeout:
        code = 2;
        message = QStringLiteral("网络读取超时.");
        tag = QStringLiteral("ERR-READTIMEOUT");
        break;
    case Platform::TFtpErrorKind::ConnectTimeout:
        code = 2;
        message = QStringLiteral("网络连接超时.");
        tag = QStringLiteral("ERR-CONNECTTIMEOUT");
        break;
    case Platform::TFtpErrorKind::Unsupported:
        code = 1;
        message = QStringLiteral("不支持的代理类型.");
        tag = error.Name;
        break;
    case Platform::TFtpErrorKind::BadAccount:
        // Nothing was sent, and no later attempt can do better.
        FRepeatTimes = 3;
        code = 1;
        message = QStringLiteral("下载账号含有非法字符，已拒绝连接.");
        tag = error.Name;
        break;
    case Platform::TFtpErrorKind::BadAddress:
        FRepeatTimes = 3;
        code = 1;
        message = QStringLiteral("下载服务器地址不正确.");
        tag = error.Name;
        break;
    case Platform::TFtpErrorKind::KeyChanged: {
        // The account is not sent to a server that may not be the one it
        // was for; the user has to look into it.
        FRepeatTimes = 3;
        const TFtpAccount account = task->FtpAccount();
        const QString server = account.ServerName.isEmpty() ? account.ServerIP.trimmed() : account.ServerName;
        code = 1;
        message = QStringLiteral("下载服务器“%1”的证书已改变，为保护账号已拒绝连接！").arg(server);
        tag = error.Name;
        break;
    }
    case Platform::TFtpErrorKind::DiskFull:
        code = 1;
        message = QStringLiteral("磁盘空间不足！");
        tag = QStringLiteral("ERR-DISKFULL");
        break;
    default:
        code = 1;
        message = QStringLiteral("下载文件未知错误.");
        tag = error.Name;
        break;
    }
    const QString detail = QStringLiteral("[%1] %2").arg(tag, ftp.Scrub(error.Text));
    return HandleError(code, message, detail);
}

bool TDownloadThrd::HandleError(int ErrorCode, const QString &ErrorMsg, const QString &ErrorDetail)
{
    TDownloadTask *task = DownloadTask();
    const QFileInfo target(task->TargetDir() + task->TargetFile());
    const qint64 targetSize = (target.exists() && target.isFile()) ? target.size() : -1;
    const qint64 fileSize = task->FileSize();
    // Only a file that is there with the size the server gave counts as done;
    // an unknown size (-1) never matches a missing file (-1).
    if (fileSize >= 0 && targetSize == fileSize && task->WorkSize() != 0)
        return true;
    if (FRepeatTimes == 3)
        task->SetErrorText(ErrorMsg);
    return false;
}

bool TDownloadThrd::MoveToTarget()
{
    TDownloadTask *task = DownloadTask();
    if (task->Progress() < 100)
        return false;
    const QString folder = task->TargetDir();
    const QString targetFile = task->TargetFile();
    // A complete file that cannot be put in place ends the task with a reason:
    // left as it is, the scheduler would start it again and again.
    const QString moveFailed = QStringLiteral("下载的文件无法移到目标文件夹！");
    // The name comes from the server: it must name a file inside the folder.
    if (targetFile.isEmpty() || targetFile == QStringLiteral(".") || targetFile == QStringLiteral("..")
        || targetFile.contains(u'/')) {
        task->SetErrorText(moveFailed);
        return false;
    }
    const QString ext = ExtractFileExt(targetFile);
    QString base = targetFile;
    if (!ext.isEmpty())
        base.replace(ext, QString(), Qt::CaseInsensitive);
    // The data file keeps its name until the task is stored as completed
    // (RemoveSpareDataFile): a run cut short after this point finds the whole
    // file there and finishes it, rather than fetching it again.
    const QString candidate = GiveFreeName(task->DownDataFile(), folder, base, ext);
    if (candidate.isEmpty()) {
        task->SetErrorText(moveFailed);
        return false;
    }
    task->SetTargetFile(QFileInfo(candidate).fileName());
    task->SetEndTime(Platform::Now());
    return true;
}

// Worker thread, inside the FTP client's calls.
void TDownloadThrd::FtpStatus(Platform::TFtpStatus Status, const QString &Text)
{
    try {
        TTaskAccess access(*this);
        if (TDownloadTask *task = access.Task()) {
            const QString line = StatusText(Status, Text);
            if (!line.isEmpty())
                task->AppendInfomation(line);
        }
    } catch (...) {
    }
}

// Worker thread, inside the FTP client's Get.
void TDownloadThrd::FtpWorkBegin()
{
    TTaskAccess access(*this);
    TDownloadTask *task = access.Task();
    if (!task)
        return;
    FClockStartUs = MonotonicUs();
    FMeter.Restart(MonotonicMs());
    FStartTime = Platform::Now();
    FUsedTime = 0;
    FWorkSize = 0;
    if (task->StartTime() == 0)
        task->SetStartTime(FStartTime);
}

// Worker thread, inside the FTP client's Get: after every chunk received.
bool TDownloadThrd::FtpWork(qint64 Count)
{
    {
        TTaskAccess access(*this);
        TDownloadTask *task = access.Task();
        if (!task)
            return false;
        const qint64 now = MonotonicMs();
        FUsedTime = double(MonotonicUs() - FClockStartUs) / 1e6;
        FWorkSize = Count;
        FMeter.Add(now, Count);
        task->SetUsedTime(FLastUsedTime + FUsedTime);
        task->SetWorkSize(FLastWorkSize + Count);
        // Coalesced: at most one notification per 250 ms (and one at the end of
        // the transfer), so persisting progress cannot slow a fast download;
        // the page repaints a row at most that often anyway. (A transfer that
        // shares a limit reads a chunk every few dozen milliseconds.)
        if (FLastNotifyMs < 0 || now - FLastNotifyMs >= 250)
            NotifyProgress(task);
        else
            FProgressPending = true;
        if (Terminated())
            return false;  // aborts the transfer
        const double limit = task->SpeedLimit();
        if (limit > 0)
            FReceiveBuffer = AdaptReceiveBuffer(FReceiveBuffer, limit);
        FShouldSleep = CalcShouldSleep(FWorkSize, AverageSpeed(), limit);
    }
    // The shared limit: these bytes book their time after the others'.
    qint64 budgetUntilUs = 0;
    if (FBudget) {
        budgetUntilUs = FBudget->Draw(Count - FDrawnCount, MonotonicUs());
        FDrawnCount = Count;
    }
    // The pause, in slices, so that a new limit or a request to end takes
    // effect within 100 ms. ShouldSleep is read afresh on every pass.
    int slept = 0;
    while (!Terminated()) {
        const qint64 budgetMs = (budgetUntilUs - MonotonicUs() + 999) / 1000;
        const qint64 wait = std::max<qint64>(FShouldSleep - slept, budgetMs);
        if (wait <= 0)
            break;
        const int slice = int(std::min<qint64>(wait, 100));
        SleepSlice(slice);
        slept += slice;
    }
    return !Terminated();
}

void TDownloadThrd::SleepSlice(int Ms)
{
    QThread::msleep(ulong(Ms));
}
