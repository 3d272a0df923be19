/*
 * Gives a test a fresh SQLite or PostgreSQL database and a small ODBC client that can query it and
 * list the statements run over a connection. TTestDatabase builds a connection string, opens a
 * TOdbcConnection and creates the tables; for PostgreSQL it first creates a uniquely named
 * database through an administrative connection, and the destructor drops it the same way. Exec
 * and Value go through Rows, which sends parameters as UTF-16 and returns values as optional UTF-8
 * text. The PostgreSQL address and login come from a state file, so Available has to be asked
 * before such a database is constructed.
 */
#include "TestDatabase.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

// Tests use a private odbcinst.ini (CommLog off) unless the caller chose one.
const bool OdbcIniChosen = [] {
    // Runs during static initialisation, so the variable is set before a function here opens a
    // connection. The final 0 leaves an existing value alone.
    setenv("ODBCSYSINI", ZANT_TEST_ODBCSYSINI, 0);
    return true;
}();

// The SQLite ODBC driver reports a column's type from its declared name, so the word TIMESTAMP is
// what leads Rows into its date-time branch for PublishDate.
const char *const SQLiteSchema[] = {
    "CREATE TABLE SongTypes (TypeID INTEGER PRIMARY KEY AUTOINCREMENT, TypeName TEXT NOT NULL)",
    "CREATE TABLE Languages (LanguageID INTEGER PRIMARY KEY AUTOINCREMENT, LanguageName TEXT NOT NULL)",
    "CREATE TABLE songs (SongNumber TEXT, SongName TEXT, FilePath TEXT, SingerName TEXT, PYCode TEXT,"
    " CharsCount INTEGER, StrokesNumber INTEGER, LanguageID INTEGER, TypeID INTEGER, Special TEXT,"
    " Track INTEGER, Sound INTEGER, IsNew BOOLEAN, DemandTimes INTEGER, MediaType TEXT, FileSize INTEGER,"
    " PublishDate TIMESTAMP)",
};

// Holds the same tables and columns as the SQLite schema; a change to one belongs in the other
// too. timestamp(3) keeps milliseconds, the precision Rows prints.
const char *const PostgreSQLSchema[] = {
    "CREATE TABLE SongTypes (TypeID serial PRIMARY KEY, TypeName varchar(100) NOT NULL)",
    "CREATE TABLE Languages (LanguageID serial PRIMARY KEY, LanguageName varchar(100) NOT NULL)",
    "CREATE TABLE songs (SongNumber varchar(20), SongName varchar(200), FilePath varchar(1000),"
    " SingerName varchar(200), PYCode varchar(50), CharsCount integer, StrokesNumber integer,"
    " LanguageID integer, TypeID integer, Special varchar(200), Track integer, Sound integer,"
    " IsNew boolean, DemandTimes integer, MediaType varchar(20), FileSize integer, PublishDate timestamp(3))",
};

std::string Diagnostics(SQLSMALLINT Type, SQLHANDLE Handle)
{
    std::string text;
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Diagnostic records are numbered from 1 and the loop ends at the first number without one. A
    // message too long for the buffer arrives cut with SQL_SUCCESS_WITH_INFO, which still counts
    // as success.
    for (SQLSMALLINT i = 1; SQL_SUCCEEDED(SQLGetDiagRecA(Type, Handle, i, state, &native, message,
                                                         SQLSMALLINT(sizeof message), &length));
         ++i) {
        text += std::string(" [") + reinterpret_cast<char *>(state) + "] " + reinterpret_cast<char *>(message);
    }
    return text;
}

void Check(SQLRETURN Result, SQLSMALLINT Type, SQLHANDLE Handle, const std::string &What)
{
    // SQL_NO_DATA passes because ODBC 3 returns it when an UPDATE or DELETE touches no row. Type
    // and Handle must name the handle the failed call ran on, as the diagnostics are stored there.
    if (!SQL_SUCCEEDED(Result) && Result != SQL_NO_DATA)
        throw std::runtime_error(What + " failed:" + Diagnostics(Type, Handle));
}

std::string StateFile()
{
    const char *path = getenv("ZANT_PG_STATEFILE");
    // A variable that is set but empty counts as unset.
    return path && *path ? path : ZANT_PG_STATEFILE_DEFAULT;
}

