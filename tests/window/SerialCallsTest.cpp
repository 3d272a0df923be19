// The deferred list operations of a window run one at a time in post order,
// and a failing one leaves the queue working.
#include "WebWindow.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TKovaFunction Call(const char *Name)
{
    return {QStringLiteral("TExtensionDownloading"), QString::fromLatin1(Name), QString()};
}

} // namespace

TEST(SerialCallQueue, CallsRunInOrderAndOneThatThrowsStopsNothing)
{
    TSerialCallQueue queue;
    QStringList ran;
    // Each call, as it runs, may hand the queue another (a confirmation's
    // modal loop reaching the next deferred call) and may fail.
    struct Case
    {
        const char *What;
        QList<const char *> Handed;  // handed to the queue one after the other, from outside
        QStringList Expected;
    } cases[] = {
        {"a plain call", {"A"}, {"A"}},
        {"a call that throws, then one more", {"throw", "B"}, {"throw", "B"}},
        {"a call that hands over another and throws", {"nest-throw", "C"}, {"nest-throw", "nested", "C"}},
        {"a call that throws something odd", {"throw-int", "D"}, {"throw-int", "D"}},
    };
    std::function<void(const TKovaFunction &)> runner = [&](const TKovaFunction &Next) {
        ran << Next.FuncName;
        if (Next.FuncName.startsWith(QLatin1String("nest-"))) {
            queue.Run(Call("nested"), runner);
            // Handed over while running: it waits for this one.
            EXPECT_EQ(ran.last(), Next.FuncName);
        }
        if (Next.FuncName.endsWith(QLatin1String("throw")))
            throw std::runtime_error("list operation failed");
        if (Next.FuncName == QLatin1String("throw-int"))
            throw 7;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        ran.clear();
        for (const char *name : c.Handed)
            queue.Run(Call(name), runner);
        EXPECT_EQ(ran, c.Expected);
        EXPECT_FALSE(queue.Running());
    }
}

TEST(SerialCallQueue, EachOwnerHasItsOwn)
{
    // While the main window's queue waits on a confirmation, another
    // window's queue is not held up by it.
    TSerialCallQueue mainQueue, otherQueue;
    QStringList ran;
    mainQueue.Run(Call("Delete"), [&](const TKovaFunction &Next) {
        ran << Next.FuncName;
        otherQueue.Run(Call("Other"), [&](const TKovaFunction &Inner) { ran << Inner.FuncName; });
        ran << QStringLiteral("confirmed");
    });
    EXPECT_EQ(ran, (QStringList{"Delete", "Other", "confirmed"}));
}
