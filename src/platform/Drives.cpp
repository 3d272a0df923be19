/*
 * Reads the kernel's mount table and answers questions about it: which mounts can hold data, which
 * one holds a path, how much room is left and whether a folder can be written to. Mounts parses
 * the table afresh on each call, and FixedDataMounts and MountPointOf work on its list. The
 * questions about a path first climb to the nearest existing ancestor with NearestExisting, so
 * they also work for folders not yet made.
 */
#include "Drives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

#include <sys/statvfs.h>
#include <unistd.h>

namespace Platform {

namespace {

// /proc/self/mounts escapes blanks and a few other characters as octal.
QString Unescape(const QByteArray &Field)
{
    // "My\040Disk" becomes "My Disk": 040 octal is 32, the blank. A backslash without three octal
    // digits after it is kept as it stands. Bytes are decoded to text only at the end, so
    // multi-byte characters stay whole.
    QByteArray out;
    out.reserve(Field.size());
    for (qsizetype i = 0; i < Field.size(); ++i) {
        if (Field[i] == '\\' && i + 3 < Field.size()) {
            bool ok = false;
            const int code = Field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(Field[i]);
    }
    return QString::fromLocal8Bit(out);
}

bool IsSystemMountPoint(const QString &MountPoint)
{
    // These match exactly, while the trees below match by prefix: /opt/data is not a system mount,
    // /var/data is. The trailing slash in a tree keeps /variant from matching /var/.
    static const QSet<QString> system = {
        QStringLiteral("/"), QStringLiteral("/boot"), QStringLiteral("/boot/efi"),
        QStringLiteral("/efi"), QStringLiteral("/usr"), QStringLiteral("/var"),
        QStringLiteral("/etc"), QStringLiteral("/opt"), QStringLiteral("/tmp"),
        QStringLiteral("/srv"), QStringLiteral("/snap")};
    if (system.contains(MountPoint))
        return true;
    static const QStringList systemTrees = {QStringLiteral("/proc/"), QStringLiteral("/sys/"),
                                            QStringLiteral("/dev/"), QStringLiteral("/run/"),
                                            QStringLiteral("/usr/"), QStringLiteral("/var/"),
                                            QStringLiteral("/boot/"), QStringLiteral("/etc/")};
    for (const QString &tree : systemTrees)
        if (MountPoint.startsWith(tree))
            return true;
    return false;
}

bool IsLocalDiskFs(const QString &FsType)
{
    // Network and memory filesystems such as nfs, cifs and tmpfs are not listed and so do not
    // count as local disks.
    static const QSet<QString> local = {
        QStringLiteral("ext2"), QStringLiteral("ext3"), QStringLiteral("ext4"),
        QStringLiteral("xfs"), QStringLiteral("btrfs"), QStringLiteral("f2fs"),
        QStringLiteral("jfs"), QStringLiteral("reiserfs"), QStringLiteral("zfs"),
        QStringLiteral("vfat"), QStringLiteral("exfat"), QStringLiteral("ntfs"),
        QStringLiteral("ntfs3"), QStringLiteral("fuseblk"), QStringLiteral("hfsplus")};
    return local.contains(FsType);
}

} // namespace

QList<TMountInfo> Mounts()
{
    QList<TMountInfo> result;
    QFile file(QStringLiteral("/proc/self/mounts"));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    // /proc files report size 0: read line by line until the end.
    while (true) {
        // A line keeps its newline, so an empty result means the end and not a blank line.
        const QByteArray line = file.readLine();
        if (line.isEmpty())
            break;
        // Splitting comes before unescaping: a blank inside a name is still \040 here and cannot
        // break the field in two.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4)
            continue;
        TMountInfo mount;
        mount.Device = Unescape(fields[0]);
        mount.MountPoint = Unescape(fields[1]);
        mount.FsType = QString::fromLatin1(fields[2]);
        // Comparing whole options keeps "errors=remount-ro" from counting as read-only.
        mount.ReadOnly = fields[3].split(',').contains("ro");
        result.append(mount);
    }
    return result;
}

bool IsFixedDataMount(const TMountInfo &Mount)
{
    // The access() call comes last, so the filesystem is asked only about mounts that pass the
    // cheaper tests.
    return !Mount.ReadOnly && Mount.Device.startsWith(QStringLiteral("/dev/"))
        && IsLocalDiskFs(Mount.FsType) && !IsSystemMountPoint(Mount.MountPoint)
        && ::access(QFile::encodeName(Mount.MountPoint).constData(), W_OK) == 0;
}

QList<TMountInfo> FixedDataMounts()
{
    QList<TMountInfo> result;
    QSet<QString> seen;
    // The earlier mount is dropped even when the later one does not qualify: a tmpfs mounted over
    // an ext4 on /data leaves no entry for /data.
    for (const TMountInfo &mount : Mounts()) {
        // A later mount on the same point hides the earlier one.
        if (seen.contains(mount.MountPoint))
            result.removeIf([&](const TMountInfo &m) { return m.MountPoint == mount.MountPoint; });
        seen.insert(mount.MountPoint);
        if (IsFixedDataMount(mount))
            result.append(mount);
    }
    return result;
}

namespace {

QString NearestExisting(const QString &Path)
{
    // With only /data present, "/data/songs/new" climbs to "/data". The climb ends at the root,
    // which is its own parent. The result may be a file, so callers needing a folder must check.
    QString current = QDir::cleanPath(QFileInfo(Path).absoluteFilePath());
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return current;
}

bool StatFs(const QString &Path, struct statvfs &Info)
{
    const QString existing = NearestExisting(Path);
    return !existing.isEmpty() && ::statvfs(QFile::encodeName(existing).constData(), &Info) == 0;
}

} // namespace

qint64 FreeBytesForUser(const QString &Path)
{
    struct statvfs info{};
    if (!StatFs(Path, info))
        return -1;
    // f_bavail leaves out blocks reserved for root, and counts in units of f_frsize: 250000 blocks
    // of 4096 bytes are 1024000000 bytes. Both factors are widened first so the product is
    // computed in 64 bits.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

qint64 FreeBytesOfFilesystem(const QString &Path)
{
    struct statvfs info{};
    if (!StatFs(Path, info))
        return -1;
    // f_bfree includes the blocks reserved for root, so this can exceed what the user may write.
    return qint64(info.f_bfree) * qint64(info.f_frsize);
}

QString MountPointOf(const QString &Path)
{
    const QString existing = NearestExisting(Path);
    if (existing.isEmpty())
        return {};
    // Links are resolved first, so a folder linked from another disk is matched to the mount it
    // really lies on.
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    QString best;
    for (const TMountInfo &mount : Mounts()) {
        const QString &point = mount.MountPoint;
        // The added slash keeps /data2 from matching a mount at /data. Among the matches the
        // longest wins, so /data/music belongs to /data rather than to /.
        const bool holds = canonical == point || point == QStringLiteral("/")
            || canonical.startsWith(point + u'/');
        // The last listed of equally long matches is the one on top.
        if (holds && point.size() >= best.size())
            best = point;
    }
    return best;
}

int FindRoomiest(const QList<qint64> &FreeBytes)
{
    int chosen = -1;
    qint64 largest = 0;
    for (int i = 0; i < FreeBytes.size(); ++i) {
        // For {5, -1, 9, 9} the choice moves from index 0 to 2 and then to 3, since an equal value
        // later in the list wins.
        if (FreeBytes[i] > 0 && FreeBytes[i] >= largest) {
            largest = FreeBytes[i];
            chosen = i;
        }
    }
    return chosen;
}

TFolderCheck CheckWritableFolder(const QString &Path)
{
    TFolderCheck check;
    if (Path.trimmed().isEmpty()) {
        check.Problem = QStringLiteral("没有选择文件夹。");
        return check;
    }
    const QFileInfo info(Path);
    if (info.exists() && !info.isDir()) {
        check.Problem = QStringLiteral("这是一个文件，不是文件夹，请选择其他文件夹。");
        return check;
    }
    const QString existing = NearestExisting(Path);
    // An ancestor can be a plain file, as for "/data/a.mp3/new", and no folder can be made beneath
    // that.
    if (existing.isEmpty() || !QFileInfo(existing).isDir()) {
        check.Problem = QStringLiteral("无法创建此文件夹，请选择其他文件夹。");
        return check;
    }
    // Filled in before the write test, so a folder that fails the test still reports its free
    // space.
    check.FreeBytes = FreeBytesForUser(existing);
    // Permission bits do not tell a read-only mount or a root-owned share
    // apart: a real file is tried.
    QTemporaryFile probe(existing + QStringLiteral("/.zant-write-XXXXXX"));
    // The probe file is removed when it goes out of scope. On failure the text depends on whether
    // the folder itself exists or an ancestor, named in the message, refused the file.
    if (!probe.open()) {
        check.Problem = existing == QDir::cleanPath(info.absoluteFilePath())
                            ? QStringLiteral("此文件夹不能写入（只读或没有权限），请选择其他文件夹。")
                            : QStringLiteral("无法在 %1 中创建下载文件夹（只读或没有权限），请选择其他文件夹。")
                                  .arg(QDir::toNativeSeparators(existing));
        return check;
    }
    check.Usable = true;
    return check;
}

} // namespace Platform
