#pragma once
// Reading an INI file the way the venue's Windows tools read theirs: sections and
// keys compared without regard to case, the first occurrence wins, ';' starts a
// comment only at the beginning of a line (a value may hold ';'), values trimmed,
// one pair of surrounding quotes (double or single, the same kind at both
// ends) removed. A missing or unreadable file
// reads as empty.
#include <QHash>
#include <QString>

class TIniFile
{
public:
    explicit TIniFile(const QString &FileName);

    bool Exists() const { return FExists; }
    QString ReadString(const QString &Section, const QString &Key, const QString &Default) const;
    // The value as a decimal integer; Default when missing or not an integer.
    int ReadInteger(const QString &Section, const QString &Key, int Default) const;
    bool HasKey(const QString &Section, const QString &Key) const;

private:
    static QString MakeKey(const QString &Section, const QString &Key);
    bool FExists = false;
    QHash<QString, QString> FValues;
};
