#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

const int TTerminationSignals::Handled[3] = {SIGTERM, SIGINT, SIGHUP};

namespace {

// The pipe between the handler and the event loop: [0] read by the loop,
// [1] written by the handler. -1 while no instance exists.
int GPipe[2] = {-1, -1};

// Runs on whatever thread the signal interrupts: async-signal-safe calls only.
extern "C" void OnTerminationSignal(int Signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(Signal);
    if (GPipe[1] >= 0) {
        // Non-blocking: a full pipe already holds enough to wake the loop.
        [[maybe_unused]] const ssize_t written = ::write(GPipe[1], &number, 1);
    }
    errno = saved;
}

} // namespace

TTerminationSignals::TTerminationSignals(QObject *Parent) : QObject(Parent)
{
    if (GPipe[0] >= 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    GPipe[0] = fds[0];
    GPipe[1] = fds[1];
    FNotifier = new QSocketNotifier(GPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Drain(); });

    struct sigaction action = {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of other threads go on.
    action.sa_flags = SA_RESTART;
    for (int signal : Handled)
        ::sigaction(signal, &action, nullptr);
}

TTerminationSignals::~TTerminationSignals()
{
    if (!FNotifier)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : Handled)
        ::sigaction(signal, &action, nullptr);
    delete FNotifier;
    FNotifier = nullptr;
    const int read = GPipe[0], write = GPipe[1];
    GPipe[0] = GPipe[1] = -1;
    ::close(write);
    ::close(read);
}

void TTerminationSignals::Drain()
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t count = ::read(GPipe[0], numbers, sizeof numbers);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            if (OnSignal)
                OnSignal(numbers[i]);
        // OnSignal may have ended this object's use (the program is closing).
        if (GPipe[0] < 0)
            break;
    }
}

} // namespace Platform
