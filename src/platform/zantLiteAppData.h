#pragma once
// The program's user settings: key/value texts in one SQLite file in the user's
// data folder ("<user data root>/<program>/<program>.dat").
//
// Several stores may work on the same file at once (the FTP workers' shared
// store and the main data module's own); each store serialises its own
// operations, and SQLite's file lock, waited for up to BusyTimeoutMs, orders the
// stores among themselves. Nothing here throws: failed reads give "" (or 0, or 3
// for the thread limit), failed writes give false.
#include <QMutex>
#include <QString>
#include <memory>

namespace SQLite { class Database; }

class TZantAppData
{
public:
    // How long a statement waits for another connection's lock on the file.
    // Statements here take microseconds; 5 s covers a slow disk without making
    // a stuck file hang the program for long.
    static constexpr int BusyTimeoutMs = 5000;

    // FileName: the base name of the file; empty means the executable's name.
    explicit TZantAppData(const QString &FileName = QString());
    ~TZantAppData();
    TZantAppData(const TZantAppData &) = delete;
    TZantAppData &operator=(const TZantAppData &) = delete;

    QString FilePath() const { return FFilePath; }

    bool SetSetting(const QString &KeyName, const QString &KeyValue);
    QString GetSetting(const QString &KeyName);
    int GetSettingAsInteger(const QString &KeyName);

    bool SetDownloadPath(const QString &Value) { return SetSetting(QStringLiteral("DownloadPath"), Value); }
    QString GetDownloadPath() { return GetSetting(QStringLiteral("DownloadPath")); }
    bool SetImportPath(const QString &Value) { return SetSetting(QStringLiteral("ImportPath"), Value); }
    QString GetImportPath() { return GetSetting(QStringLiteral("ImportPath")); }
    bool SetDownThreadMax(int Value) { return SetSetting(QStringLiteral("DownThreadMax"), QString::number(Value)); }
    int GetDownThreadMax();

    // The folder the settings file of FileName lives in (created when missing).
    static QString SettingsFolder();

private:
    SQLite::Database *Connection();
    void CreateDefaults();
    bool HasSettingsTable();

    QMutex FLock;
    QString FFilePath;
    std::unique_ptr<SQLite::Database> FConnection;
};
