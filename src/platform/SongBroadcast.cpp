#include "SongBroadcast.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>

namespace Platform {

QString SessionBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return QString();
    const QString socket = runtime + QStringLiteral("/bus");
    // The socket of a per-user bus (systemd's dbus.socket, dbus-broker).
    if (!QFileInfo::exists(socket) || QFileInfo(socket).isDir())
        return QString();
    return QStringLiteral("unix:path=") + socket;
}

bool BroadcastSongImported(int ImportResult, const QString &FileNumber, const QString &FilePath)
{
    try {
        const QString address = SessionBusAddress();
        if (address.isEmpty())
            return false;
        // One connection per bus address, shared by every worker: Qt's
        // connections may be used from any thread.
        const QString name = QStringLiteral("zant-song-broadcast:") + address;
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            // Forget the failed connection so that a bus that comes up later is used.
            QDBusConnection::disconnectFromBus(name);
            return false;
        }
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(SongBroadcastPath),
                                                         QString::fromLatin1(SongBroadcastInterface),
                                                         QString::fromLatin1(SongBroadcastName));
        signal << qint32(ImportResult) << FileNumber << FilePath;
        return bus.send(signal);
    } catch (...) {
        return false;
    }
}

} // namespace Platform
