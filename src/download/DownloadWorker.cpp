#include "DownloadWorker.h"

#include "DateTime.h"
#include "DownResources.h"
#include "Drives.h"
#include "MainThread.h"
#include "Paths.h"
#include "SpeedBudget.h"
#include "TlsPins.h"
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
#include <cerrno>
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

// The download workers whose run has not ended.
std::mutex GWorkersLock;
// condition_variable_any: it waits on the mutex that a QMutexLocker holds.
std::condition_variable_any GWorkersIdle;
int GWorkersRunning = 0;

} // namespace

bool WaitForDownloadWorkers(int TimeoutMs)
{
    QMutexLocker lock(&GWorkersLock);
    return GWorkersIdle.wait_for(GWorkersLock, std::chrono::milliseconds(TimeoutMs),
                                 [] { return GWorkersRunning == 0; });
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
            QMutexLocker attach(&link->Attach);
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
        QMutexLocker lock(&GWorkersLock);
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
    if (FShouldSleep.exchange(Value) != Value)
        FLink->Wake();
}

void TDownloadThrd::RequestEnd()
{
    requestInterruption();
    FLink->Wake();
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
    // An eighth of a second of the limit per read: every read wakes the
    // worker, reopens the socket's window and lets the server send again,
    // so fewer, larger reads cost less at the same speed; eight of them a
    // second still keep the one-second speed figure close to the truth.
    // Never more than a second's worth (a slow limit reads the limit), and
    // at most what the FTP client takes at a time.
    constexpr double Least = 16384, Most = 512 * 1024;
    const double chunk = std::clamp(Limit / 8, std::min(Least, Limit), Most);
    Q_UNUSED(Current);
    return int(std::nearbyint(chunk));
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
        QMutexLocker attach(&FLink->Attach);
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
    QMutexLocker lock(&GWorkersLock);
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
    const auto fail = [&](TTargetCheck Check, qint64 Free = -1, qint64 WarningMb = 0) {
        TFailurePlace place;
        place.Folder = folder;
        const TTargetOutcome outcome = MapTargetFailure(Check, place, DriveText(folder), Free, WarningMb);
        task->SetError(outcome.TaskText, outcome.Class, outcome.Hint);
        return false;
    };
    if (folder.isEmpty())
        return fail(TTargetCheck::NoFolder);
    // The "drive" is the mounted filesystem that holds (or will hold) the folder.
    if (!QDir::isAbsolutePath(folder) || Platform::MountPointOf(folder).isEmpty())
        return fail(TTargetCheck::NoDrive);
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return fail(TTargetCheck::BadFolder);
    if (!QFileInfo(folder).isDir())
        return fail(TTargetCheck::BadFolder);
    if (!IsFolderWritable(folder))
        return fail(TTargetCheck::ReadOnly);
    const qint64 warningMb = SharedAppData
        ? SharedAppData->GetSettingAsInteger(QStringLiteral("DiskFreeWarning"))
        : 100;
    const qint64 free = Platform::FreeBytesOfFilesystem(folder);
    // A filesystem that cannot tell its free space is not held up here.
    if (free >= 0 && free < warningMb * 1048576)
        return fail(TTargetCheck::LowSpace, free, warningMb);
    return true;
}

