#include "DownTaskTexts.h"

#include <QDir>
#include <QTemporaryFile>

#include <climits>
#include <cmath>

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
