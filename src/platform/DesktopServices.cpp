#include "DesktopServices.h"

#include "SongBroadcast.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <mutex>

namespace Platform {

namespace {

std::mutex GServicesLock;
std::shared_ptr<TDesktopServices> GServices;

// Asks the desktop's file manager (org.freedesktop.FileManager1) to show
// Urls; Method is "ShowItems" (items selected) or "ShowFolders". False
// without a session bus or when no file manager answers.
bool FileManagerCall(const char *Method, const QString &Url)
{
    try {
        const QString address = SessionBusAddress();
        if (address.isEmpty())
            return false;
        const QString name = QStringLiteral("zant-desktop:") + address;
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(name);
            return false;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QString::fromLatin1(Method));
        call << QStringList{Url} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    } catch (...) {
        return false;
    }
}

// Hands a URL to xdg-open, started directly (no shell), so nothing in the
// path can become part of a command; a file URL cannot pass for an option.
bool XdgOpen(const QString &Url)
{
    try {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {Url});
    } catch (...) {
        return false;
    }
}

QString FileUrl(const QString &Path)
{
    return QUrl::fromLocalFile(QFileInfo(Path).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

} // namespace

TDesktopServices::~TDesktopServices() = default;

int TDesktopServices::ConfirmDlg(const QString &, const QString &, const QString &)
{
    // Nobody to ask: the question counts as closed unanswered.
    return drCancel;
}

int TDesktopServices::ConfirmCheckedDlg(const QString &Msg, const QString &CheckText, const QString &,
                                        const QString &Title)
{
    return ConfirmDlg(Msg, CheckText, Title);
}

QStringList TDesktopServices::OpenFilesDlg(const TOpenFilesOptions &)
{
    return {};
}

bool TDesktopServices::OpenFile(const QString &Path)
{
    if (Path.isEmpty())
        return false;
    return XdgOpen(FileUrl(Path));
}

bool TDesktopServices::ShowInFolder(const QString &Path)
{
    if (Path.isEmpty())
        return false;
    const QString url = FileUrl(Path);
    if (FileManagerCall("ShowItems", url))
        return true;
    // Without a file manager service: at least the folder.
    return XdgOpen(FileUrl(QFileInfo(Path).absolutePath()));
}

bool TDesktopServices::OpenFolder(const QString &Dir)
{
    if (Dir.isEmpty())
        return false;
    const QString url = FileUrl(Dir);
    return FileManagerCall("ShowFolders", url) || XdgOpen(url);
}

bool TDesktopServices::OpenUrl(const QString &Url)
{
    if (Url.isEmpty())
        return false;
    return XdgOpen(Url);
}

QString TDesktopServices::SelectDirectory(const QString &, const QString &, bool)
{
    return {};
}

std::shared_ptr<TDesktopServices> DesktopServices()
{
    std::lock_guard lock(GServicesLock);
    if (!GServices)
        GServices = std::make_shared<TDesktopServices>();
    return GServices;
}

void SetDesktopServices(std::shared_ptr<TDesktopServices> Services)
{
    std::lock_guard lock(GServicesLock);
    GServices = std::move(Services);
}

} // namespace Platform
