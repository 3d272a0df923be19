// Downloads one file of an FTP server with the download worker, the way the
// program does, and prints what it cost: a plain program (not a Google
// Benchmark) that scripts/bench runs beside curl on the same file.
//
//   ftp_bench --port P --path /big.bin [--host 127.0.0.1] [--user U --pass W]
//             [--limit BYTES_PER_S] [--concurrent N] [--duration S] [--dir D]
//             [--no-digest 1]
//
// With --no-digest the workers write the received bytes without taking their
// SHA-256 on the way (what the transfer alone costs).
// N tasks fetch the same file at once, each into its own folder under D.
// With --duration the tasks are paused after S seconds (the limit-accuracy
// runs); otherwise every task runs to its end. Output: key=value lines.
//
// Progress cost: every notification a task sends reaches the page; those that
// carry progress fields are the ones the downloading list persists with one
// store write each, so both rates are counted here per running task.
#include "DownResources.h"
#include "DownTaskTexts.h"
#include "DownloadWorker.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct TOptions
{
    QString Host = QStringLiteral("127.0.0.1");
    int Port = 0;
    QString User = QStringLiteral("bench");
    QString Pass = QStringLiteral("bench");
    QString Path;
    double Limit = 0;
    int Concurrent = 1;
    double Duration = 0;
    QString Dir;
    bool NoDigest = false;
};

// A worker that writes what it receives and nothing else.
class TPlainThrd : public TDownloadThrd
{
public:
    using TDownloadThrd::TDownloadThrd;

protected:
    qint64 WriteReceived(QFile &DataFile, const char *Data, qint64 Length) override
    {
        return DataFile.write(Data, Length);
    }
};

class TPlainTask : public TDownloadTask
{
protected:
    TDownloadThrd *CreateDownloadThrd() override { return new TPlainThrd(this); }
};

bool ParseOptions(int argc, char **argv, TOptions &Options)
{
    for (int i = 1; i < argc; ++i) {
        const char *key = argv[i];
        if (i + 1 >= argc)
            return false;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (!std::strcmp(key, "--host"))
            Options.Host = value;
        else if (!std::strcmp(key, "--port"))
            Options.Port = value.toInt();
        else if (!std::strcmp(key, "--user"))
            Options.User = value;
        else if (!std::strcmp(key, "--pass"))
            Options.Pass = value;
        else if (!std::strcmp(key, "--path"))
            Options.Path = value;
        else if (!std::strcmp(key, "--limit"))
            Options.Limit = value.toDouble();
        else if (!std::strcmp(key, "--concurrent"))
            Options.Concurrent = std::max(1, value.toInt());
        else if (!std::strcmp(key, "--duration"))
            Options.Duration = value.toDouble();
        else if (!std::strcmp(key, "--dir"))
            Options.Dir = value;
        else if (!std::strcmp(key, "--no-digest"))
            Options.NoDigest = value.toInt() != 0;
        else
            return false;
    }
    return Options.Port > 0 && !Options.Path.isEmpty();
}

// What one task's handler saw.
struct TCounts
{
    std::atomic<qint64> Notifications{0};
    std::atomic<qint64> ProgressNotifications{0};
};

