/*
 * Makes hard links and tells whether two paths lead to one file, reducing the system's answers to
 * a few results.
 */
#include "FileLinks.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

TLinkResult LinkFile(const QString &Existing, const QString &NewName)
{
    const QByteArray from = QFile::encodeName(Existing);
    const QByteArray to = QFile::encodeName(NewName);
    // link() never replaces an existing name, so no separate check is needed beforehand.
    if (::link(from.constData(), to.constData()) == 0)
        return TLinkResult::Linked;
    switch (errno) {
    case EEXIST:
        return TLinkResult::Taken;
    case EPERM:    // vfat and exfat answer this for link()
    case ENOTSUP:
    case EXDEV:
    case EMLINK:
        return TLinkResult::Unsupported;
    default:
        return TLinkResult::Failed;
    }
}

bool IsSameFile(const QString &A, const QString &B)
{
    struct stat a {};
    struct stat b {};
    if (::stat(QFile::encodeName(A).constData(), &a) != 0 || ::stat(QFile::encodeName(B).constData(), &b) != 0)
        return false;
    // Inode numbers are unique only within one device, so both must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace Platform
