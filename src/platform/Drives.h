#pragma once
// Mounted filesystems and their free space: this platform's "drives".
//
// A "fixed drive" of the venue's Windows machines is here a local, writable,
// non-system mounted filesystem: a block-device filesystem that is not mounted
// read-only, is not one of the system's own mounts (/, /boot, /usr, ...) and whose
// mount point the user may write to.
#include <QList>
#include <QString>

namespace Platform {

struct TMountInfo
{
    QString Device;
    QString MountPoint;
    QString FsType;
    bool ReadOnly = false;
};

// Every mount of this process's mount namespace, in the order the system lists them.
QList<TMountInfo> Mounts();
// The mounts that count as fixed drives (see above).
QList<TMountInfo> FixedDataMounts();
bool IsFixedDataMount(const TMountInfo &Mount);

// Bytes the current user may still write on the filesystem holding Path; -1 on failure.
qint64 FreeBytesForUser(const QString &Path);
// Free bytes of the filesystem holding Path, whatever the user's share; -1 on failure.
qint64 FreeBytesOfFilesystem(const QString &Path);
// The mount point of the filesystem holding Path (the nearest existing folder is
// used when Path does not exist yet); "" when unknown.
QString MountPointOf(const QString &Path);

// What a folder chosen to hold downloads is worth. Usable: it exists or can
// be made (its nearest existing folder is one), and a file can be written in
// it (tried, not guessed from permission bits; nothing is left behind and the
// folder itself is not made). Problem: otherwise, why, in the operator's
// words. FreeBytes: what the user may still write there, -1 unknown.
struct TFolderCheck
{
    bool Usable = false;
    QString Problem;
    qint64 FreeBytes = -1;
};
TFolderCheck CheckWritableFolder(const QString &Path);

// Given the free bytes of each candidate in order, the index of the roomiest one:
// the last whose free bytes are at least as large as every value before it; a
// candidate reporting -1 (or 0) is never chosen; -1 when none qualifies.
int FindRoomiest(const QList<qint64> &FreeBytes);

} // namespace Platform