bool HasProgressField(const QString &Fields)
{
    static const QStringList persisted = QStringLiteral("FileSize,Progress,UsedTime,Speed,Prepared,Completed").split(u',');
    for (const QString &field : Fields.split(u','))
        if (persisted.contains(field))
            return true;
    return false;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: ftp_bench --port P --path /file [--host H] [--user U] [--pass W]\n"
                     "                 [--limit BYTES_PER_S] [--concurrent N] [--duration S] [--dir D] [--no-digest 1]\n");
        return 2;
    }

    // A sandbox for the settings store the workers read, unless the caller
    // gave a folder.
    QTemporaryDir sandbox(QDir::tempPath() + QStringLiteral("/zant-ftpbench-XXXXXX"));
    const QString root = options.Dir.isEmpty() ? sandbox.path() : options.Dir;
    QDir().mkpath(root + QStringLiteral("/program"));
    QDir().mkpath(root + QStringLiteral("/localappdata"));
    qputenv("ZANT_PROGRAM_DIR", QFile::encodeName(root + QStringLiteral("/program")));
    qputenv("LOCALAPPDATA", QFile::encodeName(root + QStringLiteral("/localappdata")));

    QCoreApplication app(argc, argv);
    InitDownloadResources();
    RepeatSpace = 0;

    TFtpAccount account;
    account.ServerNumber = 1;
    account.ServerIP = options.Host;
    account.Port = options.Port;
    account.UserName = options.User;
    account.Passwd = options.Pass;
    account.Pasvd = 1;
    account.ConnectType = 0;

    std::vector<std::unique_ptr<TDownloadTask>> tasks;
    std::vector<std::unique_ptr<TCounts>> counts;
    for (int i = 0; i < options.Concurrent; ++i) {
        std::unique_ptr<TDownloadTask> task =
            options.NoDigest ? std::make_unique<TPlainTask>() : std::make_unique<TDownloadTask>();
        auto count = std::make_unique<TCounts>();
        const QString folder = root + QStringLiteral("/down%1/").arg(i);
        QDir().mkpath(folder);
        task->SetTaskName(QStringLiteral("bench%1").arg(i));
        task->SetTargetDir(folder);
        task->SetFileURL(options.Path);
        task->SetTargetFile(FtpFileName(options.Path));
        task->SetFtpAccount(account);
        task->SetRatedSpeed(options.Limit);
        TCounts *c = count.get();
        task->OnDownTaskChanged.Set([c](TDownloadTask *, const QString &Fields) {
            c->Notifications.fetch_add(1, std::memory_order_relaxed);
            if (HasProgressField(Fields))
                c->ProgressNotifications.fetch_add(1, std::memory_order_relaxed);
        });
        if (!task->Prepare()) {
            std::fprintf(stderr, "ftp_bench: task %d could not be prepared\n", i);
            return 1;
        }
        tasks.push_back(std::move(task));
        counts.push_back(std::move(count));
    }

    const double cpuBefore = CpuSeconds();
    QElapsedTimer clock;
    clock.start();
    for (auto &task : tasks)
        task->Start();

    auto running = [&] {
        for (auto &task : tasks)
            if (task->HasDownloadThrd())
                return true;
        return false;
    };
    bool paused = false;
    double wall = 0;
    while (running()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
        if (options.Duration > 0 && !paused && clock.elapsed() >= options.Duration * 1000) {
            // The figure is taken at the pause: bytes over the time they took.
            wall = clock.elapsed() / 1000.0;
            for (auto &task : tasks)
                task->Pause();
            paused = true;
        }
    }
    QCoreApplication::processEvents();
    if (!paused)
        wall = clock.elapsed() / 1000.0;
    const double cpu = CpuSeconds() - cpuBefore;

    qint64 bytes = 0;
    qint64 notes = 0;
    qint64 progressNotes = 0;
    int completed = 0;
    int failed = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        bytes += tasks[i]->WorkSize();
        notes += counts[i]->Notifications;
        progressNotes += counts[i]->ProgressNotifications;
        if (tasks[i]->Completed())
            ++completed;
        if (tasks[i]->OnError()) {
            ++failed;
            std::fprintf(stderr, "ftp_bench: task %zu failed: %s\n", i, qPrintable(tasks[i]->ErrorText()));
        }
    }
    const double perTaskSeconds = wall * double(tasks.size());
    std::printf("tasks=%d\ncompleted=%d\nfailed=%d\nbytes=%lld\nwall_s=%.3f\ncpu_s=%.3f\n", int(tasks.size()),
                completed, failed, static_cast<long long>(bytes), wall, cpu);
    std::printf("speed_Bps=%.0f\n", wall > 0 ? double(bytes) / wall : 0.0);
    std::printf("notifications_per_s_per_task=%.1f\nstore_writes_per_s_per_task=%.1f\n",
                perTaskSeconds > 0 ? double(notes) / perTaskSeconds : 0.0,
                perTaskSeconds > 0 ? double(progressNotes) / perTaskSeconds : 0.0);

    // The downloaded files are large: remove them before the next run.
    for (int i = 0; i < options.Concurrent; ++i)
        QDir(root + QStringLiteral("/down%1").arg(i)).removeRecursively();
    tasks.clear();
    FreeDownloadResources();
    return failed > 0 ? 1 : 0;
}
