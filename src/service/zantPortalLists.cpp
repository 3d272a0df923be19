/*
 * Posts a command to the portals in list order until one answers, and checks all of them in the
 * background. Both work on a Snapshot taken under FLock, whose shared pointers keep a portal alive
 * even when another thread removes it meanwhile. Network exchanges run with FLock free. Portals
 * taken out of the list pass through Dropped, so that FCurrentItem does not outlive them. The
 * portals' own statistics decide the sort order and when a pass of checks is complete.
 */
#include "zantPortalLists.h"

#include "MainThread.h"
#include "NetState.h"
#include "zantDetectors.h"

#include <algorithm>
#include <numeric>
#include <vector>

TPortalList::TPortalList() = default;

TPortalList::~TPortalList()
{
    Clear();
}

QList<TPortalList::TPortalPtr> TPortalList::Snapshot() const
{
    std::lock_guard lock(FLock);
    return FItems;
}

int TPortalList::Count() const
{
    std::lock_guard lock(FLock);
    return int(FItems.size());
}

TPortal *TPortalList::Items(int Index) const
{
    std::lock_guard lock(FLock);
    return Index >= 0 && Index < FItems.size() ? FItems.at(Index).get() : nullptr;
}

// The same pointer must not be added twice: each call makes a separate owner, and the portal would
// be freed twice. Null is refused with -1.
int TPortalList::Add(TPortal *Portal)
{
    if (!Portal)
        return -1;
    std::lock_guard lock(FLock);
    FItems.append(TPortalPtr(Portal));
    return int(FItems.size() - 1);
}

// Takes FLock itself, and the mutex is not recursive, so callers release it first. They still hold
// the portals here, so no address can have been reused yet.
void TPortalList::Dropped(const QList<TPortalPtr> &Portals)
{
    std::lock_guard lock(FLock);
    for (const TPortalPtr &portal : Portals)
        if (portal.get() == FCurrentItem)
            FCurrentItem = nullptr;
}

void TPortalList::Remove(TPortal *Portal)
{
    // Declared outside the locked block: freeing a portal waits for its running checks, which must
    // not happen under FLock.
    QList<TPortalPtr> removed;
    {
        std::lock_guard lock(FLock);
        for (qsizetype i = 0; i < FItems.size(); ++i)
            if (FItems.at(i).get() == Portal) {
                removed.append(FItems.takeAt(i));
                break;
            }
    }
    Dropped(removed);
    // The portal goes here, unless a command on another thread still uses it.
}

void TPortalList::Delete(int Index)
{
    QList<TPortalPtr> removed;
    {
        std::lock_guard lock(FLock);
        if (Index >= 0 && Index < FItems.size())
            removed.append(FItems.takeAt(Index));
    }
    Dropped(removed);
}

void TPortalList::Clear()
{
    QList<TPortalPtr> removed;
    {
        std::lock_guard lock(FLock);
        removed.swap(FItems);
    }
    Dropped(removed);
    try {
        removed.clear();
    } catch (...) {
    }
}

void TPortalList::SortBySpeed()
{
    std::lock_guard lock(FLock);
    // The keys are read once: another thread may change a portal's statistics
    // while we sort.
    struct TKey { bool Failed; qint64 Time; TPortalPtr Portal; };
    std::vector<TKey> keys;
    keys.reserve(size_t(FItems.size()));
    for (const TPortalPtr &portal : std::as_const(FItems))
        keys.push_back({portal->LastError() != 0, portal->TotalTime(), portal});
    // Example: (error 0, 300 ms), (error 404, 20 ms), (error 0, 80 ms) become 80, 300, 404. Equal
    // keys keep their order.
    std::stable_sort(keys.begin(), keys.end(), [](const TKey &A, const TKey &B) {
        if (A.Failed != B.Failed)
            return !A.Failed;
        return A.Time < B.Time;
    });
    for (size_t i = 0; i < keys.size(); ++i)
        FItems[qsizetype(i)] = keys[i].Portal;
}

int TPortalList::FindErrReason()
{
    try {
        if (!Platform::InternetConnected())
            return ErrNoInternet;
        TPortalDetector detector;
        detector.Excute();
        switch (detector.DetectResult().Status) {
        case drtDisbled:
            return ErrServiceDown;
        case drtEnabled:
            return ErrRouteFault;
        default:
            return ErrClientFault;
        }
    } catch (...) {
        return ErrClassifyFailed;
    }
}

void TPortalList::SyncCheckAll()
{
    const std::weak_ptr<int> alive = FAlive;
    for (const TPortalPtr &portal : Snapshot()) {
        try {
            portal->OnFinishedCheck.Set([this, alive](TPortal *) {
                // On the main thread, inside the portal's event: the pass is
                // judged after it, so that a handler may change the list.
                Platform::RunOnMainThread([this, alive]() {
                    if (alive.lock())
                        DoFinishedCheck();
                });
            });
            portal->DoCheckInThread();
        } catch (...) {
        }
    }
}

// Runs after each portal's check; the early ones leave at a TotalTime of -1. With three portals,
// two failures still give TelnetOk, three ask FindErrReason.
void TPortalList::DoFinishedCheck()
{
    const QList<TPortalPtr> portals = Snapshot();
    int failed = 0;
    for (const TPortalPtr &portal : portals) {
        if (portal->TotalTime() < 0)
            return;  // a check is still running
        if (portal->LastError() != 0)
            ++failed;
    }
    const int result = failed == portals.size() ? FindErrReason() : TelnetOk;
    OnCompletedCheck.FireQuietly(this, result);
}

int TPortalList::ExcuteTelnet(const QStringList &Params, QString &_Return)
{
    TPortalPtr answering;
    bool flagged = false;
    bool slow = false;
    const int slowMs = PortalTuning().SlowAnswerMs;
    for (const TPortalPtr &portal : Snapshot()) {
        if (FAborted.load())
            break;
        try {
            const bool answered = portal->RepeatTelnet(Params, _Return);
            flagged = portal->ErrorCount() >= 2;
            // Overwritten for each portal, so after an answer it describes the answering one, and
            // just its last attempt. Exactly slowMs is not slow.
            slow = portal->TotalTime() > slowMs;
            if (answered) {
                answering = portal;
                break;
            }
        } catch (...) {
        }
    }
    if (!answering)
        // Cut short by a client that is closing: no time for the detect page.
        return FAborted.load() ? ErrClassifyFailed : FindErrReason();
    {
        std::lock_guard lock(FLock);
        // Another thread may have removed the portal during the exchange; Dropped has then already
        // run, and storing the pointer would leave it dangling.
        if (FItems.contains(answering))
            FCurrentItem = answering.get();
    }
    if (flagged || slow) {
        try {
            SortBySpeed();
        } catch (...) {
        }
    }
    return TelnetOk;
}

void TPortalList::Abort()
{
    // Set before the portals are told, so that a command whose exchange is cut short finds it and
    // neither tries the next portal nor asks the detect page.
    FAborted.store(true);
    for (const TPortalPtr &portal : Snapshot())
        portal->Abort();
}

int TPortalList::ErrorCount() const
{
    int count = 0;
    for (const TPortalPtr &portal : Snapshot())
        if (portal->LastError() != 0)
            ++count;
    return count;
}

// The pointer is not owned by the caller and is good only while the portal stays alive in the
// list.
TPortal *TPortalList::CurrentItem() const
{
    std::lock_guard lock(FLock);
    return FCurrentItem;
}
