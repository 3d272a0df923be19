#pragma once
// The check of downloaded songs: each finished file against the size and
// SHA-256 stored with its task, on a thread of its own, with progress that
// any thread may read and a way to cancel. The check works on a copy of what
// it needs of each task (number, name, path, size, digest), so tasks may come
// and go while it runs; what to do about a missing or changed file (fetch it
// again) is the caller's.
//
// Threads. Start, Cancel, Snapshot and the destructor may be called from any
// thread (the UI thread in the program); the files are read on the check's
// own thread. The destructor cancels a running check and waits for it (it
// stops within one read of 1 MiB).
//
// Failures. A file that cannot be opened counts as missing, one that cannot be
// read to its end as changed; nothing throws.
#include <QList>
#include <QString>

class TDownloadedDataList;
class TDownloadingDataList;
class TPortals;

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

struct TDownCheckItem
{
    QString TaskNumber;
    QString TaskName;
    QString FilePath;    // TargetDir + TargetFile
    qint64 Size = -1;    // the stored size; -1: unknown (not compared)
    QString Sha256;      // the stored digest; empty: not known (size only)
};

enum TDownCheckState : int {
    dcsWaiting,   // not reached yet (or the check was cancelled before it)
    dcsGood,      // size and digest as stored
    dcsSizeOnly,  // size as stored; no digest stored to compare with
    dcsMissing,   // no file at the path
    dcsChanged,   // another size or digest than stored
};

struct TDownCheckResult
{
    TDownCheckItem Item;
    TDownCheckState State = dcsWaiting;
};

struct TDownCheckProgress
{
    bool Running = false;
    bool Cancelled = false;
    int Done = 0;             // files checked
    qint64 BytesDone = 0;     // bytes read so far
    qint64 BytesTotal = 0;    // stored sizes of all files together
    QList<TDownCheckResult> Results;  // one per item, in the order given
};

class TDownCheckThrd
{
public:
    TDownCheckThrd() = default;
    ~TDownCheckThrd();
    TDownCheckThrd(const TDownCheckThrd &) = delete;
    TDownCheckThrd &operator=(const TDownCheckThrd &) = delete;

    // Begins checking Items, forgetting the last check's results; false (and
    // nothing changes) while a check runs.
    bool Start(const QList<TDownCheckItem> &Items);
    // Asks a running check to stop; the files not reached stay dcsWaiting.
    void Cancel();
    // Waits until no check runs.
    void Wait();
    TDownCheckProgress Snapshot() const;

    // The verdict on one file (runs on the calling thread); Read hears the
    // bytes read so far, Cancelled (may be null) stops it early (then dcsWaiting).
    static TDownCheckState CheckFile(const TDownCheckItem &Item, const std::atomic<bool> *Cancelled,
                                     const std::function<void(qint64)> &Read);

private:
    void Run();

    mutable std::mutex FLock;
    std::thread FThread;
    std::atomic<bool> FCancel{false};
    TDownCheckProgress FProgress;
};

// What the check needs of the downloaded tasks FileNumbers selects ("*": all,
// else numbers separated by ","; unknown numbers select nothing), in list
// order for "*" and selection order otherwise. The stored size is the
// server's when known, else the task's. UI thread.
QList<TDownCheckItem> DownCheckItems(TDownloadedDataList *List, const QString &FileNumbers);

// Fetches the selected downloaded songs again, as new downloads: without a
// signed-in user (UserId not above 0) fires the downloading list's
// OnValidate(1) and does nothing; otherwise each selected task's finished file
// (changed, or gone already) is removed, the task goes back to the
// downloading list from zero, and it is started for UserId, whose right to
// the song the service is asked for again. False when nothing was fetched.
// UI thread.
bool FetchAgain(TDownloadedDataList *Downloaded, TDownloadingDataList *Downloading, const QString &FileNumbers,
                int UserId, TPortals *Portals);
