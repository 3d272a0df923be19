#pragma once
// A lock that one process at a time holds per name, released by the system
// when the holder ends (also when it is killed), so a dead holder never blocks
// the next one. The single-instance guard uses it.
#include <QString>

namespace Platform {

class TInstanceLock
{
public:
    // Names a lock; takes nothing yet. The lock file lives in the user's
    // runtime folder ($XDG_RUNTIME_DIR, else the temporary folder), named after
    // a hash of Key and the user id, so any text can be a key.
    explicit TInstanceLock(const QString &Key);
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock &) = delete;
    TInstanceLock &operator=(const TInstanceLock &) = delete;

    enum TLockResult {
        lrLocked,       // this process holds the lock now
        lrHeld,         // another process holds it
        lrUnavailable,  // the lock file cannot be made or locked here (see Error)
    };
    // Takes the lock without waiting.
    TLockResult TryLock();
    // Why the last TryLock answered lrUnavailable (the system's text).
    QString Error() const { return FError; }
    bool Locked() const { return FFd >= 0; }
    void Unlock();
    // A name derived from Key, safe as a file or local-socket name.
    QString Name() const { return FName; }
    // Where the lock file is.
    QString FilePath() const { return FFilePath; }

private:
    QString FName;
    QString FFilePath;
    QString FError;
    int FFd = -1;
};

// The folder for per-user runtime files (sockets, locks).
QString RuntimeFolder();

} // namespace Platform
