#pragma once
// A single-handler event: one handler or none, set, cleared and fired from any
// thread.
//
// Clear() (or Set()) waits until the calls of the old handler that are running
// on other threads have returned: once Clear() is back, the old handler will
// not be called again and its object may go. A handler must therefore not
// Set() or Clear() its own event.
//
// The handler runs with no lock of the event held: firers count themselves in
// and out under a short lock instead. So firing while holding some lock of
// one's own, and taking that lock inside a handler, never orders the event's
// lock against it (a handler may fire its own event again, too).
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <typename... Args>
class TEvent
{
public:
    using Handler = std::function<void(Args...)>;

    void Set(Handler Fn) { Replace(Fn ? std::make_shared<TSlot>(std::move(Fn)) : nullptr); }

    void Clear() { Replace(nullptr); }

    bool Assigned() const
    {
        std::lock_guard lock(FLock);
        return bool(FSlot);
    }

    // Calls the handler, if any; what it throws reaches the caller.
    void operator()(Args... args) const
    {
        std::shared_ptr<TSlot> slot;
        {
            std::lock_guard lock(FLock);
            if (!FSlot)
                return;
            slot = FSlot;
            ++slot->Running;
        }
        // Counted out under the lock, and the reference dropped there too: a
        // Clear() waiting for this call finds the handler's last reference
        // its own and frees it on its thread, not this one.
        struct TLeave {
            const TEvent &Event;
            std::shared_ptr<TSlot> Slot;
            ~TLeave()
            {
                std::lock_guard lock(Event.FLock);
                if (--Slot->Running == 0)
                    Event.FIdle.notify_all();
                Slot.reset();
            }
        } leave{*this, std::move(slot)};
        leave.Slot->Fn(args...);
    }

    // Calls the handler, if any, and swallows what it throws: for events whose
    // handlers' failures must not stop the work that fires them.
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
        int Running = 0; // calls in flight; under FLock
    };

    void Replace(std::shared_ptr<TSlot> Next)
    {
        // The old handler is freed after the lock is released.
        std::shared_ptr<TSlot> old;
        std::unique_lock lock(FLock);
        old = std::exchange(FSlot, std::move(Next));
        if (old)
            FIdle.wait(lock, [&old] { return old->Running == 0; });
    }

    mutable std::mutex FLock;
    mutable std::condition_variable FIdle;
    std::shared_ptr<TSlot> FSlot;
};
