#pragma once
// A single-handler event as TEvent (Event.h) is, for objects that exist by
// the hundred thousand: the handler and its count of running calls live in
// one block made by Set(), and the lock and the wait that guard them are
// shared by all events of this kind. An event costs one pointer pair without
// a handler and that plus its block with one, where a TEvent also carries a
// mutex and a condition variable of its own.
//
// Same contract as TEvent: one handler or none, set, cleared and fired from
// any thread; Clear() (or Set()) waits until the calls of the old handler
// that run on other threads have returned, so once it is back the old
// handler will not be called again and its object may go; a handler must not
// Set() or Clear() its own event. The handler runs with no lock held: firers
// count themselves in and out under the shared lock, which is held only for
// that and never around a handler, so a Clear() waits only for its own
// event's calls, never for another event's.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Platform {

// The lock and the wait every TSharedLockEvent shares.
struct TSharedEventLock
{
    std::mutex Lock;
    std::condition_variable Idle;  // a handler's last running call returned
    static TSharedEventLock &Instance();
};

} // namespace Platform

template <typename... Args>
class TSharedLockEvent
{
public:
    using Handler = std::function<void(Args...)>;

    TSharedLockEvent() = default;
    TSharedLockEvent(const TSharedLockEvent &) = delete;
    TSharedLockEvent &operator=(const TSharedLockEvent &) = delete;

    void Set(Handler Fn) { Replace(Fn ? std::make_shared<TSlot>(std::move(Fn)) : nullptr); }

    void Clear() { Replace(nullptr); }

    bool Assigned() const
    {
        std::lock_guard lock(Shared().Lock);
        return bool(FSlot);
    }

    // Calls the handler, if any; what it throws reaches the caller.
    void operator()(Args... args) const
    {
        std::shared_ptr<TSlot> slot;
        {
            std::lock_guard lock(Shared().Lock);
            if (!FSlot)
                return;
            slot = FSlot;
            ++slot->Running;
        }
        // Counted out under the lock, and the reference dropped there too: a
        // Clear() waiting for this call finds the handler's last reference
        // its own and frees it on its thread, not this one.
        struct TLeave {
            std::shared_ptr<TSlot> Slot;
            ~TLeave()
            {
                Platform::TSharedEventLock &shared = Shared();
                std::lock_guard lock(shared.Lock);
                if (--Slot->Running == 0)
                    shared.Idle.notify_all();
                Slot.reset();
            }
        } leave{std::move(slot)};
        leave.Slot->Fn(args...);
    }

    // Calls the handler, if any, and swallows what it throws.
    void FireQuietly(Args... args) const noexcept
    {
        try {
            (*this)(args...);
        } catch (...) {
        }
    }

private:
    struct TSlot {
        explicit TSlot(Handler F) : Fn(std::move(F)) {}
        const Handler Fn;
        int Running = 0;  // calls in flight; under the shared lock
    };

    static Platform::TSharedEventLock &Shared() { return Platform::TSharedEventLock::Instance(); }

    void Replace(std::shared_ptr<TSlot> Next)
    {
        // The old handler is freed after the lock is released.
        std::shared_ptr<TSlot> old;
        Platform::TSharedEventLock &shared = Shared();
        std::unique_lock lock(shared.Lock);
        old = std::exchange(FSlot, std::move(Next));
        if (old)
            shared.Idle.wait(lock, [&old] { return old->Running == 0; });
    }

    std::shared_ptr<TSlot> FSlot;  // under the shared lock
};