std::map<std::string, std::string> ReadState()
{
    std::map<std::string, std::string> values;
    std::ifstream in(StateFile());
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so KEY=a=b gives the value a=b. Lines without one are
        // skipped, and a file that can't be opened gives an empty map.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string PostgreSQLConnection(const std::map<std::string, std::string> &State, const std::string &Database)
{
    // at() throws std::out_of_range when the state lacks one of these keys, instead of connecting
    // with an empty value.
    return "Driver=PostgreSQL Unicode;Server=" + State.at("PGHOST") + ";Port=" + State.at("PGPORT")
        + ";Database=" + Database + ";Uid=" + State.at("PGUSER") + ";Pwd=" + State.at("PGPASSWORD") + ";";
}

} // namespace

const char *EngineName(TEngine Engine)
{
    return Engine == TEngine::SQLite ? "SQLite" : "PostgreSQL";
}

std::u16string Utf16(const std::string &Utf8)
{
    std::u16string out;
    for (size_t i = 0; i < Utf8.size();) {
        const unsigned char c = Utf8[i];
        char32_t cp;
        int extra;
        // The lead byte tells how many continuation bytes follow, and each of those adds six bits.
        // For 青 (E9 9D 92) the lead leaves 9, then 9 * 64 + 29 = 605 and 605 * 64 + 18 = 38738,
        // which is U+9752. The input must be valid UTF-8, as malformed bytes aren't reported.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else {
            cp = c & 0x1F;
            extra = 1;
        }
        ++i;
        // The size check keeps a sequence cut off at the end of the text from reading beyond it.
        for (int k = 0; k < extra && i < Utf8.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(Utf8[i]) & 0x3F);
        // Code points beyond 16 bits become a surrogate pair: U+1F3B5 less 0x10000 is 0xF3B5,
        // whose upper part 0x3C gives D83C and lower part 0x3B5 gives DFB5.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string Utf8(const std::u16string &Utf16)
{
    std::string out;
    for (size_t i = 0; i < Utf16.size(); ++i) {
        char32_t cp = Utf16[i];
        // Joins a surrogate pair and consumes its second half through ++i: D83C DFB5 gives 0x10000
        // + 0xF000 + 0x3B5 = U+1F3B5. A surrogate without its partner stays as it is and is
        // written as three bytes below.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < Utf16.size() && Utf16[i + 1] >= 0xDC00 && Utf16[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Utf16[++i] - 0xDC00);
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

TTempDir::TTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zant-vod.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder");
    FPath = pattern;
}

TTempDir::~TTempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

TOdbcConnection::TOdbcConnection(const std::string &ConnectionString)
{
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnvironment)))
        throw std::runtime_error("no ODBC environment");
    // The version has to be set before a connection handle is allocated from this environment; the
    // driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(FEnvironment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, FEnvironment, &FConnection))) {
        SQLFreeHandle(SQL_HANDLE_ENV, FEnvironment);
        throw std::runtime_error("no ODBC connection handle");
    }
    // UTF-8 through the A function: unixODBC narrows a W connection string unit
    // by unit for the SQLite driver, which has no W functions.
    std::string text = ConnectionString;
    const SQLRETURN result = SQLDriverConnectA(FConnection, nullptr, reinterpret_cast<SQLCHAR *>(text.data()),
                                               SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(result)) {
        // The reason is stored in the connection handle, so it is read before the handle is freed.
        // Both handles are freed by hand because the destructor doesn't run when the constructor
        // throws.
        const std::string why = Diagnostics(SQL_HANDLE_DBC, FConnection);
        SQLFreeHandle(SQL_HANDLE_DBC, FConnection);
        SQLFreeHandle(SQL_HANDLE_ENV, FEnvironment);
        throw std::runtime_error("connect failed:" + why);
    }
}

TOdbcConnection::~TOdbcConnection()
{
    // ODBC requires this order: a connection must be closed before its handle is freed, and the
    // environment can go only once it has no connection left.
    SQLDisconnect(FConnection);
    SQLFreeHandle(SQL_HANDLE_DBC, FConnection);
    SQLFreeHandle(SQL_HANDLE_ENV, FEnvironment);
}

void TOdbcConnection::Exec(const std::string &Sql, const std::vector<std::string> &Params)
{
    Rows(Sql, Params);
}

