/*
 * Compares finished song files with the size and SHA-256 kept in their tasks, and can send
 * selected songs back to be downloaded anew. DownCheckItems copies the needed values out of the
 * tasks, Start hands those copies to a new thread, and Run there passes them one by one to
 * CheckFile. FLock guards FProgress, which Run updates and Snapshot copies out, while FCancel is
 * atomic and read without the lock. FetchAgain works from task numbers, not from a check's
 * results.
 */
#include "DownCheckThrd.h"

#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "FileDigest.h"

#include <QFile>
#include <QStringList>

#include <QFileInfo>

#include <algorithm>

TDownCheckThrd::~TDownCheckThrd()
{
    Cancel();
    Wait();
}

bool TDownCheckThrd::Start(const QList<TDownCheckItem> &Items)
{
    // Joining under this lock cannot deadlock: Run clears Running as its last step under FLock, so
    // once false is seen here the old thread needs the lock no more.
    std::lock_guard lock(FLock);
    if (FProgress.Running)
        return false;
    // The last check's thread has finished its work; collect it.
    if (FThread.joinable())
        FThread.join();
    FProgress = TDownCheckProgress();
    FProgress.Running = true;
    for (const TDownCheckItem &item : Items) {
        FProgress.Results.append(TDownCheckResult{item, dcsWaiting});
        // An unknown size (-1) counts as 0: sizes 500, -1 and 300 give a total of 800.
        FProgress.BytesTotal += std::max<qint64>(0, item.Size);
    }
    // Must come before the thread starts, or a Cancel left from the last check would end this one
    // at once.
    FCancel = false;
    FThread = std::thread([this] { Run(); });
    return true;
}

void TDownCheckThrd::Cancel()
{
    FCancel = true;
}

void TDownCheckThrd::Wait()
{
    // The thread is moved out and joined without FLock, because Run needs that lock to report
    // progress and finish.
    std::thread thread;
    {
        std::lock_guard lock(FLock);
        thread = std::move(FThread);
    }
    if (thread.joinable())
        thread.join();
}

TDownCheckProgress TDownCheckThrd::Snapshot() const
{
    std::lock_guard lock(FLock);
    return FProgress;
}

TDownCheckState TDownCheckThrd::CheckFile(const TDownCheckItem &Item, const std::atomic<bool> *Cancelled,
                                          const std::function<void(qint64)> &Read)
{
    const QFileInfo info(Item.FilePath);
    if (Item.FilePath.isEmpty() || !info.exists() || !info.isFile())
        return dcsMissing;
    // The size is compared first, so a file of the wrong length is never read through.
    if (Item.Size >= 0 && info.size() != Item.Size)
        return dcsChanged;
    if (Item.Sha256.isEmpty())
        return dcsSizeOnly;
    const QString digest = FileSha256(Item.FilePath, Cancelled, Read);
    // Asked before the digests are compared, so that a read cut short is not reported as
    // dcsChanged.
    if (Cancelled && Cancelled->load())
        return dcsWaiting;
    return digest.compare(Item.Sha256, Qt::CaseInsensitive) == 0 ? dcsGood : dcsChanged;
}

// The check's own thread.
void TDownCheckThrd::Run()
{
    int count = 0;
    {
        std::lock_guard lock(FLock);
        count = int(FProgress.Results.size());
    }
    qint64 before = 0;  // bytes of the files done
    for (int i = 0; i < count && !FCancel; ++i) {
        TDownCheckItem item;
        {
            std::lock_guard lock(FLock);
            item = FProgress.Results[i].Item;
        }
        const TDownCheckState state = CheckFile(item, &FCancel, [&](qint64 Read) {
            std::lock_guard lock(FLock);
            // Read counts within the current file only: with 500 bytes done before and 100 read
            // now, this shows 600.
            FProgress.BytesDone = before + Read;
        });
        // Adds the stored size even for a missing file, in step with how Start summed BytesTotal.
        before += std::max<qint64>(0, item.Size);
        std::lock_guard lock(FLock);
        FProgress.Results[i].State = state;
        FProgress.BytesDone = before;
        if (state != dcsWaiting)
            FProgress.Done = i + 1;
    }
    std::lock_guard lock(FLock);
    FProgress.Cancelled = FCancel;
    FProgress.Running = false;
}

namespace {

// The tasks FileNumbers selects, each once; the pointers as long as the UI
// thread frees none (only it frees tasks of the lists).
QList<TDownSongTask *> Selected(TDownloadedDataList *List, const QString &FileNumbers)
{
    QList<TDownSongTask *> tasks;
    if (!List)
        return tasks;
    // Held while the list is searched and the pointers are copied; released on return.
    TDownSongTaskList::TLocker hold(*List);
    if (FileNumbers == QLatin1String("*"))
        return List->Tasks();
    for (const QString &number : FileNumbers.split(u',')) {
        // Empty parts are skipped, so "7,,7,9" gives tasks 7 and 9.
        TDownSongTask *task = number.isEmpty() ? nullptr : List->FindTask(number);
        if (task && !tasks.contains(task))
            tasks.append(task);
    }
    return tasks;
}

}  // namespace

QList<TDownCheckItem> DownCheckItems(TDownloadedDataList *List, const QString &FileNumbers)
{
    QList<TDownCheckItem> items;
    for (const TDownSongTask *task : Selected(List, FileNumbers)) {
        TDownCheckItem item;
        item.TaskNumber = task->TaskNumber();
        item.TaskName = task->TaskName();
        // Without a file name the path stays empty, which CheckFile answers with dcsMissing.
        item.FilePath = task->TargetFile().isEmpty() ? QString() : task->TargetDir() + task->TargetFile();
        item.Size = task->ServerFileSize() >= 0 ? task->ServerFileSize() : task->FileSize();
        item.Sha256 = task->FileSha256();
        items.append(item);
    }
    return items;
}

bool FetchAgain(TDownloadedDataList *Downloaded, TDownloadingDataList *Downloading, const QString &FileNumbers,
                int UserId, TPortals *Portals)
{
    if (!Downloaded || !Downloading)
        return false;
    // Tested before anything is removed, so a refused call leaves files and tasks untouched.
    if (UserId <= 0) {
        Downloading->OnValidate.FireQuietly(1);
        return false;
    }
    QStringList numbers;
    for (TDownSongTask *task : Selected(Downloaded, FileNumbers)) {
        try {
            // The copy there is damaged or gone: the new one takes its name.
            if (!task->TargetFile().isEmpty())
                QFile::remove(task->TargetDir() + task->TargetFile());
            numbers << task->TaskNumber();
            Downloaded->ReNew(task);
        } catch (...) {
        }
    }
    if (numbers.isEmpty())
        return false;
    return StartTasks(Downloading, numbers.join(u','), UserId, Portals);
}
