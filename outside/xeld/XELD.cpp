// XELD: a sample song-import plug-in. The program calls ImportSong for every
// finished song; the plug-in opens an ODBC connection to the venue's song
// database, hands the song to vodbridge's _2DB and answers its result.
//
// Where the database is: XELD.ini beside this file, [Database] ConnectionString.
// Empty or missing, it is the SQLite file vod.db in the program folder (the folder
// above Plugin/), and its tables are created when missing. vodbridge is loaded
// from the program folder (libvodbridge.so) on the first import.
#include <zant/SongImport.h>

#include <sql.h>
#include <sqlext.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>

#define XELD_EXPORT __attribute__((visibility("default")))

extern "C" XELD_EXPORT int32_t ImportSong(TZantSongInfo_V1 SongInfo);
static_assert(std::is_same_v<decltype(&ImportSong), TImportSongProc>, "ImportSong must match the plug-in contract");

namespace {

namespace fs = std::filesystem;

const char *const DefaultDatabaseFile = "vod.db";
const char *const BridgeFile = "libvodbridge.so";

// The default database's tables: the columns vodbridge writes, ids given by
// the database.
const char *const DefaultSchema[] = {
    "CREATE TABLE IF NOT EXISTS SongTypes (TypeID INTEGER PRIMARY KEY AUTOINCREMENT, TypeName TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS Languages (LanguageID INTEGER PRIMARY KEY AUTOINCREMENT,"
    " LanguageName TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS songs (SongNumber TEXT, SongName TEXT, FilePath TEXT, SingerName TEXT,"
    " PYCode TEXT, CharsCount INTEGER, StrokesNumber INTEGER, LanguageID INTEGER, TypeID INTEGER,"
    " Special TEXT, Track INTEGER, Sound INTEGER, IsNew BOOLEAN, DemandTimes INTEGER, MediaType TEXT,"
    " FileSize INTEGER, PublishDate TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS songs_FilePath ON songs (FilePath)",
    "CREATE INDEX IF NOT EXISTS songs_SongNumber ON songs (SongNumber)",
};

// The program may call from several download workers at once; one import at a
// time keeps two songs from taking the same new song number.
std::mutex ImportLock;

// vodbridge, loaded once and kept until the plug-in is unloaded.
struct TBridge
{
    void *Handle = nullptr;
    T2DBProc Write = nullptr;
    ~TBridge()
    {
        if (Handle)
            dlclose(Handle);
    }
} Bridge;

std::string Trim(const std::string &Text)
{
    const size_t first = Text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return Text.substr(first, Text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(),
                   [](unsigned char C) { return char(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C); });
    return Text;
}

// [Database] ConnectionString of the ini; empty when missing. Comments are
// whole lines starting with ';' or '#' (a connection string holds ';').
std::string ReadConnectionString(const fs::path &IniFile)
{
    std::ifstream in(IniFile);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = Lower(Trim(line.substr(1, line.find(']') - 1)));
            continue;
        }
        const size_t equals = line.find('=');
        if (section == "database" && equals != std::string::npos
            && Lower(Trim(line.substr(0, equals))) == "connectionstring")
            return Trim(line.substr(equals + 1));
    }
    return {};
}

// The folder this plug-in was loaded from, as it was loaded (links not resolved).
fs::path PluginFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&ImportSong), &info) || !info.dli_fname)
        return {};
    return fs::absolute(fs::path(info.dli_fname)).parent_path();
}

T2DBProc LoadBridge(const fs::path &ProgramFolder)
{
    if (!Bridge.Write) {
        void *handle = dlopen((ProgramFolder / BridgeFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        auto write = reinterpret_cast<T2DBProc>(dlsym(handle, "_2DB"));
        if (!write) {
            dlclose(handle);
            return nullptr;
        }
        Bridge.Handle = handle;
        Bridge.Write = write;
    }
    return Bridge.Write;
}

class TConnection
{
public:
    ~TConnection()
    {
        if (FConnected)
            SQLDisconnect(FConnection);
        if (FConnection != SQL_NULL_HDBC)
            SQLFreeHandle(SQL_HANDLE_DBC, FConnection);
        if (FEnvironment != SQL_NULL_HENV)
            SQLFreeHandle(SQL_HANDLE_ENV, FEnvironment);
    }

    bool Open(const std::string &ConnectionString)
    {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnvironment))
            || !SQL_SUCCEEDED(SQLSetEnvAttr(FEnvironment, SQL_ATTR_ODBC_VERSION,
                                            reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))
            || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, FEnvironment, &FConnection)))
            return false;
        // The UTF-8 bytes through the A function: unixODBC narrows a W
        // connection string unit by unit for drivers without W functions (the
        // SQLite one), which breaks every path that is not ASCII.
        std::string text = ConnectionString;
        FConnected = SQL_SUCCEEDED(SQLDriverConnectA(FConnection, nullptr, reinterpret_cast<SQLCHAR *>(text.data()),
                                                     SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
        return FConnected;
    }

    bool Exec(const char *Sql)
    {
        SQLHSTMT statement = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, FConnection, &statement)))
            return false;
        std::u16string text(Sql, Sql + std::char_traits<char>::length(Sql));
        const SQLRETURN result =
            SQLExecDirectW(statement, reinterpret_cast<SQLWCHAR *>(text.data()), SQLINTEGER(text.size()));
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        return SQL_SUCCEEDED(result) || result == SQL_NO_DATA;
    }

    SQLHDBC Handle() const { return FConnection; }

private:
    SQLHENV FEnvironment = SQL_NULL_HENV;
    SQLHDBC FConnection = SQL_NULL_HDBC;
    bool FConnected = false;
};

int32_t Import(const TZantSongInfo_V1 &SongInfo)
{
    const fs::path pluginFolder = PluginFolder();
    if (pluginFolder.empty())
        return -1;
    const fs::path programFolder = pluginFolder.parent_path();

    std::string connectionString = ReadConnectionString(pluginFolder / "XELD.ini");
    const bool useDefault = connectionString.empty();
    if (useDefault) {
        const std::string file = (programFolder / DefaultDatabaseFile).string();
        // The SQLite driver takes the path as it stands: it cannot be quoted.
        if (file.find(';') != std::string::npos)
            return -1;
        connectionString = "Driver=SQLite3;Database=" + file + ";";
    }

    const T2DBProc write = LoadBridge(programFolder);
    if (!write)
        return -1;

    TConnection connection;
    if (!connection.Open(connectionString))
        return -1;
    if (useDefault) {
        for (const char *sql : DefaultSchema) {
            if (!connection.Exec(sql))
                return -1;
        }
    }
    const TVodSoft vodSoft{};
    return write(vodSoft, connection.Handle(), SongInfo);
}

} // namespace

// Runs on the calling download worker's thread; the record's strings stay the
// caller's and are only read during the call.
extern "C" int32_t ImportSong(TZantSongInfo_V1 SongInfo)
{
    try {
        std::lock_guard<std::mutex> lock(ImportLock);
        return Import(SongInfo);
    } catch (...) {
        return -1;
    }
}
