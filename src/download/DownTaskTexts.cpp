#include "DownTaskTexts.h"

#include "FileLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QTemporaryFile>

#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

// "Round": half to even, as the default floating-point rounding mode does.
double RoundHalfEven(double Value)
{
    return std::nearbyint(Value);
}

} // namespace

QString SizeToText(double Bytes)
{
    constexpr double K = 1024.0;
    QString text;
    if (Bytes < K)
        text = QString::asprintf("%8.2f ", Bytes) + QStringLiteral("字节");
    else if (Bytes < K * K)
        text = QString::asprintf("%8.2f KB", Bytes / K);
    else if (Bytes < K * K * K)
        text = QString::asprintf("%8.2f MB", Bytes / (K * K));
    else if (Bytes < K * K * K * K)
        text = QString::asprintf("%8.2f GB", Bytes / (K * K * K));
    else
        text = QString::asprintf("%8.2f TB", Bytes / (K * K * K * K));
    return text.trimmed();
}

QString SecondsToText(double Seconds)
{
    if (Seconds < 0 || !std::isfinite(Seconds))
        return QStringLiteral("-:-:-");
    const long long s = (long long)RoundHalfEven(Seconds);
    return QString::asprintf("%.2lld:%.2lld:%.2lld", s / 3600, (s % 3600) / 60, s % 60);
}

int CalcShouldSleep(qint64 WorkSize, double ActualSpeed, double Limit)
{
    if (Limit <= 0 || ActualSpeed <= 0 || ActualSpeed < Limit)
        return 0;
    const double ahead = double(WorkSize) / Limit - double(WorkSize) / ActualSpeed;
    const double ms = RoundHalfEven(ahead) * 1000.0;
    if (ms <= 0)
        return 0;
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

QString FtpFileDir(const QString &Path)
{
    QString path = Path;
    path.replace(u'\\', u'/');
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString FtpFileName(const QString &Path)
{
    QString path = Path;
    path.replace(u'\\', u'/');
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString CleanFileName(const QString &Text)
{
    static const struct { char16_t From, To; } map[] = {
        {u'/', u'&'}, {u'\\', u' '}, {u':', u'.'}, {u'*', u'\u00D7'}, {u'?', u' '},
        {u'"', u' '}, {u'<', u'('},  {u'>', u')'}, {u'|', u'&'},
    };
    QString result = Text;
    for (const auto &entry : map)
        result.replace(QChar(entry.From), QChar(entry.To));
    return result;
}

bool IsFolderWritable(const QString &Folder)
{
    if (Folder.isEmpty() || !QDir(Folder).exists())
        return false;
#ifdef O_TMPFILE
    // A file without a name: nothing is left in the folder even when the
    // program is killed during the check.
    const int fd = ::open(QFile::encodeName(Folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // The filesystem cannot make such files (vfat, some network shares): the
    // named probe below answers instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
#endif
    QTemporaryFile probe(QDir(Folder).filePath(QStringLiteral("zantwr-XXXXXX.tmp")));
    if (!probe.open())
        return false;
    const QString name = probe.fileName();
    probe.close();
    return probe.remove() || !QFile::exists(name);
}

QString ExtractFileExt(const QString &FileName)
{
    const qsizetype dot = FileName.lastIndexOf(u'.');
    if (dot < 0 || dot < FileName.lastIndexOf(u'/'))
        return QString();
    return FileName.mid(dot);
}

int FileNameMaxBytes(const QString &Folder)
{
    // Asked for each task file name, so several times for every task a list
    // loads: the limit belongs to the filesystem, and one look per existing
    // folder is enough. A folder that does not exist yet is asked again (it
    // may be made on another filesystem). Any thread may ask.
    static QMutex lock;
    static QHash<QString, int> known;
    {
        QMutexLocker locker(&lock);
        const auto found = known.constFind(Folder);
        if (found != known.cend())
            return *found;
    }
    QString folder = Folder;
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    const long limit = folder.isEmpty() ? -1 : ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    const int bytes = limit > 0 && limit < 65536 ? int(limit) : 255;
    if (!folder.isEmpty() && folder == Folder) {
        QMutexLocker locker(&lock);
        if (known.size() >= 256)
            known.clear();
        known.insert(Folder, bytes);
    }
    return bytes;
}

QString FitFileName(const QString &Base, const QString &Suffix, int MaxBytes)
{
    const qsizetype room = MaxBytes - QFile::encodeName(Suffix).size();
    if (room <= 0)
        return QString();
    QString base = Base;
    qsizetype bytes = QFile::encodeName(base).size();
    while (bytes > room && !base.isEmpty()) {
        // One character at a time, both halves of a surrogate pair together.
        const qsizetype cut = base.size() >= 2 && base.back().isLowSurrogate()
                && base.at(base.size() - 2).isHighSurrogate() ? 2 : 1;
        bytes -= QFile::encodeName(base.right(cut)).size();
        base.chop(cut);
    }
    return base;
}

QString GiveFreeName(const QString &Source, const QString &Folder, const QString &Base, const QString &Ext)
{
    if (!QFileInfo::exists(Source))
        return QString();
    const int maxBytes = FileNameMaxBytes(Folder);
    // Bounded: a folder cannot hold this many copies of one name; a loop that
    // got here is failing for another reason.
    for (int n = 0; n < 100000; ++n) {
        // A name too long for the filesystem loses characters at the end of
        // its base, never its "(n)" or its extension.
        const QString suffix = n == 0 ? Ext : QStringLiteral("(%1)%2").arg(n).arg(Ext);
        const QString base = FitFileName(Base, suffix, maxBytes);
        if (base.isEmpty() && !Base.isEmpty())
            return QString();
        const QString candidate = Folder + base + suffix;
        if (Platform::IsSameFile(candidate, Source))
            return candidate;
        switch (Platform::LinkFile(Source, candidate)) {
        case Platform::TLinkResult::Linked:
            return candidate;
        case Platform::TLinkResult::Taken:
            continue;
        case Platform::TLinkResult::Unsupported:
            if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink())
                continue;
            // rename() never replaces an existing file.
            if (QFile::rename(Source, candidate))
                return candidate;
            if (QFileInfo::exists(candidate))
                continue;  // taken meanwhile
            return QString();
        case Platform::TLinkResult::Failed:
            return QString();
        }
    }
    return QString();
}

void RemoveSpareName(const QString &Spare, const QString &Kept)
{
    if (!Spare.isEmpty() && Spare != Kept && Platform::IsSameFile(Spare, Kept))
        QFile::remove(Spare);
}

QString TrimBlanks(const QString &Text)
{
    qsizetype first = 0;
    qsizetype last = Text.size();
    while (first < last && Text.at(first).unicode() <= u' ')
        ++first;
    while (last > first && Text.at(last - 1).unicode() <= u' ')
        --last;
    return Text.mid(first, last - first);
}
