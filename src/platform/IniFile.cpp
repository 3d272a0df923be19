/*
 * Parses a whole INI file in the constructor into one hash, so later reads never touch the disk
 * and do not see changes to the file. Storing and looking up both go through MakeKey, which is
 * what makes them agree on case.
 */
#include "IniFile.h"

#include <QFile>

TIniFile::TIniFile(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    FExists = true;
    QByteArray data = file.readAll();
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);

    QString section;
    for (const QByteArray &rawLine : data.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            // Text after the bracket is ignored and a missing bracket is tolerated: "[Main] x" and
            // "[Main" both give "Main".
            section = (close > 0 ? line.mid(1, close - 1) : line.mid(1)).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // Skips lines without '=' and lines with nothing before it. The first '=' splits, so
        // "a=b=c" gives key "a" and value "b=c".
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();
        // Either kind of quotes, as long as the same kind closes the value
        // ('佚名' reads as 佚名, 'x" stays as written).
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'')
            && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        const QString lookup = MakeKey(section, key);
        if (!FValues.contains(lookup))
            FValues.insert(lookup, value);
    }
}

QString TIniFile::MakeKey(const QString &Section, const QString &Key)
{
    // The null character keeps the parts apart: without it, section "ab" with key "c" would
    // collide with "a" and "bc".
    return Section.toLower() + QChar(0) + Key.toLower();
}

bool TIniFile::HasKey(const QString &Section, const QString &Key) const
{
    return FValues.contains(MakeKey(Section, Key));
}

QString TIniFile::ReadString(const QString &Section, const QString &Key, const QString &Default) const
{
    return FValues.value(MakeKey(Section, Key), Default);
}

int TIniFile::ReadInteger(const QString &Section, const QString &Key, int Default) const
{
    bool ok = false;
    // A missing key reads as an empty string, which fails to convert just as "12abc" or a number
    // too large for int does.
    const int value = ReadString(Section, Key, QString()).toInt(&ok, 10);
    return ok ? value : Default;
}
