#include "zantLiteAppData.h"

#include "Paths.h"
#include "SecretProtect.h"

#include <QDir>
#include <QFile>

#include <SQLiteCpp/SQLiteCpp.h>

namespace {

const QString ProxyPasswordKey = QStringLiteral("Proxy_Password");

std::string Utf8(const QString &Text)
{
    return Text.toStdString();
}

bool ParseInteger(const QString &Text, int &Value)
{
    bool ok = false;
    Value = Text.toInt(&ok, 10);
    return ok;
}

} // namespace

QString TZantAppData::SettingsFolder()
{
    const QString folder = Platform::UserDataFolder();
    QDir().mkpath(folder);
    return folder;
}

TZantAppData::TZantAppData(const QString &FileName)
{
    const QString folder = SettingsFolder();
    const QString base = FileName.isEmpty() ? Platform::ExecutableBaseName() : FileName;
    FFilePath = folder + u'/' + base + QStringLiteral(".dat");

    QMutexLocker lock(&FLock);
    const bool existed = QFile::exists(FFilePath);
    // A file that exists without the table (an empty file left by a crash, say)
    // would otherwise keep the program from storing any setting for good.
    if (!existed || (Connection() && !HasSettingsTable()))
        CreateDefaults();
}

TZantAppData::~TZantAppData() = default;

SQLite::Database *TZantAppData::Connection()
{
    if (FConnection)
        return FConnection.get();
    try {
        FConnection = std::make_unique<SQLite::Database>(
            Utf8(FFilePath), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BusyTimeoutMs);
    } catch (const std::exception &) {
        FConnection.reset();
    }
    return FConnection.get();
}

bool TZantAppData::HasSettingsTable()
{
    try {
        SQLite::Statement query(*FConnection,
                                "select count(*) from sqlite_master where type='table' and name='settings'");
        return query.executeStep() && query.getColumn(0).getInt() > 0;
    } catch (const std::exception &) {
        // Unreadable: leave the file alone rather than write into it.
        return true;
    }
}

void TZantAppData::CreateDefaults()
{
    SQLite::Database *db = Connection();
    if (!db)
        return;
    try {
        db->exec("create table settings (KeyName varchar(20) PRIMARY KEY,KeyValue varchar(100))");
    } catch (const std::exception &) {
    }
    static const char *const defaults[][2] = {
        {"DownThreadMax", "3"},        {"DiskFreeWarning", "100"},
        {"FtpTimeOut_Connect", "3000"}, {"FtpTimeOut_Read", "30000"},
        {"FtpTimeOut_Transfer", "10000"}, {"NAMINGFormula", "n?_a?_l?"},
    };
    for (const auto &row : defaults) {
        try {
            SQLite::Statement insert(*db, "insert into settings (KeyName,KeyValue) values (:KeyName,:KeyValue);");
            insert.bind(":KeyName", row[0]);
            insert.bind(":KeyValue", row[1]);
            insert.exec();
        } catch (const std::exception &) {
        }
    }
}

bool TZantAppData::SetSetting(const QString &KeyName, const QString &KeyValue)
{
    QString stored = KeyValue;
    if (KeyName == ProxyPasswordKey) {
        // The password is never written in the clear: no key, no write.
        const std::optional<QString> protectedValue = Platform::ProtectSecret(KeyValue);
        if (!protectedValue)
            return false;
        stored = *protectedValue;
    }
    QMutexLocker lock(&FLock);
    SQLite::Database *db = Connection();
    if (!db)
        return false;
    try {
        SQLite::Statement replace(*db, "replace into settings (KeyName,KeyValue) values (:KeyName,:KeyValue)");
        replace.bind(":KeyName", Utf8(KeyName));
        replace.bind(":KeyValue", Utf8(stored));
        return replace.exec() > 0;
    } catch (const std::exception &) {
        return false;
    }
}

QString TZantAppData::GetSetting(const QString &KeyName)
{
    QString value;
    {
        QMutexLocker lock(&FLock);
        SQLite::Database *db = Connection();
        if (!db)
            return {};
        try {
            SQLite::Statement select(*db, "select KeyValue from settings where KeyName=:KeyName");
            select.bind(":KeyName", Utf8(KeyName));
            if (!select.executeStep())
                return {};
            value = QString::fromStdString(select.getColumn(0).getString());
        } catch (const std::exception &) {
            return {};
        }
    }
    if (KeyName == ProxyPasswordKey) {
        // A value that does not unprotect (written in the clear by hand) is
        // returned as it is.
        if (const std::optional<QString> secret = Platform::UnprotectSecret(value))
            return *secret;
    }
    return value;
}

int TZantAppData::GetSettingAsInteger(const QString &KeyName)
{
    int value = 0;
    return ParseInteger(GetSetting(KeyName), value) ? value : 0;
}

int TZantAppData::GetDownThreadMax()
{
    int value = 0;
    return ParseInteger(GetSetting(QStringLiteral("DownThreadMax")), value) ? value : 3;
}
