/*
 * Runs a private dbus-daemon and offers the desktop notification service on it, so that
 * notifications from the code under test end up in a list. Start launches the daemon, waits for
 * its address, exports it to the environment and registers this object; Click needs that to have
 * succeeded. Notify fills Shown, and Click sends the signal a desktop would send for one of the
 * ids Notify returned.
 */
#include "RecordingNotifications.h"

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>

namespace {

const QString RecorderConnection = QStringLiteral("zant-test-notification-service");

QString ReadText(const QString &Name)
{
    QFile file(Name);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TRecordingNotifications::~TRecordingNotifications()
{
    // Qt keeps a connection under its name until it is disconnected, so a later recorder using the
    // same names would otherwise be handed one to a bus that is gone.
    for (const QString &name : FBystanders)
        QDBusConnection::disconnectFromBus(name);
    QDBusConnection::disconnectFromBus(RecorderConnection);
    FDaemon.Kill();
    FDaemon.WaitForFinished(2000);
    // FAddress is filled only where Start also sets the variable, so a failed start leaves the
    // environment alone.
    if (!FAddress.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool TRecordingNotifications::Start(const QString &Folder)
{
    QDir().mkpath(Folder);
    const QString out = Folder + QStringLiteral("/daemon.out");
    if (!FDaemon.Start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                        QStringLiteral("--address=unix:tmpdir=") + Folder},
                       out))
        return false;
    // The first line it prints is the bus address.
    if (!WaitUntil([&] { return ReadText(out).contains(u'\n'); }, 5000))
        return false;
    FAddress = ReadText(out).section(u'\n', 0, 0).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress.toUtf8());
    QDBusConnection service = QDBusConnection::connectToBus(FAddress, RecorderConnection);
    // The object goes first, so a client that sees the service name already finds Notify behind
    // it.
    return service.isConnected() &&
           service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportAllSlots) &&
           service.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void TRecordingNotifications::Click(uint Id, const QString &Sender)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    signal << Id << QStringLiteral("default");
    if (Sender.isEmpty()) {
        QDBusConnection(RecorderConnection).send(signal);
        return;
    }
    if (!FBystanders.contains(Sender))
        FBystanders << Sender;
    QDBusConnection::connectToBus(FAddress, Sender).send(signal);
}

uint TRecordingNotifications::Notify(const QString &App, uint Replaces, const QString &Icon, const QString &Summary,
                                     const QString &Body, const QStringList &Actions, const QVariantMap &Hints,
                                     int Timeout)
{
    Q_UNUSED(Replaces);
    Q_UNUSED(Icon);
    Q_UNUSED(Hints);
    Q_UNUSED(Timeout);
    Shown.push_back({App, Summary, Body, Actions});
    // The id is the entry's position plus one: the first call returns 1 for Shown[0]. Replaces is
    // ignored, so a replacement adds an entry too.
    return uint(Shown.size());
}

QStringList TRecordingNotifications::GetCapabilities()
{
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
}
