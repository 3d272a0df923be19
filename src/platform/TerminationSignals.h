#pragma once
// The signals that ask a desktop program to end in order: SIGTERM (a service
// manager stops it, the system shuts down), SIGINT (Ctrl+C in a terminal)
// and SIGHUP (the desktop session or terminal goes away). While an instance
// of this class exists, each of them is turned into one call of OnSignal on
// the UI thread, from the event loop; nothing else runs in the signal
// handler itself, which only writes the signal's number into a pipe the
// loop watches (the only thing a handler may safely do). When it goes, the
// system's default handling comes back.
//
// Threads. Create, use and destroy on the UI thread, after the application
// object and while its event loop can run; one instance at a time. The
// handler itself may interrupt any thread.
//
// Failures. Without a pipe the signals keep their default handling (the
// process ends at once); Installed() says so.
#include <QObject>

#include <functional>

class QSocketNotifier;

namespace Platform {

class TTerminationSignals : public QObject
{
public:
    explicit TTerminationSignals(QObject *Parent = nullptr);
    ~TTerminationSignals() override;

    // Called on the UI thread with the signal's number, once per signal
    // received (signals that arrive together may come as one call each).
    std::function<void(int)> OnSignal;

    bool Installed() const { return FNotifier != nullptr; }
    // The signals handled: SIGTERM, SIGINT, SIGHUP.
    static const int Handled[3];

private:
    void Drain();

    QSocketNotifier *FNotifier = nullptr;
};

} // namespace Platform
