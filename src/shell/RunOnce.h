#pragma once
// One running instance per executable path. The first start holds a lock
// named after its canonical executable path and listens on a local socket of
// the same name; a later start of the same path finds the lock taken, asks the
// running instance to come forward and ends. A copy in another folder has
// another path and runs on its own. The lock goes with its process, so a
// killed instance blocks nobody, and two starts at the same moment cannot
// both win it.
//
// Threads: UI thread.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
namespace Platform {
class TInstanceLock;
}

class TRunOnce : public QObject
{
public:
    // Names the guard after ExecutablePath (made canonical); takes nothing yet.
    explicit TRunOnce(const QString &ExecutablePath);
    ~TRunOnce() override;

    // True when another instance of the same path runs (it has been asked to
    // come forward); false when this is the first, which from now on answers
    // later starts. When the lock file cannot be created (the runtime folder
    // is read-only or gone), false with a warning in the log: the program
    // runs unguarded rather than not at all.
    bool AlreadyRunning();

    // What the first instance does when a later start asks it to come
    // forward; the default restores, raises and activates its active window.
    std::function<void()> OnActivate;

    // Brings the application's active (or main) window to the front.
    static void BringForward();

private:
    void Listen();
    void Accept();
    bool AskRunningInstance(int TimeoutMs);

    std::unique_ptr<Platform::TInstanceLock> FLock;
    QLocalServer *FServer = nullptr;
};
