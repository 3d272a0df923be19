#include "Event.h"
#include "SharedLockEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

// Both kinds of event keep one contract: TEvent with a lock of its own,
// TSharedLockEvent with the lock all such events share.
template <typename TKind>
class EventTest : public ::testing::Test
{
};

template <template <typename...> class TEventKind>
struct TKindOf
{
    template <typename... Args>
    using Event = TEventKind<Args...>;
};
using EventKinds = ::testing::Types<TKindOf<TEvent>, TKindOf<TSharedLockEvent>>;
TYPED_TEST_SUITE(EventTest, EventKinds);

// Once Clear() is back, a handler that was running on another thread has
// returned, and no call of it follows: its object may go.
TYPED_TEST(EventTest, ClearWaitsForARunningHandler)
{
    typename TypeParam::template Event<int> event;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned = false;
    std::atomic<int> calls = 0;
    event.Set([&](int) {
        ++calls;
        entered.set_value();
        released.wait();
        returned = true;
    });
    std::thread firer([&] { event(1); });
    entered.get_future().wait();

    auto cleared = std::async(std::launch::async, [&] { event.Clear(); });
    EXPECT_EQ(cleared.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    cleared.wait();
    EXPECT_TRUE(returned);
    firer.join();

    event(2);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(event.Assigned());
}

// A firer may hold a lock of its own that the handler, fired on another
// thread, takes too: the event's lock is not held around the handler, so
// there is no order between the two locks (a race checker's lock-order check
// passes) and nothing waits on the other.
TYPED_TEST(EventTest, AHandlerMayTakeALockThatAnotherFirerHolds)
{
    typename TypeParam::template Event<> event;
    std::mutex listLock;
    const std::thread::id main = std::this_thread::get_id();
    int counted = 0;
    event.Set([&] {
        // On the main thread the firer holds the lock already.
        if (std::this_thread::get_id() == main)
            return;
        std::lock_guard lock(listLock);
        ++counted;
    });
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            event();
    });
    for (int i = 0; i < 200; ++i) {
        // Fired under the list lock, as a list that reports a change does.
        std::lock_guard lock(listLock);
        event();
    }
    other.join();
    EXPECT_EQ(counted, 200);
}

// A handler may fire its own event again; what a handler throws reaches the
// caller of the plain call, is swallowed by FireQuietly, and leaves the event
// usable (a Clear() after it does not wait).
TYPED_TEST(EventTest, ReentryAndThrowingHandlers)
{
    typename TypeParam::template Event<int> event;
    int depth = 0;
    event.Set([&](int Level) {
        depth = std::max(depth, Level);
        if (Level < 3)
            event(Level + 1);
    });
    event(1);
    EXPECT_EQ(depth, 3);

    event.Set([](int) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(event(1), std::runtime_error);
    EXPECT_NO_THROW(event.FireQuietly(1));
    auto cleared = std::async(std::launch::async, [&] { event.Clear(); });
    EXPECT_EQ(cleared.wait_for(5s), std::future_status::ready);
}

// Clearing one event waits for its own running calls only: a handler of
// another event that blocks (here, until the clear is back) does not hold it
// up, also where all events share one lock.
TYPED_TEST(EventTest, ClearDoesNotWaitForAnotherEventsHandler)
{
    typename TypeParam::template Event<> busy, other;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    busy.Set([&] {
        entered.set_value();
        released.wait();
    });
    other.Set([] {});
    std::thread firer([&] { busy(); });
    entered.get_future().wait();

    auto cleared = std::async(std::launch::async, [&] { other.Clear(); });
    EXPECT_EQ(cleared.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(other.Assigned());
    EXPECT_TRUE(busy.Assigned());
    release.set_value();
    firer.join();
}
