#pragma once
// One speed limit shared by every transfer that draws from it, as download
// managers with a global limit do: the transfers together never move more
// than the limit, a lone transfer gets all of it, and a transfer held back
// by something else (a slow server, its own smaller limit) leaves the rest to
// the others.
//
// How. The limit is a timeline: every chunk a transfer has received books the
// next n / rate seconds of it, after whatever the others booked, and the
// transfer reads again only when its booking ends. Transfers that read chunks
// of the same size therefore take turns and share equally. The timeline may
// lag the clock by at most BurstUs, so that a late wake-up costs nothing.
//
// A drawer waiting out its booking sleeps until it ends; a drawer that
// joined with a wake-up is woken when the rate changes, and moves its
// booking's end as SetRate moves the timeline (Rebooked).
//
// Threads. Every member may be called from any thread. The wake-ups run on
// the thread that calls SetRate, inside the budget's lock: they must only
// signal (never call back into the budget).
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <vector>

class TSpeedBudget
{
public:
    static constexpr qint64 BurstUs = 50000;

    // The clock Draw and SetRate expect: monotonic microseconds.
    static qint64 NowUs();

    // Bytes per second shared by all; 0 means no limit. A negative value is
    // ignored. Bookings not yet used up are rescaled to the new rate.
    void SetRate(double BytesPerSecond, qint64 NowUs);
    double Rate() const;

    // A transfer begins or ends drawing; the count sizes their reads. Wake,
    // when given, is called at every change of the rate until the Leave
    // with the same pointer; it must outlive that.
    void Join(const std::function<void()> *Wake = nullptr);
    void Leave(const std::function<void()> *Wake = nullptr);
    int Drawers() const;
    // The rate per drawer (counting the caller when it has not joined yet:
    // Drawers() + Joining); 0 without a limit.
    double Share(int Joining = 0) const;

    // Count more bytes were received at NowUs: the moment (same clock) before
    // which the drawer must not read again; NowUs or earlier when it need not wait.
    // RateUsed, when given, receives the rate the booking was made at.
    qint64 Draw(qint64 Count, qint64 NowUs, double *RateUsed = nullptr);
    // Where a booking made at FromRate that ends at UntilUs ends now that
    // the rate is ToRate, as SetRate moves the timeline at NowUs: what is
    // left of it takes FromRate / ToRate as long; no limit ends it now.
    static qint64 Rebooked(qint64 UntilUs, double FromRate, double ToRate, qint64 NowUs);

    // Joins on construction and leaves on destruction; a null budget does nothing.
    // With Wake, it is called at every change of the rate meanwhile.
    class TDrawer
    {
    public:
        explicit TDrawer(TSpeedBudget *Budget, std::function<void()> Wake = {})
            : FBudget(Budget), FWake(std::move(Wake))
        {
            if (FBudget)
                FBudget->Join(FWake ? &FWake : nullptr);
        }
        ~TDrawer()
        {
            if (FBudget)
                FBudget->Leave(FWake ? &FWake : nullptr);
        }
        TDrawer(const TDrawer &) = delete;
        TDrawer &operator=(const TDrawer &) = delete;

    private:
        TSpeedBudget *FBudget;
        std::function<void()> FWake;
    };

private:
    mutable std::mutex FLock;
    double FRate = 0;
    qint64 FNextUs = 0;  // where the timeline's bookings end
    bool FBooked = false;  // whether FNextUs means anything yet
    int FDrawers = 0;
    std::vector<const std::function<void()> *> FWakes;
};
