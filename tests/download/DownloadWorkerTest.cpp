// The worker's steps without a network: the receive buffer, the status log's
// texts, the move into place and what counts as a failed attempt.
#include "TestSupport.h"

#include "DateTime.h"
#include "DownResources.h"
#include "DownloadWorker.h"
#include "FileLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A worker that is never started: its steps are called directly.
class TStillWorker : public TDownloadThrd
{
public:
    using TDownloadThrd::TDownloadThrd;
    using TDownloadThrd::CheckTarget;
    using TDownloadThrd::HandleError;
    using TDownloadThrd::MoveToTarget;
    void SetRepeatTimes(int Value) { FRepeatTimes = Value; }
};

void WriteBytes(const QString &Path, qint64 Size)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(int(Size), 'x'));
}

class DownloadWorkerTest : public SandboxTest
{
};

} // namespace

TEST_F(DownloadWorkerTest, WorkerSpeedBeforeAnyProgress)
{
    TDownloadTask task;
    TStillWorker worker(&task);
    EXPECT_DOUBLE_EQ(worker.SpeedValue(), -1.0);
    EXPECT_EQ(worker.SpeedText(), QStringLiteral("0.00 KB/s"));
    EXPECT_TRUE(worker.Suspended());
}

TEST_F(DownloadWorkerTest, ReceiveBufferFollowsTheLimit)
{
    // An eighth of a second of the limit, within 16 KB (or the limit) and
    // 512 KB, whatever the buffer was; no limit keeps it.
    const struct { int current; double limit; int next; } cases[] = {
        {32768, 0, 32768},         {131072, 0, 131072},        {131072, 1048576, 131072},
        {32768, 1048576, 131072},  {131072, 333000, 41625},    {131072, 20000, 16384},
        {131072, 10000, 10000},    {131072, 5000.4, 5000},     {131072, 8388608, 524288},
        {1024, 100e6, 524288},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TDownloadThrd::AdaptReceiveBuffer(c.current, c.limit), c.next) << c.current << " " << c.limit;
}

TEST_F(DownloadWorkerTest, StatusTexts)
{
    using Platform::TFtpStatus;
    const struct { TFtpStatus status; const char *text; } cases[] = {
        {TFtpStatus::Resolving, "正在解析中..."},
        {TFtpStatus::Connecting, "正在接连下载服务器..."},
        {TFtpStatus::Connected, "已成功连接到下载服务器."},
        {TFtpStatus::Disconnecting, "正在断开下载服务器..."},
        {TFtpStatus::Disconnected, "已成功断开下载服务器."},
        {TFtpStatus::Text, "free text"},
        {TFtpStatus::TransferBegins, "开始传输数据..."},
        {TFtpStatus::Ready, "准备就绪."},
        {TFtpStatus::Aborted, "中止操作."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TDownloadThrd::StatusText(c.status, QStringLiteral("free text")), QString::fromUtf8(c.text));
}

TEST_F(DownloadWorkerTest, MoveToTargetAddsSuffixes)
{
    const QString folder = Root() + QStringLiteral("/songs/");
    QDir().mkpath(folder);
    const struct { const char *existing; const char *target; const char *result; } cases[] = {
        {"", "12345.mpg", "12345.mpg"},
        {"12345.mpg", "12345.mpg", "12345(1).mpg"},
        {"12345.mpg,12345(1).mpg", "12345.mpg", "12345(2).mpg"},
        {"12345.MPG", "12345.MPG", "12345(1).MPG"},
        {"noext", "noext", "noext(1)"},
    };
    for (const auto &c : cases) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString &name : QString::fromLatin1(c.existing).split(u',', Qt::SkipEmptyParts))
            WriteBytes(folder + name, 1);
        TDownloadTask task;
        task.SetTargetDir(folder);
        task.SetTaskName(QStringLiteral("task"));
        task.SetTargetFile(QString::fromLatin1(c.target));
        WriteBytes(task.DownDataFile(), 10);
        task.SetFileSize(10);
        task.SetWorkSize(10);
        TStillWorker worker(&task);
        const double before = Platform::Now();
        ASSERT_TRUE(worker.MoveToTarget()) << c.target;
        EXPECT_EQ(task.TargetFile(), QString::fromLatin1(c.result));
        EXPECT_EQ(QFileInfo(folder + task.TargetFile()).size(), 10);
        // The data file keeps its name until the task is stored as completed.
        EXPECT_TRUE(Platform::IsSameFile(task.DownDataFile(), folder + task.TargetFile()));
        EXPECT_GE(task.EndTime(), before);
    }
}

