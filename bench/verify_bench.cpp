// What verifying a finished song costs: the media probe on a real music video,
// the SHA-256 taken while the file is written (through TDigestFile, in the
// worker's chunk size) beside the same writes through a plain QFile, and the
// digest's CPU per GB beside sha256sum's on the same file. A plain program
// (own main) that prints key=value lines; scripts/bench-verify makes the files.
//
//   verify_bench --video FILE --big FILE [--rounds N]
#include "FileDigest.h"
#include "SongProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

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

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString video, big;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--video"))
            video = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--big"))
            big = QString::fromLocal8Bit(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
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
    return 0;
}
