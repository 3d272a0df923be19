#pragma once
// A single-handler event: one handler or none, set, cleared and fired from any
// thread.
//
// Firing holds a shared lock for the length of the call, so Clear() (or Set())
// waits until a handler that is running on another thread has returned: once
// Clear() is back, the old handler will not be called again and its object may
// go. A handler must therefore not Set() or Clear() its own event.
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

template <typename... Args>
class TEvent
{
public:
    using Handler = std::function<void(Args...)>;

    void Set(Handler Fn)
    {
        std::unique_lock lock(FLock);
        FHandler = std::move(Fn);
    }

    void Clear()
    {
        std::unique_lock lock(FLock);
        FHandler = nullptr;
    }

    bool Assigned() const
    {
        std::shared_lock lock(FLock);
        return bool(FHandler);
    }

    // Calls the handler, if any; what it throws reaches the caller.
    void operator()(Args... args) const
    {
        std::shared_lock lock(FLock);
        if (FHandler)
            FHandler(args...);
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
    mutable std::shared_mutex FLock;
    Handler FHandler;
};