bool TDownloadThrd::Download()
{
    FRepeatTimes = 0;
    FOutcome = TFtpOutcome();
    while (FRepeatTimes < 3 && !Terminated()) {
        ++FRepeatTimes;
        if (DownloadOnce())
            return true;
        // Nothing to wait for when no later attempt can do better.
        if (FOutcome.Failure && FOutcome.GiveUp)
            break;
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
        settings.TlsPinFile = Platform::UserTlsPinFile();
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

void TDownloadThrd::NotifyProgress(TDownloadTask *Task, bool Interim)
{
    const qint64 now = MonotonicMs();
    FLastNotifyMs = now;
    FProgressPending = false;
    FStorePending = Interim;
    if (!Interim)
        FLastStoredMs = now;
    Task->ReportProgress(Interim);
}

// The data file as the FTP client sees it: every received chunk goes through
// WriteReceived.
class TDownloadThrd::TReceivedSink : public QIODevice
{
public:
    TReceivedSink(TDownloadThrd &Thrd, QFile &File) : FThrd(Thrd), FFile(File)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *Data, qint64 Length) override
    {
        const qint64 written = FThrd.WriteReceived(FFile, Data, Length);
        if (written != Length) {
            setErrorString(FFile.errorString());
            // The client tells a full disk by the failed call's number.
            if (FFile.error() == QFileDevice::ResourceError)
                errno = ENOSPC;
        }
        return written;
    }

private:
    TDownloadThrd &FThrd;
    QFile &FFile;
};

qint64 TDownloadThrd::WriteReceived(QFile &DataFile, const char *Data, qint64 Length)
{
    const qint64 written = DataFile.write(Data, Length);
    // Only what reached the file: the digest never runs ahead of it.
    if (written > 0)
        FDigest.Add(Data, written);
    return written;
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
    FLastStoredMs = -1;
    FProgressPending = false;
    FStorePending = false;
    FMeter.Restart(MonotonicMs());
    FBudget = task->SpeedBudget();
    FDrawnCount = 0;
    // Reads sized by the limit this transfer is held to: its own or the
    // budget's total, whichever is lower. The budget's total, not this
    // transfer's share of it: the transfers of one budget then read chunks
    // of one size whenever they joined, and take equal turns (SpeedBudget).
    double limit = task->SpeedLimit();
    if (FBudget) {
        const double total = FBudget->Rate();
        if (total > 0 && (limit <= 0 || total < limit))
            limit = total;
    }
    FReceiveBuffer = AdaptReceiveBuffer(FReceiveBuffer, limit);

    const TFtpAccount account = task->FtpAccount();
    Platform::TFtpClient ftp(FtpSettings(account));
    ftp.OnStatus = [this](Platform::TFtpStatus Status, const QString &Text) { FtpStatus(Status, Text); };
    ftp.OnWorkBegin = [this] { FtpWorkBegin(); };
    ftp.OnWork = [this](qint64 Count) { return FtpWork(Count); };
    ftp.IsAborted = [this] { return Terminated(); };

    TResumeFacts facts;
    facts.ServiceSize = task->FileSize();
    facts.StoredSize = task->ServerFileSize();
    facts.StoredTime = task->ServerFileTime();
    qint64 size = -1;
    bool ok = false;
    WithTaskReleased([&] { ok = ftp.Size(dir, name, size); });
    Platform::TFtpError error = ftp.Error();
    TFtpStage stage = TFtpStage::Session;
    if (ok) {
        const qint64 time = ftp.FileTime();
        facts.DataLength = have;
        facts.ServerSize = size;
        facts.ServerTime = time;
        const TResumeDecision decision = DecideResume(facts);
        task->SetFileSize(size);
        task->SetServerFileSize(size);
        if (time >= 0)
            task->SetServerFileTime(time);
        if (decision.Action == TResumeAction::StartOver && have > 0) {
            QFile::resize(dataFile, 0);
            have = 0;
            task->SetWorkSize(0);
            FLastWorkSize = 0;
            if (decision.Replaced)
                task->AppendInfomation(QStringLiteral("服务器上的文件已改变，重新从头下载."));
        }
        // The digest covers the data file from its first byte: a resumed
        // transfer hashes the head it continues once (a second a GB, so not
        // while holding the task), then the new bytes.
        FDigest.Reset();
        WithTaskReleased([&] { FDigest.AddFile(dataFile, have); });
        if (decision.Action == TResumeAction::Complete) {
            // Complete from an earlier run: nothing to transfer.
            NotifyProgress(task);
        } else {
            // Its bytes reach the digest in WriteReceived.
            QFile file(dataFile);
            const QIODevice::OpenMode mode = have > 0 ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
            // Unbuffered: a full disk shows at the write that hits it.
            if (!file.open(mode | QIODevice::Unbuffered)) {
                ok = false;
                stage = TFtpStage::DataFile;
                error = {Platform::TFtpErrorKind::Other, 1, QStringLiteral("ERR-DATAFILE"), file.errorString()};
            } else {
                // A new rate wakes this transfer's pause (FtpWork).
                const std::shared_ptr<TDownloadThrdLink> link = FLink;
                TSpeedBudget::TDrawer drawer(FBudget.get(), [link] { link->Wake(); });
                TReceivedSink sink(*this, file);
                FTransferBegan = false;
                WithTaskReleased([&] { ok = ftp.Get(dir, name, sink, have, FReceiveBuffer); });
                error = ftp.Error();
                // A failure before the server sent anything (PASV, RETR) is
                // one of reaching the server, not a cut transfer.
                if (FTransferBegan)
                    stage = TFtpStage::Transfer;
                file.close();
                // A server that cannot tell the size has still confirmed the
                // end of the file (226): the data file is the whole file.
                // Without this the task could never complete.
                if (ok && size < 0) {
                    const qint64 length = QFileInfo(dataFile).size();
                    task->SetWorkSize(length);
                    task->SetFileSize(length);
                }
                // The last state of every transfer reaches the handlers and
                // the store.
                if (FProgressPending || FStorePending)
                    NotifyProgress(task);
            }
        }
    }
    WithTaskReleased([&] { ftp.Quit(); });
    if (ok)
        return true;

    TFailurePlace place;
    place.ServerName = account.ServerName;
    place.ServerHost = account.ServerIP;
    place.Folder = task->TargetDir();
    FOutcome = MapFtpFailure(FtpFailureOf(error, stage), place);
    if (!FOutcome.Failure)
        return false;  // asked to end (pause, shutdown): not a failure of the attempt
    if (FOutcome.GiveUp)
        FRepeatTimes = 3;
    const QString detail = QStringLiteral("[%1] %2").arg(FOutcome.Tag, ftp.Scrub(error.Text));
    return HandleError(FOutcome.Code, FOutcome.Message, detail);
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
    if (FRepeatTimes == 3) {
        // The attempt's own mapping says more than the report's message when
        // it was made for this message; a caller's message stands alone.
        if (FOutcome.Failure && FOutcome.Message == ErrorMsg)
            task->SetError(FOutcome.TaskText, FOutcome.Class, FOutcome.Hint);
        else
            task->SetErrorText(ErrorMsg);
    }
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
    FTransferBegan = true;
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
        task->SetUsedTime(FLastUsedTime + FUsedTime);
        task->SetWorkSize(FLastWorkSize + Count);
        // Coalesced: at most one notification per ProgressIntervalMs (and one
        // at the end of the transfer). Each one stores the task and repaints
        // its row; the page paints rows once a second and the row's speed is
        // a one-second figure, so reporting more often costs a store write
        // and a page call that nobody sees. A change of state is reported
        // at once by the task itself and carries the progress along. The
        // store takes one of them every ProgressStoreIntervalMs: the others
        // are interim (InterimProgress), for the page alone.
        if (FLastNotifyMs < 0 || now - FLastNotifyMs >= ProgressIntervalMs)
            NotifyProgress(task, FLastStoredMs >= 0 && now - FLastStoredMs < ProgressStoreIntervalMs);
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
    double bookedRate = 0;
    if (FBudget) {
        budgetUntilUs = FBudget->Draw(Count - FDrawnCount, MonotonicUs(), &bookedRate);
        FDrawnCount = Count;
    }
    // The pause: one wait until both the task's own pause and the booking
    // have ended (a wake-up a pause, not ten a second: at a venue's grant
    // these waits are most of the worker's wake-ups). A change of the
    // task's limit, of the budget's rate or a request to end wakes it; the
    // pass after it reads ShouldSleep and the rate afresh.
    int slept = 0;
    while (!Terminated()) {
        quint64 seen;
        {
            std::lock_guard lock(FLink->WakeLock);
            seen = FLink->WakeCount;
        }
        if (FBudget) {
            const double rate = FBudget->Rate();
            if (rate != bookedRate) {
                budgetUntilUs = TSpeedBudget::Rebooked(budgetUntilUs, bookedRate, rate, MonotonicUs());
                bookedRate = rate;
            }
        }
        const qint64 budgetMs = (budgetUntilUs - MonotonicUs() + 999) / 1000;
        const qint64 wait = std::max<qint64>(FShouldSleep - slept, budgetMs);
        if (wait <= 0)
            break;
        slept += PauseWait(int(std::min<qint64>(wait, LongestPauseWaitMs)), seen);
    }
    // The speed figure takes a read's bytes when its pause is over: a read
    // of an eighth of a second of the limit comes out of the socket at once
    // and, counted on arrival, would show a second that moved an eighth more
    // than the limit; counted when their booked time ends, the reads of a
    // limited transfer add up to the limit over any second.
    FMeter.Add(MonotonicMs(), Count);
    return !Terminated();
}

int TDownloadThrd::PauseWait(int Ms, quint64 Seen)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    std::unique_lock lock(FLink->WakeLock);
    const bool woken = FLink->Woken.wait_for(lock, milliseconds(Ms), [&] {
        return FLink->WakeCount != Seen || FLink->Stop;
    });
    if (!woken)
        return Ms;
    return int(std::min<qint64>(Ms, duration_cast<milliseconds>(steady_clock::now() - start).count()));
}