TEST_F(DownloadWorkerTest, MoveToTargetTakesBackTheNameAnEarlierRunGave)
{
    // A run cut short after naming the file: the next one finds the name
    // holding this very file and does not make a copy "(1)".
    const QString folder = Root() + QStringLiteral("/songs/");
    QDir().mkpath(folder);
    TDownloadTask task;
    task.SetTargetDir(folder);
    task.SetTaskName(QStringLiteral("task"));
    task.SetTargetFile(QStringLiteral("12345.mpg"));
    WriteBytes(task.DownDataFile(), 10);
    ASSERT_EQ(Platform::LinkFile(task.DownDataFile(), folder + QStringLiteral("12345.mpg")), Platform::TLinkResult::Linked);
    task.SetFileSize(10);
    task.SetWorkSize(10);
    TStillWorker worker(&task);
    ASSERT_TRUE(worker.MoveToTarget());
    EXPECT_EQ(task.TargetFile(), QStringLiteral("12345.mpg"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2);  // the data file and the song
}

TEST_F(DownloadWorkerTest, MoveToTargetRefuses)
{
    const QString folder = Root() + QStringLiteral("/songs/");
    QDir().mkpath(folder);
    const struct { qint64 work, size; const char *target; } cases[] = {
        {9, 10, "a.mpg"},   // progress below 100
        {10, -1, "a.mpg"},  // size unknown: progress 0
        {10, 10, ".."},     // a name that is not a file in the folder
        {10, 10, ""},
    };
    for (const auto &c : cases) {
        TDownloadTask task;
        task.SetTargetDir(folder);
        task.SetTaskName(QStringLiteral("task"));
        task.SetTargetFile(QString::fromLatin1(c.target));
        WriteBytes(task.DownDataFile(), 10);
        task.SetFileSize(c.size);
        task.SetWorkSize(c.work);
        TStillWorker worker(&task);
        EXPECT_FALSE(worker.MoveToTarget()) << c.target << " " << c.work << "/" << c.size;
        EXPECT_TRUE(QFile::exists(task.DownDataFile()));
    }
}

TEST_F(DownloadWorkerTest, HandleErrorCountsOnlyACompleteTargetAsSuccess)
{
    const QString folder = Root() + QStringLiteral("/songs/");
    QDir().mkpath(folder);
    // target: bytes of the target file, -1 for none.
    const struct { qint64 target, fileSize, work; int attempt; bool success; bool errorText; } cases[] = {
        {10, 10, 10, 1, true, false},
        {10, 10, 0, 3, false, true},    // nothing downloaded in this run
        {9, 10, 10, 3, false, true},
        {-1, -1, 10, 3, false, true},   // unknown size and no file: not a success
        {-1, -1, 10, 2, false, false},  // earlier attempts leave no error
        {0, 0, 10, 1, true, false},
    };
    for (const auto &c : cases) {
        QFile::remove(folder + QStringLiteral("a.mpg"));
        if (c.target >= 0)
            WriteBytes(folder + QStringLiteral("a.mpg"), c.target);
        TDownloadTask task;
        task.SetTargetDir(folder);
        task.SetTargetFile(QStringLiteral("a.mpg"));
        task.SetFileSize(c.fileSize);
        task.SetWorkSize(c.work);
        TStillWorker worker(&task);
        worker.SetRepeatTimes(c.attempt);
        EXPECT_EQ(worker.HandleError(2, QStringLiteral("网络读取超时."), QStringLiteral("[ERR-READTIMEOUT] x")),
                  c.success)
            << &c - cases;
        EXPECT_EQ(task.ErrorText(), c.errorText ? QStringLiteral("网络读取超时.") : QString()) << &c - cases;
    }
}
