// What verifying a finished song costs: the media probe on a real music video,
// the SHA-256 taken while the file is written (through TDigestFile, in the
// worker's chunk size) beside the same writes through a plain QFile, and the
// digest's CPU per GB beside sha256sum's on the same file. With --port, also
// the whole download of the video from an FTP server through the download
// worker under a shared grant (--grant bytes per second), with verification
// (the digest while it writes, then the check a finished song gets before its
// naming) and without (plain writes, no check), alternately, in the same run.
// A plain program (own main) that prints key=value lines; scripts/bench-verify
// makes the files and runs the FTP server.
//
//   verify_bench --video FILE --big FILE [--rounds N]
//                [--port P --path /song50.mpg [--user U --pass W] [--grant BYTES_PER_S]]
//   verify_bench --digest-cpu FILE...
//
// --digest-cpu: the CPU the download worker's digest spends on these files'
// bytes, fed as the worker feeds it (512 KB at a time from memory; the read
// of the file is not counted), so that a whole-program figure can be given
// with the digest's share taken apart (scripts/bench-window's downloads).
#include "DownResources.h"
#include "DownTaskTexts.h"
#include "DownloadTask.h"
#include "DownloadWorker.h"
#include "FileDigest.h"
#include "SongProbe.h"
#include "SpeedBudget.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

double ThreadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

// CPU seconds of writing Source's bytes to Target in 128 KiB chunks (the
// worker's unthrottled read size), through a digesting file or a plain one.
double WriteCpu(const QByteArray &Source, const QString &Target, bool Digest)
{
    TFileDigest digest;
    const double before = ThreadCpuSeconds();
    {
        std::unique_ptr<QFile> file = Digest ? std::make_unique<TDigestFile>(Target, digest)
                                             : std::make_unique<QFile>(Target);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return -1;
        for (qsizetype at = 0; at < Source.size(); at += 131072)
            file->write(Source.constData() + at, std::min<qsizetype>(131072, Source.size() - at));
    }
    const double cpu = ThreadCpuSeconds() - before;
    if (Digest)
        std::fprintf(stderr, "digest %s\n", qPrintable(digest.HexDigest()));
    return cpu;
}

