/*
 * Looks a server up in a text file and compares key hashes; the first line with its name decides.
 * An unknown server is appended and the whole file rewritten. The lock spans reading and writing,
 * so two threads adding servers cannot lose each other's line.
 */
#include "TlsPins.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSaveFile>

#include <mutex>

namespace Platform {

namespace {
std::mutex GPinsLock;
}

TPinResult CheckTlsPin(const QString &File, const QString &Server, const QByteArray &KeyHash)
{
    // A name with a blank or a line break would make another entry.
    if (Server.isEmpty() || Server.contains(u' ') || Server.contains(u'\n') || Server.contains(u'\r')
        || KeyHash.isEmpty())
        return TPinResult::Failed;
    const QByteArray key = Server.toUtf8();
    const QByteArray hash = KeyHash.toBase64();
    std::lock_guard lock(GPinsLock);
    QByteArray content;
    {
        QFile file(File);
        // A missing file counts as empty, but an unreadable one must fail: going on would replace
        // the remembered keys with a single new line.
        if (file.exists() && !file.open(QIODevice::ReadOnly))
            return TPinResult::Failed;
        if (file.isOpen())
            content = file.readAll();
    }
    for (const QByteArray &line : content.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() == 2 && fields[0] == key)
            return fields[1] == hash ? TPinResult::Matches : TPinResult::Changed;
    }
    if (!content.isEmpty() && !content.endsWith('\n'))
        content += '\n';
    content += key + ' ' + hash + '\n';
    QDir().mkpath(QFileInfo(File).absolutePath());
    // QSaveFile replaces the old file only on commit, so a failed write leaves it intact.
    QSaveFile out(File);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
        return TPinResult::Failed;
    return TPinResult::Pinned;
}

} // namespace Platform
