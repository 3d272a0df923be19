// The main of every test program: a QCoreApplication, so queued calls, timers
// and threads' completion handlers work as in the program.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A thread that ended in the last moment of a test frees its object
    // through the event loop, as in the program: give that a moment to happen
    // so the leak check at exit sees what the program would leave.
    const QDeadlineTimer settle(50);
    while (!settle.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return result;
}
