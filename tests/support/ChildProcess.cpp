/*
 * Starts a program with fork and exec and follows it by polling. Start prepares all the data,
 * forks, and then waits on a pipe until it knows whether exec worked. From then on Running is the
 * one place that calls waitpid; waiting, signalling and destruction all go through it. The exit
 * status is thus collected once, and no signal goes to a process id that has already been reaped.
 */
#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

TChildProcess::~TChildProcess()
{
    if (Running()) {
        Kill();
        WaitForFinished(5000);
    }
}

bool TChildProcess::Start(const QString &Program, const QStringList &Arguments, const QString &OutputFile,
                          const QStringList &Environment)
{
    FPid = -1;
    FEnded = false;
    FExitCode = -1;
    FNormalExit = false;
    FError.clear();

    const QString path = Program.contains(u'/') ? Program : QStandardPaths::findExecutable(Program);
    if (path.isEmpty()) {
        FError = Program + QStringLiteral(": not found");
        return false;
    }

    // Everything the child needs is made here: between fork and exec it only
    // makes system calls.
    std::vector<QByteArray> argumentBytes{QFile::encodeName(path)};
    for (const QString &argument : Arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    // argv holds pointers into argumentBytes, so that vector must be complete by now and stay
    // untouched until exec. The same goes for envp and environmentBytes.
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> environmentBytes;
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray current(*entry);
        // The name keeps its "=", so an extra "HOME=/x" replaces the inherited HOME, while
        // "HOMEPAGE=/x" does not.
        const QByteArray name = current.left(current.indexOf('=') + 1);
        bool replaced = false;
        for (const QString &extra : Environment)
            replaced |= extra.toLocal8Bit().startsWith(name);
        if (!replaced)
            environmentBytes.push_back(current);
    }
    for (const QString &extra : Environment)
        environmentBytes.push_back(extra.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &bytes : environmentBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);

    const QByteArray output = QFile::encodeName(OutputFile);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) without a word.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        FError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        FError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        if (!output.isEmpty()) {
            const int fd = ::open(output.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end has to be closed before this read, or the end of the pipe would never
    // be seen. Zero bytes mean that exec succeeded; a whole int is the child's errno.
    int error = 0;
    ssize_t got;
    do
        got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // Must be set before WaitForFinished, which would otherwise see no child and leave the failed
    // one unreaped.
    FPid = pid;
    if (got == sizeof error) {
        FError = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
        WaitForFinished(5000);
        return false;
    }
    return true;
}

void TChildProcess::Reap(int Status) const
{
    FEnded = true;
    FNormalExit = WIFEXITED(Status);
    FExitCode = FNormalExit ? WEXITSTATUS(Status) : -1;
}

// Does not block. The first call after the child's end stores its status through Reap, and later
// calls answer from FEnded. If there is no such child to wait for, it counts as ended and the exit
// code stays -1.
bool TChildProcess::Running() const
{
    if (FPid <= 0 || FEnded)
        return false;
    int status = 0;
    const pid_t done = ::waitpid(FPid, &status, WNOHANG);
    if (done == FPid)
        Reap(status);
    else if (done < 0 && errno == ECHILD)
        FEnded = true;
    return !FEnded;
}

// Checks the child before the deadline, so 0 ms still recognises one that has already ended. False
// also when no child was ever started.
bool TChildProcess::WaitForFinished(int Ms)
{
    const QDeadlineTimer deadline(Ms);
    while (Running()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return FPid > 0;
}

void TChildProcess::Terminate()
{
    if (Running())
        ::kill(FPid, SIGTERM);
}

void TChildProcess::Kill()
{
    if (Running())
        ::kill(FPid, SIGKILL);
}
