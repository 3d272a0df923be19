#pragma once
// Generations of the task store (tasklist.dat) and its repair at start.
//
// A generation is a copy of the store taken with SQLite's online backup,
// kept beside it in the store's folder as "<store>.bak-YYYYMMDD-HHMMSS" (UTC;
// "-N" added when two fall into one second) in rollback-journal mode, so the
// file alone is the whole copy. The newest Keep generations stay; older ones
// are removed. A copy that fails PRAGMA quick_check is never kept.
//
// At start, before any store opens the file, PrepareAtStart
//  - carries out a restore the settings page asked for (the marker file
//    "<store>.restore" names the generation): the current store is set aside
//    as "<store>.replaced-<time>" and the generation copied in its place;
//  - otherwise checks the store: one that does not open, fails quick_check or
//    lacks its task table is set aside as "<store>.damaged-<time>" and the
//    newest generation that passes the same check is copied in its place.
// Files set aside take their "-wal" and "-shm" files along (a log left
// behind would be replayed into the restored file), and are never deleted.
// A missing store is a first start: nothing is restored.
//
// TTaskStoreBackupThread takes a generation when it starts and then every
// interval (6 hours) when the store or its log changed since the last one.
//
// Threads. The free functions and TTaskStoreBackup may be used from any
// thread, one call per store file at a time for PrepareAtStart (it must run
// before the file is opened). The backup thread's copy runs in steps of a few
// pages: the store is in write-ahead-log mode, so the copy never blocks a
// writer, and between steps it holds no read snapshot that would keep the
// log from being folded back. Destroying the thread object ends a copy in
// progress at its next step (the partial file is removed) and joins it.
//
// Failures: nothing throws. A copy that fails leaves the older generations as
// they are; a restore that fails leaves the store as it was and says so in
// the report.
#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The task counts of a store file, by list.
struct TStoreCounts
{
    int Downloading = 0;
    int Downloaded = 0;
    int Recycled = 0;
};

// One generation as the settings page lists it.
struct TStoreGeneration
{
    QString FileName;   // name in the store's folder
    QDateTime Taken;    // UTC, from the name
    bool Good = false;  // the counts could be read
    TStoreCounts Counts;
};

// What PrepareAtStart did, for the operator.
struct TStoreStartReport
{
    enum TKind {
        srNothing,        // the store was good (or missing) and nothing was asked
        srRepaired,       // damaged; the newest good generation replaced it
        srNotRepaired,    // damaged; no generation passed the check, a new store starts
        srRestored,       // the asked generation replaced the store
        srRestoreFailed,  // the asked generation was missing or damaged; nothing changed
    };
    TKind Kind = srNothing;
    QString Generation;  // the generation used or asked for
    QDateTime Taken;     // its time (UTC)
    TStoreCounts Counts; // its counts
    QString SetAside;    // the name the old store now has; "" when none
    // The sentence shown to the operator; "" for srNothing.
    QString Message() const;
};

class TTaskStoreBackup
{
public:
    static constexpr int Keep = 5;

    // StoreFile: the store's full path.
    explicit TTaskStoreBackup(const QString &StoreFile);

    QString StoreFile() const { return FStoreFile; }

    // See the unit's contract. Call before anything opens the store.
    TStoreStartReport PrepareAtStart();

    // Takes a generation now: copies the store in steps, checks the copy,
    // names it and rotates. Stop, when given and set, abandons the copy
    // between steps. Answers the new generation's name, "" when none was made.
    QString TakeGeneration(const std::atomic<bool> *Stop = nullptr);

    // The generations, newest first.
    QList<TStoreGeneration> Generations() const;

    // Asks for FileName (one of Generations()) to replace the store at the
    // next start; false when it is not a generation of this store or the
    // marker cannot be written. RequestedRestore answers the name asked for
    // ("" when none); CancelRestore withdraws it.
    bool RequestRestore(const QString &FileName);
    QString RequestedRestore() const;
    bool CancelRestore();

    // Whether the file opens, passes quick_check and holds the task table;
    // Counts, when given, receives its counts.
    static bool CheckStore(const QString &Path, TStoreCounts *Counts = nullptr);

    // The UTC time a generation's name carries; invalid for another name.
    QDateTime GenerationTime(const QString &FileName) const;

private:
    QString Folder() const;
    QString BaseName() const;
    QString MarkerFile() const;
    // "<store>.<Kind>-<UTC time>" that does not exist yet, with its -wal and -shm.
    QString FreeName(const QString &Kind) const;
    // Moves the store (and its log files) to a new name; that name, "" on failure.
    QString SetAside(const QString &Kind);
    // Replaces the store by a copy of the generation: the copy is made first,
    // then the store (if any) is set aside as Kind (its new name in
    // SetAsideName), then the copy takes the store's name.
    bool CopyIn(const QString &Generation, const QString &Kind, QString &SetAsideName);
    void Rotate();

    QString FStoreFile;
};

// Takes a generation at once, then every IntervalMs while the store changes.
class TTaskStoreBackupThread
{
public:
    static constexpr int DefaultIntervalMs = 6 * 60 * 60 * 1000;

    explicit TTaskStoreBackupThread(const QString &StoreFile, int IntervalMs = DefaultIntervalMs);
    ~TTaskStoreBackupThread();
    TTaskStoreBackupThread(const TTaskStoreBackupThread &) = delete;
    TTaskStoreBackupThread &operator=(const TTaskStoreBackupThread &) = delete;

    // The number of generations this thread has written so far.
    int Taken() const { return FTaken.load(); }

private:
    // On the backup thread.
    void Run();
    QString StoreStamp() const;

    TTaskStoreBackup FBackup;
    int FIntervalMs;
    std::atomic<bool> FStop{false};
    std::atomic<int> FTaken{0};
    std::mutex FLock;
    std::condition_variable FWake;
    std::thread FThread;
};
