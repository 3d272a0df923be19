#pragma once
// A VOD song database of its own for one test, reached through the real ODBC
// driver manager: a SQLite file in a temporary folder, or a database created for
// the test on the throwaway PostgreSQL server (scripts/pg-test-server) whose
// coordinates ctest hands over in ZANT_PG_STATEFILE.
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

enum class TEngine
{
    SQLite,
    PostgreSQL
};
const char *EngineName(TEngine Engine);
inline void PrintTo(TEngine Engine, std::ostream *Out)
{
    *Out << EngineName(Engine);
}

std::u16string Utf16(const std::string &Utf8);
std::string Utf8(const std::u16string &Utf16);

// A temporary folder, removed with everything in it.
class TTempDir
{
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;
    const std::string &Path() const { return FPath; }

private:
    std::string FPath;
};

// One open ODBC connection; every failure throws std::runtime_error.
class TOdbcConnection
{
public:
    explicit TOdbcConnection(const std::string &ConnectionString);
    ~TOdbcConnection();
    TOdbcConnection(const TOdbcConnection &) = delete;
    TOdbcConnection &operator=(const TOdbcConnection &) = delete;

    SQLHDBC Handle() const { return FConnection; }
    // Statements are ASCII; texts that are not go as parameters ("?"), since
    // the driver manager narrows a statement's UTF-16 unit by unit for drivers
    // without W functions (the SQLite one).
    void Exec(const std::string &Sql, const std::vector<std::string> &Params = {});
    // Every row of Sql, each value as UTF-8 text, NULL as nullopt. Date-times
    // read as "yyyy-mm-dd hh:mm:ss.fff" on every engine.
    std::vector<std::vector<std::optional<std::string>>> Rows(const std::string &Sql,
                                                              const std::vector<std::string> &Params = {});
    // The single value of Sql ("" for NULL or no row).
    std::string Value(const std::string &Sql, const std::vector<std::string> &Params = {});

    // The driver manager's trace of this connection: the statements prepared or
    // run while it was on.
    void StartTrace(const std::string &TraceFile);
    std::vector<std::string> StopTrace();

private:
    SQLHENV FEnvironment = SQL_NULL_HENV;
    SQLHDBC FConnection = SQL_NULL_HDBC;
    std::string FTraceFile;
};

class TTestDatabase
{
public:
    // Creates an empty database with the tables songs, SongTypes and Languages.
    explicit TTestDatabase(TEngine Engine);
    ~TTestDatabase();

    // Whether the engine can be used here; Why tells what is missing.
    static bool Available(TEngine Engine, std::string &Why);

    TEngine Engine() const { return FEngine; }
    const std::string &ConnectionString() const { return FConnectionString; }
    TOdbcConnection &Db() { return *FDb; }
    const std::string &TempPath() const { return FTemp.Path(); }

private:
    TEngine FEngine;
    TTempDir FTemp;
    std::string FConnectionString;
    std::string FDatabaseName; // PostgreSQL only
    std::optional<TOdbcConnection> FDb;
};
