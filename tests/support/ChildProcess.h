#pragma once
// A helper program started by a test (the service simulator, the engine host,
// a bus daemon), with plain fork and exec.
//
// Not QProcess: Qt starts children through a clone that shares the parent's
// memory, which ThreadSanitizer cannot follow; after the first such start it
// loses sight of the test's own locking and reports races that are not there.
#include <QString>
#include <QStringList>

#include <sys/types.h>

class TChildProcess
{
public:
    TChildProcess() = default;
    // Kills a child that still runs, and waits for it.
    ~TChildProcess();
    TChildProcess(const TChildProcess &) = delete;
    TChildProcess &operator=(const TChildProcess &) = delete;

    // Starts Program (looked up in PATH when it has no "/") with Arguments.
    // OutputFile: "" keeps the test's standard output and error; otherwise
    // both are appended to that file ("/dev/null" drops them).
    // Environment: "NAME=value" entries set on top of the test's own.
    // False, with ErrorString, when the program could not be started.
    bool Start(const QString &Program, const QStringList &Arguments, const QString &OutputFile = QString(),
               const QStringList &Environment = {});

    bool Running() const;
    // Whether the child ended within Ms milliseconds.
    bool WaitForFinished(int Ms);
    void Terminate();  // SIGTERM
    void Kill();       // SIGKILL

    // After the end: the exit code, and whether it exited rather than died of a signal.
    int ExitCode() const { return FExitCode; }
    bool NormalExit() const { return FNormalExit; }
    QString ErrorString() const { return FError; }
    pid_t Pid() const { return FPid; }

private:
    void Reap(int Status) const;

    pid_t FPid = -1;
    // Learnt when the child is reaped, also by a const Running().
    mutable bool FEnded = false;
    mutable int FExitCode = -1;
    mutable bool FNormalExit = false;
    QString FError;
};
