#pragma once
// One statement on a caller's ODBC connection, written with named parameters
// (":Name") the way the venue's tools write their SQL. The names are turned into
// ODBC's positional markers in one place (TranslateNamedParams) and every marker is
// bound by its name when the statement runs, so a statement's text never depends
// on the values.
//
// Texts travel as UTF-16 (SQLWCHAR is 2 bytes on unixODBC) through the W
// functions. Every ODBC failure throws TOdbcError; the statement handle is freed
// by the destructor.
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vodbridge {

class TOdbcError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A statement with its ":Name" markers replaced by "?", and the names in marker
// order (a name used twice appears twice). Markers inside quoted literals or
// quoted identifiers, and PostgreSQL's "::" casts, are left alone.
struct TNamedSql
{
    std::u16string Text;
    std::vector<std::string> Names;
};
TNamedSql TranslateNamedParams(std::string_view Sql);

class TOdbcQuery
{
public:
    // Allocates a statement on Connection and prepares Sql.
    TOdbcQuery(SQLHDBC Connection, std::string_view Sql);
    ~TOdbcQuery();
    TOdbcQuery(const TOdbcQuery &) = delete;
    TOdbcQuery &operator=(const TOdbcQuery &) = delete;

    // Parameter values by name (compared without regard to case). A value set
    // for a name the statement lacks is ignored; a marker without a value makes
    // Execute throw.
    void SetText(std::string_view Name, std::u16string Value);
    void SetInteger(std::string_view Name, int32_t Value);
    void SetBoolean(std::string_view Name, bool Value);
    void SetDateTime(std::string_view Name, const SQL_TIMESTAMP_STRUCT &Value);

    // Binds every marker by its name and runs the statement. A searched UPDATE
    // or DELETE that matches nothing is not a failure (RowsAffected is 0).
    void Execute();
    // Rows inserted, updated or deleted by Execute.
    SQLLEN RowsAffected() const;

    // Moves to the next row of the result; false at the end.
    bool Next();
    // The 1-based number of the result column named Name (without regard to
    // case: PostgreSQL folds unquoted names to lower case); 0 when there is none.
    int ColumnIndex(std::string_view Name);
    // Values of the current row; empty for NULL.
    std::optional<std::u16string> Text(int Column);
    std::optional<int64_t> Integer(int Column);

private:
    struct TParam
    {
        SQLSMALLINT CType = 0;
        SQLSMALLINT SqlType = 0;
        SQLULEN ColumnSize = 0;
        SQLSMALLINT Digits = 0;
        std::u16string TextValue;
        SQLINTEGER IntegerValue = 0;
        unsigned char BitValue = 0;
        SQL_TIMESTAMP_STRUCT DateTimeValue{};
        SQLLEN Indicator = 0;
    };
    struct TNameLess
    {
        bool operator()(const std::string &A, const std::string &B) const;
    };

    TParam &Param(std::string_view Name);
    void Check(SQLRETURN Result, const char *What) const;

    SQLHSTMT FStatement = SQL_NULL_HSTMT;
    std::vector<std::string> FMarkerNames;
    std::map<std::string, TParam, TNameLess> FParams; // nodes stay put while bound
    bool FNoData = false;
};

} // namespace vodbridge
