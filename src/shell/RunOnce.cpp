#include "RunOnce.h"

#include "InstanceLock.h"
#include "WebWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QThread>
#include <QWidget>

Q_LOGGING_CATEGORY(lcInstance, "zant.instance")

namespace {

const QByteArray ActivateRequest = "activate\n";
const QByteArray ActivateAnswer = "ok\n";

QString CanonicalPath(const QString &Path)
{
    const QString canonical = QFileInfo(Path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(Path).absoluteFilePath() : canonical;
}

} // namespace

TRunOnce::TRunOnce(const QString &ExecutablePath)
    : FLock(std::make_unique<Platform::TInstanceLock>(CanonicalPath(ExecutablePath)))
{
    OnActivate = &TRunOnce::BringForward;
}

TRunOnce::~TRunOnce()
{
    if (FServer)
        FServer->close();
    FLock->Unlock();
}

bool TRunOnce::AlreadyRunning()
{
    // The first instance may hold the lock and not listen yet; ask for a
    // while, and take over if it ends meanwhile.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        const Platform::TInstanceLock::TLockResult result = FLock->TryLock();
        if (result == Platform::TInstanceLock::lrLocked) {
            Listen();
            return false;
        }
        if (result == Platform::TInstanceLock::lrUnavailable) {
            // Nobody can hold a lock that cannot be made: no other instance
            // is known, and ending here would leave the operator with nothing.
            qCWarning(lcInstance, "the single-instance lock %s cannot be created (%s); running unguarded",
                      qUtf8Printable(FLock->FilePath()), qUtf8Printable(FLock->Error()));
            return false;
        }
        if (AskRunningInstance(1000))
            return true;
        QThread::msleep(50);
    }
    // Somebody holds the lock and does not answer: running two would be worse.
    return true;
}

bool TRunOnce::AskRunningInstance(int TimeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(Platform::RuntimeFolder() + u'/' + FLock->Name() + QStringLiteral(".sock"));
    if (!socket.waitForConnected(TimeoutMs))
        return false;
    socket.write(ActivateRequest);
    if (!socket.waitForBytesWritten(TimeoutMs))
        return false;
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (!answer.endsWith('\n') && clock.elapsed() < TimeoutMs) {
        if (!socket.waitForReadyRead(TimeoutMs - int(clock.elapsed())))
            break;
        answer += socket.readAll();
    }
    return answer == ActivateAnswer;
}

void TRunOnce::Listen()
{
    const QString name = Platform::RuntimeFolder() + u'/' + FLock->Name() + QStringLiteral(".sock");
    // A socket file left by a killed instance: ours now, since we hold the lock.
    QLocalServer::removeServer(name);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer->listen(name)) {
        qCWarning(lcInstance, "later starts cannot reach this instance (%s): %s", qUtf8Printable(name),
                  qUtf8Printable(FServer->errorString()));
        return;
    }
    connect(FServer, &QLocalServer::newConnection, this, [this] { Accept(); });
}

void TRunOnce::Accept()
{
    while (QLocalSocket *socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->readAll().contains(ActivateRequest))
                return;
            socket->write(ActivateAnswer);
            socket->flush();
            if (OnActivate)
                OnActivate();
        });
    }
}

void TRunOnce::BringForward()
{
    QWidget *window = QApplication::activeModalWidget();
    if (!window)
        window = TWebWindowForm::MainWindow();
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}
