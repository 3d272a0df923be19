#include "MainThread.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Functions reach the UI thread in the order posted, also among events queued
// to it in other ways in between, and from several threads at once.
TEST(MainThreadTest, FunctionsRunOnTheUiThreadInTheOrderPosted)
{
    std::vector<int> seen;
    bool allOnUiThread = true;
    auto note = [&](int Value) {
        allOnUiThread = allOnUiThread && Platform::IsMainThread();
        seen.push_back(Value);
    };
    std::thread poster([&] {
        Platform::RunOnMainThread([&] { note(1); });
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { note(2); }, Qt::QueuedConnection);
        Platform::RunOnMainThread([&] { note(3); });
    });
    poster.join();
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(allOnUiThread);

    // Many threads, many functions: each runs once, each thread's in its order.
    constexpr int Threads = 4, Each = 500;
    std::vector<std::vector<int>> perThread(Threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i)
                Platform::RunOnMainThread([&, t, i] { perThread[t].push_back(i); });
        });
    for (std::thread &t : posters)
        t.join();
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto &list : perThread)
            if (list.size() < size_t(Each))
                return false;
        return true;
    }));
    SpinFor(20);
    for (const auto &list : perThread) {
        ASSERT_EQ(list.size(), size_t(Each));
        for (int i = 0; i < Each; ++i)
            ASSERT_EQ(list[i], i);
    }
}

TEST(MainThreadTest, AFunctionTiedToAGoneObjectDoesNotRun)
{
    auto context = std::make_unique<QObject>();
    std::atomic<int> ran{0};
    std::thread poster([&] {
        Platform::RunOnMainThread(context.get(), [&] { ++ran; });
    });
    poster.join();
    context.reset();
    bool after = false;
    Platform::RunOnMainThread([&] { after = true; });
    ASSERT_TRUE(WaitUntil([&] { return after; }));
    EXPECT_EQ(ran.load(), 0);

    QObject alive;
    Platform::RunOnMainThread(&alive, [&] { ++ran; });
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
}

TEST(MainThreadTest, WaitingForTheUiThread)
{
    // From the UI thread itself it runs at once; from another thread the
    // caller sees what the function wrote when the call returns.
    int value = 0;
    Platform::RunOnMainThreadAndWait([&] { value = 1; });
    EXPECT_EQ(value, 1);

    std::atomic<bool> returned{false};
    bool ranOnUiThread = false;
    std::thread waiter([&] {
        Platform::RunOnMainThreadAndWait([&] {
            ranOnUiThread = Platform::IsMainThread();
            value = 2;
        });
        EXPECT_EQ(value, 2);
        returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(ranOnUiThread);
}
