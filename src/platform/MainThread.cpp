#include "MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

// The functions on their way to the UI thread travel in a queue of our own,
// and Qt carries only a wake-up event per function to a receiver of ours.
// Qt's event queue locks in ways a race checker cannot see (Qt is not built
// for it), so a function carried inside Qt's event would look like
// unsynchronised access to all it holds; our lock makes the hand-over plain.
// The wake-up is posted under the same lock, so functions run in the order
// posted, among the other queued events as before; the receiver takes the
// lock before it looks at the event, so the event's allocation is ordered
// before its use and its deletion too.
struct TQueued
{
    std::function<void()> Fn;
    QCoreApplication *App = nullptr;  // the application it was posted to
    bool HasContext = false;
    QPointer<const QObject> Context;
};

std::mutex GQueueLock;
std::deque<TQueued> GQueue;

// UI thread, once per wake-up: runs the oldest function. Functions left by an
// application object that is gone lost their wake-ups with it; they are
// dropped here rather than run for the next one.
void RunNextQueued()
{
    QCoreApplication *app = QCoreApplication::instance();
    std::deque<TQueued> stale;  // freed outside the lock: a capture's destructor may post
    TQueued item;
    {
        std::lock_guard lock(GQueueLock);
        while (!GQueue.empty() && GQueue.front().App != app) {
            stale.push_back(std::move(GQueue.front()));
            GQueue.pop_front();
        }
        if (GQueue.empty())
            return;
        item = std::move(GQueue.front());
        GQueue.pop_front();
    }
    if (item.HasContext && !item.Context)
        return;
    if (item.Fn)
        item.Fn();
}

const QEvent::Type WakeUpType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TWakeUpReceiver : public QObject
{
public:
    bool event(QEvent *Event) override
    {
        {
            // Before reading the event: see the comment at the top.
            std::lock_guard lock(GQueueLock);
        }
        if (Event->type() != WakeUpType)
            return QObject::event(Event);
        RunNextQueued();
        return true;
    }
};

// The receiver lives on the UI thread for the rest of the process (the UI
// thread outlives any application object made on it).
QObject *WakeUpReceiver(QCoreApplication *App)
{
    static QObject *receiver = [App] {
        auto *made = new TWakeUpReceiver;
        made->moveToThread(App->thread());
        return made;
    }();
    return receiver;
}

void Post(TQueued Item)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    Item.App = app;
    QObject *receiver = WakeUpReceiver(app);  // not under the lock: moving it sends it an event
    std::lock_guard lock(GQueueLock);
    GQueue.push_back(std::move(Item));
    QCoreApplication::postEvent(receiver, new QEvent(WakeUpType));
}

// Ends a caller's wait once the function ran, or when it is dropped unrun.
struct TWaitDone
{
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;

    void Signal()
    {
        std::lock_guard lock(Lock);
        Done = true;
        Changed.notify_all();
    }
};

class TSignalOnDrop
{
public:
    explicit TSignalOnDrop(std::shared_ptr<TWaitDone> Wait) : FWait(std::move(Wait)) {}
    TSignalOnDrop(const TSignalOnDrop &) = delete;
    TSignalOnDrop &operator=(const TSignalOnDrop &) = delete;
    ~TSignalOnDrop() { FWait->Signal(); }

private:
    std::shared_ptr<TWaitDone> FWait;
};

} // namespace

namespace Platform {

bool IsMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void RunOnMainThread(std::function<void()> Fn)
{
    TQueued item;
    item.Fn = std::move(Fn);
    Post(std::move(item));
}

void RunOnMainThread(const QObject *Context, std::function<void()> Fn)
{
    if (!Context)
        return;
    TQueued item;
    item.Fn = std::move(Fn);
    item.HasContext = true;
    item.Context = Context;
    Post(std::move(item));
}

void RunOnMainThreadAndWait(std::function<void()> Fn)
{
    if (!QCoreApplication::instance())
        return;
    if (IsMainThread()) {
        Fn();
        return;
    }
    auto wait = std::make_shared<TWaitDone>();
    {
        auto done = std::make_shared<TSignalOnDrop>(wait);
        RunOnMainThread([Fn = std::move(Fn), done]() { Fn(); });
    }
    std::unique_lock lock(wait->Lock);
    wait->Changed.wait(lock, [&] { return wait->Done; });
}

} // namespace Platform