std::vector<std::vector<std::optional<std::string>>> TOdbcConnection::Rows(const std::string &Sql,
                                                                           const std::vector<std::string> &Params)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, FConnection, &statement), SQL_HANDLE_DBC, FConnection, "statement");
    std::vector<std::vector<std::optional<std::string>>> rows;
    try {
        std::vector<std::u16string> values;
        std::vector<SQLLEN> lengths;
        for (const std::string &param : Params) {
            values.push_back(Utf16(param));
            lengths.push_back(SQLLEN(values.back().size() * sizeof(char16_t)));
        }
        // Binding starts only when both vectors are complete: the driver keeps these addresses
        // until the statement runs, and a push_back that made a vector grow would leave them
        // dangling.
        for (size_t i = 0; i < values.size(); ++i) {
            // Sizes differ in unit: "abc" has a column size of 3 characters, a length of 6 bytes
            // and a buffer of 8 bytes with its zero. An empty text is bound with length 0 and so
            // isn't null, but its column size is raised to 1 because a size of 0 can be refused.
            Check(SQLBindParameter(statement, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                   std::max<SQLULEN>(values[i].size(), 1), 0, values[i].data(),
                                   SQLLEN((values[i].size() + 1) * sizeof(char16_t)), &lengths[i]),
                  SQL_HANDLE_STMT, statement, "bind");
        }
        std::u16string text = Utf16(Sql);
        Check(SQLExecDirectW(statement, reinterpret_cast<SQLWCHAR *>(text.data()), SQL_NTS), SQL_HANDLE_STMT,
              statement, Sql);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(statement, &columns);
        // One extra element lets types be indexed by ODBC's column numbers, which start at 1.
        std::vector<SQLLEN> types(columns + 1);
        for (SQLSMALLINT c = 1; c <= columns; ++c)
            SQLColAttribute(statement, SQLUSMALLINT(c), SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &types[c]);
        // A statement without a result set, such as CREATE TABLE, has 0 columns and skips the
        // loop; fetching from it would be an error.
        while (columns > 0) {
            const SQLRETURN fetched = SQLFetch(statement);
            if (fetched == SQL_NO_DATA)
                break;
            Check(fetched, SQL_HANDLE_STMT, statement, "fetch");
            auto &row = rows.emplace_back();
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                SQLLEN indicator = 0;
                // Both the ODBC 3 and the ODBC 2 code for a date-time are accepted, as drivers
                // differ in which one they report.
                if (types[c] == SQL_TYPE_TIMESTAMP || types[c] == SQL_TIMESTAMP) {
                    SQL_TIMESTAMP_STRUCT ts{};
                    Check(SQLGetData(statement, SQLUSMALLINT(c), SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator),
                          SQL_HANDLE_STMT, statement, "read date-time");
                    if (indicator == SQL_NULL_DATA) {
                        row.emplace_back();
                        continue;
                    }
                    char buffer[64];
                    // fraction counts nanoseconds, so 123000000 prints as .123. Formatting here
                    // gives both engines the same text for the same moment, whatever their own
                    // date format.
                    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u.%03u", int(ts.year),
                                  unsigned(ts.month), unsigned(ts.day), unsigned(ts.hour), unsigned(ts.minute),
                                  unsigned(ts.second), unsigned(ts.fraction / 1000000));
                    row.emplace_back(buffer);
                    continue;
                }
                std::u16string value;
                SQLWCHAR chunk[256];
                bool isNull = false;
                // A long text arrives in pieces of at most 255 units plus a zero. The indicator
                // gives the bytes left before each call: for 600 units it reads 1200, 690 and 180,
                // so 255, 255 and 90 units are appended.
                for (;;) {
                    const SQLRETURN got =
                        SQLGetData(statement, SQLUSMALLINT(c), SQL_C_WCHAR, chunk, sizeof chunk, &indicator);
                    // Tested ahead of Check, which lets this result through; the column has no
                    // more data and nothing new is in chunk.
                    if (got == SQL_NO_DATA)
                        break;
                    Check(got, SQL_HANDLE_STMT, statement, "read text");
                    // Must come before the length is used: the null marker is negative and would
                    // turn into a huge size.
                    if (indicator == SQL_NULL_DATA) {
                        isNull = true;
                        break;
                    }
                    const size_t room = std::size(chunk) - 1;
                    // SQL_SUCCESS_WITH_INFO alone may be a mere warning, so the remaining length
                    // must also exceed the room, or be unknown, before another piece is requested.
                    const bool more = got == SQL_SUCCESS_WITH_INFO
                        && (indicator == SQL_NO_TOTAL || size_t(indicator) / 2 > room);
                    value.append(reinterpret_cast<const char16_t *>(chunk), more ? room : size_t(indicator) / 2);
                    if (!more)
                        break;
                }
                if (isNull)
                    row.emplace_back();
                else
                    row.emplace_back(Utf8(value));
            }
        }
    } catch (...) {
        // The raw handle has no owner that would free it during unwinding. The exception already
        // carries the diagnostic text, so freeing the handle loses nothing.
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return rows;
}

std::string TOdbcConnection::Value(const std::string &Sql, const std::vector<std::string> &Params)
{
    const auto rows = Rows(Sql, Params);
    // No row, no column and a null value all give the empty string; a test that must tell null
    // from empty text needs Rows.
    return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
}

