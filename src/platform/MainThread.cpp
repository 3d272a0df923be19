#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace Platform {

bool IsMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void RunOnMainThread(std::function<void()> Fn)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(Fn), Qt::QueuedConnection);
}

void RunOnMainThread(const QObject *Context, std::function<void()> Fn)
{
    if (Context && QCoreApplication::instance())
        QMetaObject::invokeMethod(const_cast<QObject *>(Context), std::move(Fn), Qt::QueuedConnection);
}

void RunOnMainThreadAndWait(std::function<void()> Fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (IsMainThread()) {
        Fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(Fn), Qt::BlockingQueuedConnection);
}

} // namespace Platform