double Sha256sumCpu(const QString &File)
{
    const double before = ChildrenCpuSeconds();
    std::fflush(stdout);  // else the child would print what is still buffered again
    const pid_t child = fork();
    if (child == 0) {
        const QByteArray path = QFile::encodeName(File);
        std::freopen("/dev/null", "w", stdout);
        execlp("sha256sum", "sha256sum", path.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return ChildrenCpuSeconds() - before;
}

// The worker of one benchmark download: the plain worker's steps, with the
// check a finished song gets between the transfer and the naming when
// Verify, and without the digest in the write path when not.
class TBenchThrd : public TDownloadThrd
{
public:
    TBenchThrd(TDownloadTask *Task, bool Verify) : TDownloadThrd(Task), FVerify(Verify) {}

protected:
    void Execute() override
    {
        TDownloadTask *task = DownloadTask();
        if (!CheckTarget() || !Download())
            return;
        if (FVerify) {
            const QString dataFile = task->DownDataFile();
            const qint64 have = QFileInfo(dataFile).size();
            const QString known = FDigest.Bytes() == have ? FDigest.HexDigest() : QString();
            TSongCheck check;
            WithTaskReleased([&] { check = VerifySongFile(dataFile, task->FileSize(), known); });
            if (!check.Passed) {
                task->SetErrorText(QStringLiteral("verification failed: ") + check.Reason);
                return;
            }
            Sha256 = check.Sha256;
        }
        if (MoveToTarget()) {
            const QString dataFile = task->DownDataFile();
            task->SetCompleted(true);
            RemoveSpareName(dataFile, task->TargetDir() + task->TargetFile());
        }
    }
    qint64 WriteReceived(QFile &DataFile, const char *Data, qint64 Length) override
    {
        return FVerify ? TDownloadThrd::WriteReceived(DataFile, Data, Length) : DataFile.write(Data, Length);
    }

public:
    static inline QString Sha256;  // of the last verified download

private:
    bool FVerify;
};

class TBenchTask : public TDownloadTask
{
public:
    explicit TBenchTask(bool Verify) : FVerify(Verify) {}

protected:
    TDownloadThrd *CreateDownloadThrd() override { return new TBenchThrd(this, FVerify); }

private:
    bool FVerify;
};

struct TDownloadFigures
{
    bool Completed = false;
    double Wall = 0;
    double Cpu = 0;
};

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One download of Path into Folder (emptied first) under a fresh grant of
// Grant bytes per second (0: none), with or without verification.
TDownloadFigures DownloadOnce(const TFtpAccount &Account, const QString &Path, const QString &Folder, double Grant,
                              bool Verify)
{
    QDir(Folder).removeRecursively();
    QDir().mkpath(Folder);
    auto budget = std::make_shared<TSpeedBudget>();
    budget->SetRate(Grant, TSpeedBudget::NowUs());
    TBenchTask task(Verify);
    task.SetTaskName(QStringLiteral("verify-bench"));
    task.SetTargetDir(Folder + u'/');
    task.SetFileURL(Path);
    task.SetTargetFile(FtpFileName(Path));
    task.SetFtpAccount(Account);
    task.SetSpeedBudget(budget);
    TDownloadFigures figures;
    if (!task.Prepare())
        return figures;
    const double cpu = ProcessCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    task.Start();
    while (task.HasDownloadThrd()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    figures.Wall = double(clock.nsecsElapsed()) / 1e9;
    figures.Cpu = ProcessCpuSeconds() - cpu;
    figures.Completed = task.Completed();
    if (task.OnError())
        std::fprintf(stderr, "verify_bench: download failed: %s\n", qPrintable(task.ErrorText()));
    return figures;
}

}  // namespace

// The digest's CPU over Files' bytes, in the worker's chunks; prints
// digest_bytes and digest_cpu_s.
int DigestCpu(int Count, char **Files)
{
    constexpr qint64 Chunk = 512 * 1024;
    double cpu = 0;
    qint64 total = 0;
    for (int i = 0; i < Count; ++i) {
        QFile file(QString::fromLocal8Bit(Files[i]));
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray bytes = file.readAll();
        TFileDigest digest;
        const double before = ThreadCpuSeconds();
        for (qint64 at = 0; at < bytes.size(); at += Chunk)
            digest.Add(bytes.constData() + at, std::min(Chunk, qint64(bytes.size()) - at));
        (void)digest.HexDigest();
        cpu += ThreadCpuSeconds() - before;
        total += bytes.size();
    }
    std::printf("digest_bytes=%lld\ndigest_cpu_s=%.4f\n", static_cast<long long>(total), cpu);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !std::strcmp(argv[1], "--digest-cpu"))
        return DigestCpu(argc - 2, argv + 2);
    QString video, big, path;
    QString user = QStringLiteral("bench"), pass = QStringLiteral("bench");
    int rounds = 5;
    int port = 0;
    double grant = 10485760;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--video"))
            video = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--big"))
            big = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--path"))
            path = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--user"))
            user = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--pass"))
            pass = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--grant"))
            grant = std::atof(argv[i + 1]);
    }
    // The workers read the settings store: a sandbox for it.
    QTemporaryDir sandbox(QDir::tempPath() + QStringLiteral("/zant-verifybench-XXXXXX"));
    QDir().mkpath(sandbox.path() + QStringLiteral("/program"));
    QDir().mkpath(sandbox.path() + QStringLiteral("/localappdata"));
    qputenv("ZANT_PROGRAM_DIR", QFile::encodeName(sandbox.path() + QStringLiteral("/program")));
    qputenv("LOCALAPPDATA", QFile::encodeName(sandbox.path() + QStringLiteral("/localappdata")));
    QCoreApplication app(argc, argv);
    if (video.isEmpty() || big.isEmpty()) {
        std::fprintf(stderr, "usage: verify_bench --video FILE --big FILE [--rounds N]\n");
        return 2;
    }

    // The probe on the music video (its pages are in the cache, as right after a download).
    std::vector<double> probe;
    TSongProbeResult result;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        result = ProbeSong(video);
        probe.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("video_bytes=%lld\nprobe_verdict=%d\nprobe_format=%s\nprobe_duration_s=%.1f\nprobe_ms=%.1f\n",
                static_cast<long long>(QFileInfo(video).size()), int(result.Verdict), qPrintable(result.Format),
                result.Duration, Median(probe));
    // The probe on content no demuxer recognises (the random bytes): it looks
    // at the whole head before it gives up.
    std::vector<double> unknown;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        result = ProbeSong(big);
        unknown.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("probe_unknown_verdict=%d\nprobe_unknown_ms=%.1f\n", int(result.Verdict), Median(unknown));

    // The digest in the write path, against the same writes without it.
    QFile source(video);
    if (!source.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = source.readAll();
    const QString target = big + QStringLiteral(".write-test");
    std::vector<double> plain, digested;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(WriteCpu(bytes, target, false));
        digested.push_back(WriteCpu(bytes, target, true));
    }
    QFile::remove(target);
    std::printf("write_plain_cpu_ms=%.1f\nwrite_digest_cpu_ms=%.1f\n", Median(plain) * 1e3, Median(digested) * 1e3);

    // CPU per GB: our digest of the big file (read and hashed, as a resume
    // hashes a partial file) beside sha256sum's on the same file.
    const double gb = double(QFileInfo(big).size()) / double(1 << 30);
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        const double before = ThreadCpuSeconds();
        TFileDigest digest;
        digest.AddFile(big, QFileInfo(big).size());
        ours.push_back(ThreadCpuSeconds() - before);
        theirs.push_back(Sha256sumCpu(big));
    }
    std::printf("big_gb=%.3f\nours_cpu_s_per_gb=%.3f\nsha256sum_cpu_s_per_gb=%.3f\nratio=%.3f\n", gb,
                Median(ours) / gb, Median(theirs) / gb, Median(ours) / std::max(1e-9, Median(theirs)));
    std::fflush(stdout);
    if (port <= 0 || path.isEmpty())
        return 0;

    // The download with and without verification, alternately (which goes
    // first alternates too), under the grant.
    InitDownloadResources();
    RepeatSpace = 0;
    TFtpAccount account;
    account.ServerNumber = 1;
    account.ServerIP = QStringLiteral("127.0.0.1");
    account.Port = port;
    account.UserName = user;
    account.Passwd = pass;
    account.Pasvd = 1;
    const QString folder = sandbox.path() + QStringLiteral("/songs");
    std::vector<double> onWall, offWall, onCpu, offCpu;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        for (const bool verify : {i % 2 == 0, i % 2 != 0}) {
            const TDownloadFigures figures = DownloadOnce(account, path, folder, grant, verify);
            if (!figures.Completed) {
                ++failed;
                continue;
            }
            (verify ? onWall : offWall).push_back(figures.Wall);
            (verify ? onCpu : offCpu).push_back(figures.Cpu);
            std::printf("round%d_%s_wall_s=%.3f\nround%d_%s_cpu_s=%.3f\n", i + 1, verify ? "verified" : "plain",
                        figures.Wall, i + 1, verify ? "verified" : "plain", figures.Cpu);
        }
    }
    QDir(folder).removeRecursively();
    FreeDownloadResources();
    std::printf("grant_Bps=%.0f\ndownload_failed=%d\nverified_sha256=%s\n", grant, failed,
                qPrintable(TBenchThrd::Sha256));
    if (onWall.empty() || offWall.empty())
        return 1;
    std::printf("plain_wall_s=%.3f\nverified_wall_s=%.3f\nwall_ratio=%.4f\nplain_cpu_s=%.3f\nverified_cpu_s=%.3f\n",
                Median(offWall), Median(onWall), Median(onWall) / Median(offWall), Median(offCpu), Median(onCpu));
    return failed > 0 ? 1 : 0;
}
