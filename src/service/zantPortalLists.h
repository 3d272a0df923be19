#pragma once
// The ordered list of equivalent portals with failover.
//
// ExcuteTelnet posts one command to the portals in turn until one answers and
// moves the fastest reachable portal to the front after a slow answer. When
// none answers, FindErrReason tells why: no network, a fault on this side, on
// the route, or the service switched off (asked of the detect page).
// SyncCheckAll checks every portal in the background and reports the outcome
// on the main thread through OnCompletedCheck.
//
// The list owns its portals. Commands may be posted from several threads at
// once; they walk a snapshot of the list, so the list may be re-sorted in the
// meantime. Create and destroy the list on the main thread.
#include "Event.h"
#include "zantPortals.h"

#include <QList>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class TPortalList;

using TCompletedCheckPortalEvent = TEvent<TPortalList *, int>;

class TPortalList
{
public:
    // Results of ExcuteTelnet, FindErrReason and a pass of checks.
    static constexpr int TelnetOk = 1;
    static constexpr int ErrNoInternet = -100;    // the system reports no connection
    static constexpr int ErrClientFault = -400;   // the detect page was not readable
    static constexpr int ErrServiceDown = -500;   // the detect page says: switched off
    static constexpr int ErrRouteFault = -600;    // the detect page says: switched on
    static constexpr int ErrClassifyFailed = -700;

    TPortalList();
    // Frees every portal (waiting for their running checks).
    virtual ~TPortalList();
    TPortalList(const TPortalList &) = delete;
    TPortalList &operator=(const TPortalList &) = delete;

    int Count() const;
    // The portal at Index; null out of range.
    TPortal *Items(int Index) const;
    // Takes ownership; the index it was added at.
    int Add(TPortal *Portal);
    // Remove and Delete free the portal.
    void Remove(TPortal *Portal);
    void Delete(int Index);
    void Clear();

    // Portals whose LastError is 0 first, then the others; each group by
    // ascending TotalTime.
    void SortBySpeed();
    // -100, -400, -500, -600 or -700: why no portal answers. Blocks for one GET
    // of the detect page.
    int FindErrReason();
    // Starts a background check of every portal and returns at once.
    void SyncCheckAll();
    // Posts the command with failover: 1 when a portal answered (_Return holds
    // its body, CurrentItem is that portal), else FindErrReason's code.
    int ExcuteTelnet(const QStringList &Params, QString &_Return);

    // From any thread: every exchange running now or later ends at once as a
    // failure, and a command that no portal answered returns -700 without
    // asking the detect page. For a client that is closing; not undone.
    void Abort();

    // The number of portals whose LastError is not 0.
    int ErrorCount() const;
    // The portal that answered the last successful command; null before.
    TPortal *CurrentItem() const;

    // After a pass of checks, on the main thread: 1 when some portal is
    // reachable, else FindErrReason's code. Can fire more than once for one
    // pass when checks end close together.
    TCompletedCheckPortalEvent OnCompletedCheck;

private:
    using TPortalPtr = std::shared_ptr<TPortal>;
    QList<TPortalPtr> Snapshot() const;
    void Dropped(const QList<TPortalPtr> &Portals);
    void DoFinishedCheck();

    mutable std::mutex FLock;  // guards the two below
    QList<TPortalPtr> FItems;
    TPortal *FCurrentItem = nullptr;
    std::atomic<bool> FAborted{false};
    // Expires with the list: completions queued for a list that is gone do nothing.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};
