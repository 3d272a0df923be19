#pragma once
// The one way work crosses to the UI thread: queued to the application's event
// loop, in the order queued. Safe from any thread; does nothing once the
// application object is gone.
#include <functional>

class QObject;

namespace Platform {

// Runs Fn on the UI thread, later, without waiting.
void RunOnMainThread(std::function<void()> Fn);
// Runs Fn on the UI thread, later, unless Context is destroyed first.
void RunOnMainThread(const QObject *Context, std::function<void()> Fn);
// Runs Fn on the UI thread and waits for it; runs it at once when called there.
void RunOnMainThreadAndWait(std::function<void()> Fn);
bool IsMainThread();

} // namespace Platform