void TOdbcConnection::StartTrace(const std::string &TraceFile)
{
    FTraceFile = TraceFile;
    // Removes a trace left under this name, so StopTrace doesn't list statements from an earlier
    // run. The file name is set before tracing is switched on, because the driver manager would
    // otherwise start with its default file.
    std::remove(TraceFile.c_str());
    SQLSetConnectAttrA(FConnection, SQL_ATTR_TRACEFILE, const_cast<char *>(TraceFile.c_str()), SQL_NTS);
    Check(SQLSetConnectAttrA(FConnection, SQL_ATTR_TRACE, reinterpret_cast<SQLPOINTER>(SQL_OPT_TRACE_ON), 0),
          SQL_HANDLE_DBC, FConnection, "trace on");
}

std::vector<std::string> TOdbcConnection::StopTrace()
{
    SQLSetConnectAttrA(FConnection, SQL_ATTR_TRACE, reinterpret_cast<SQLPOINTER>(SQL_OPT_TRACE_OFF), 0);
    // Each statement is allocated ("Handle Type = 3") before it is prepared or
    // run ("SQL = [...]"); a statement that never got its text still counts.
    std::vector<std::string> statements;
    std::ifstream in(FTraceFile);
    std::string line;
    bool allocating = false;
    while (std::getline(in, line)) {
        // A line starting with [ODBC] opens a new trace entry and names the source file of the
        // call. Only an entry from SQLAllocHandle.c arms the flag, and type 3 is a statement
        // handle, so environment and connection handles aren't counted.
        if (line.rfind("[ODBC]", 0) == 0) {
            allocating = line.find("[SQLAllocHandle.c]") != std::string::npos;
        } else if (allocating && line.find("Handle Type = 3") != std::string::npos) {
            statements.emplace_back();
            allocating = false;
        } else if (const size_t at = line.find("SQL = ["); at != std::string::npos && !statements.empty()) {
            // Text goes to the most recently allocated statement and replaces what it held, so the
            // list counts allocations, not executions. SQL = [SELECT 1][length = 8] gives SELECT
            // 1; the 7 skips the opening marker, and without a closing one the rest of the line is
            // taken.
            const size_t end = line.find("][length", at);
            statements.back() = line.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
        }
    }
    return statements;
}

bool TTestDatabase::Available(TEngine Engine, std::string &Why)
{
    if (Engine == TEngine::SQLite)
        return true;
    const auto state = ReadState();
    // A recorded port is taken as the sign of a server; no connection is tried here.
    if (state.count("PGPORT") == 0) {
        Why = "no PostgreSQL test server (" + StateFile() + "); ctest starts one with scripts/pg-test-server";
        return false;
    }
    return true;
}

TTestDatabase::TTestDatabase(TEngine Engine)
    : FEngine(Engine)
{
    if (Engine == TEngine::SQLite) {
        FConnectionString = "Driver=SQLite3;Database=" + FTemp.Path() + "/vod.db;";
        FDb.emplace(FConnectionString);
        for (const char *sql : SQLiteSchema)
            FDb->Exec(sql);
        return;
    }
    static std::atomic<int> counter{0};
    const auto state = ReadState();
    // The process id separates test programs running side by side and the counter separates
    // databases within one, as in vod_4711_1 and vod_4711_2.
    FDatabaseName = "vod_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    {
        // A database can't be created over a connection to itself, so this one goes to postgres
        // and closes at the end of the block. template0 accepts an encoding that differs from the
        // server's default, which template1 may refuse.
        TOdbcConnection admin(PostgreSQLConnection(state, "postgres"));
        admin.Exec("CREATE DATABASE " + FDatabaseName + " ENCODING 'UTF8' TEMPLATE template0");
    }
    FConnectionString = PostgreSQLConnection(state, FDatabaseName);
    FDb.emplace(FConnectionString);
    for (const char *sql : PostgreSQLSchema)
        FDb->Exec(sql);
}

TTestDatabase::~TTestDatabase()
{
    // Closes the test's own connection first, so that the SQLite file is no longer open when its
    // folder is removed and the PostgreSQL database has one session fewer.
    FDb.reset();
    if (FEngine != TEngine::PostgreSQL)
        return;
    try {
        TOdbcConnection admin(PostgreSQLConnection(ReadState(), "postgres"));
        // FORCE ends sessions that other connections still hold on the database; without it the
        // drop would fail while one is open.
        admin.Exec("DROP DATABASE IF EXISTS " + FDatabaseName + " WITH (FORCE)");
    } catch (...) {
        // the server goes away with its folder at the end of the run anyway
    }
}
