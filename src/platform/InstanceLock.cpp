#include "InstanceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform {

QString RuntimeFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir::cleanPath(runtime);
    return QDir::cleanPath(QDir::tempPath());
}

TInstanceLock::TInstanceLock(const QString &Key)
{
    const QByteArray hash = QCryptographicHash::hash(Key.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    FName = QStringLiteral("zantKova-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
    FFilePath = RuntimeFolder() + u'/' + FName + QStringLiteral(".lock");
}

TInstanceLock::~TInstanceLock()
{
    Unlock();
}

TInstanceLock::TLockResult TInstanceLock::TryLock()
{
    if (FFd >= 0)
        return lrLocked;
    FError.clear();
    const int fd = ::open(QFile::encodeName(FFilePath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A runtime folder that is read-only or gone: nobody can hold the
        // lock, so it says nothing about another instance.
        FError = QString::fromLocal8Bit(std::strerror(errno));
        return lrUnavailable;
    }
    // flock belongs to the open file: it goes with the process, however it ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return lrHeld;
        FError = QString::fromLocal8Bit(std::strerror(error));
        return lrUnavailable;
    }
    FFd = fd;
    return lrLocked;
}

void TInstanceLock::Unlock()
{
    if (FFd < 0)
        return;
    // The file stays: removing it would let a third process lock a fresh
    // file while a second one still waits on the old one.
    ::flock(FFd, LOCK_UN);
    ::close(FFd);
    FFd = -1;
}

} // namespace Platform
