/*
 * Carries one SQL statement through ODBC, from named markers to fetched values. The constructor
 * translates and prepares the text, the setters fill FParams, and Execute binds the address of
 * each stored value to its markers, so values are set before Execute and left alone while it runs.
 * Next must return true before Text or Integer read a row; ColumnIndex needs only the description
 * of the result. Check turns failed return codes into exceptions and counts SQL_NO_DATA among
 * them, so callers that expect that code test for it first.
 */
#include "OdbcQuery.h"

#include <algorithm>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR is UTF-16");

namespace vodbridge {

namespace {

bool IsNameStart(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
}

bool IsNameChar(char C)
{
    return IsNameStart(C) || (C >= '0' && C <= '9');
}

char Lower(char C)
{
    return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C;
}

bool SameName(std::string_view A, std::string_view B)
{
    return A.size() == B.size()
        && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return Lower(X) == Lower(Y); });
}

std::u16string Widen(std::string_view Ascii)
{
    return std::u16string(Ascii.begin(), Ascii.end());
}

// The W functions take a mutable SQLWCHAR pointer. The cast relies on the static_assert above, and
// the pointer holds only while Text keeps its buffer.
SQLWCHAR *Wide(std::u16string &Text)
{
    return reinterpret_cast<SQLWCHAR *>(Text.data());
}

} // namespace

// One pass in which each branch moves i past what it copied: "Id=:Id and T='a:b'" becomes "Id=?
// and T='a:b'" with "Id" in Names. A colon that starts no name, as in ":=", is copied unchanged.
TNamedSql TranslateNamedParams(std::string_view Sql)
{
    TNamedSql result;
    result.Text.reserve(Sql.size());
    size_t i = 0;
    while (i < Sql.size()) {
        const char c = Sql[i];
        if (c == '\'' || c == '"') {
            // A quoted literal or identifier runs to its closing quote; a doubled
            // quote inside it stands for itself and is copied in two halves.
            const size_t close = Sql.find(c, i + 1);
            // Without a closing quote the rest of the text is copied, so no colon in it becomes a
            // marker.
            const size_t end = close == std::string_view::npos ? Sql.size() : close + 1;
            result.Text += Widen(Sql.substr(i, end - i));
            i = end;
        } else if (c == ':' && i + 1 < Sql.size() && Sql[i + 1] == ':') {
            result.Text += u"::";
            i += 2;
        } else if (c == ':' && i + 1 < Sql.size() && IsNameStart(Sql[i + 1])) {
            size_t end = i + 1;
            while (end < Sql.size() && IsNameChar(Sql[end]))
                ++end;
            result.Names.emplace_back(Sql.substr(i + 1, end - i - 1));
            result.Text += u'?';
            i = end;
        } else {
            result.Text += char16_t(static_cast<unsigned char>(c));
            ++i;
        }
    }
    return result;
}

// Folds ASCII letters only. "SongName" and "songname" are equivalent keys, so a marker finds its
// value whichever spelling the setter used.
bool TOdbcQuery::TNameLess::operator()(const std::string &A, const std::string &B) const
{
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                        [](char X, char Y) { return Lower(X) < Lower(Y); });
}

TOdbcQuery::TOdbcQuery(SQLHDBC Connection, std::string_view Sql)
{
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, Connection, &FStatement))) {
        FStatement = SQL_NULL_HSTMT;
        // Thrown directly because Check reads its diagnostic from the statement handle, which this
        // failure did not provide.
        throw TOdbcError("no statement on this connection");
    }
    TNamedSql named = TranslateNamedParams(Sql);
    // The name at index i belongs to ODBC parameter i + 1; Execute counts on this order.
    FMarkerNames = std::move(named.Names);
    Check(SQLPrepareW(FStatement, Wide(named.Text), SQLINTEGER(named.Text.size())), "prepare");
}

TOdbcQuery::~TOdbcQuery()
{
    if (FStatement == SQL_NULL_HSTMT)
        return;
    // Closed first: psqlODBC keeps the result of a failed statement otherwise,
    // and freeing the handle alone leaks it.
    SQLFreeStmt(FStatement, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, FStatement);
}

// Builds "prepare: " plus the five-character SQLSTATE and the driver's text, from the first
// diagnostic record only; without a record the message is What alone. SQL_SUCCESS_WITH_INFO passes
// as success.
void TOdbcQuery::Check(SQLRETURN Result, const char *What) const
{
    if (SQL_SUCCEEDED(Result))
        return;
    std::string message = What;
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[256] = {};
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRecA(SQL_HANDLE_STMT, FStatement, 1, state, &native, text,
                                     SQLSMALLINT(sizeof text), &length))) {
        message += ": ";
        message += reinterpret_cast<const char *>(state);
        message += ' ';
        message += reinterpret_cast<const char *>(text);
    }
    throw TOdbcError(message);
}

TOdbcQuery::TParam &TOdbcQuery::Param(std::string_view Name)
{
    return FParams[std::string(Name)];
}

void TOdbcQuery::SetText(std::string_view Name, std::u16string Value)
{
    TParam &param = Param(Name);
    // Starting from a fresh TParam keeps the size, digits or indicator of an earlier value under
    // this name from leaking into the new one.
    param = TParam{};
    param.CType = SQL_C_WCHAR;
    // An empty text still declares size 1, since drivers may refuse a character parameter of size
    // 0.
    param.ColumnSize = std::max<SQLULEN>(Value.size(), 1);
    param.SqlType = SQL_WVARCHAR;
    // In bytes, so "abc" gives 6; taken before the move below empties Value.
    param.Indicator = SQLLEN(Value.size() * sizeof(char16_t));
    param.TextValue = std::move(Value);
}

void TOdbcQuery::SetInteger(std::string_view Name, int32_t Value)
{
    TParam &param = Param(Name);
    param = TParam{};
    param.CType = SQL_C_SLONG;
    param.SqlType = SQL_INTEGER;
    // The most decimal digits an int32_t can have, as in 2147483647.
    param.ColumnSize = 10;
    param.IntegerValue = Value;
}

void TOdbcQuery::SetBoolean(std::string_view Name, bool Value)
{
    TParam &param = Param(Name);
    param = TParam{};
    param.CType = SQL_C_BIT;
    param.SqlType = SQL_BIT;
    param.ColumnSize = 1;
    param.BitValue = Value ? 1 : 0;
}

void TOdbcQuery::SetDateTime(std::string_view Name, const SQL_TIMESTAMP_STRUCT &Value)
{
    TParam &param = Param(Name);
    param = TParam{};
    param.CType = SQL_C_TYPE_TIMESTAMP;
    param.SqlType = SQL_TYPE_TIMESTAMP;
    // "yyyy-mm-dd hh:mm:ss.fff": without the size and the 3 digits some drivers
    // drop the milliseconds.
    param.ColumnSize = 23;
    param.Digits = 3;
    param.DateTimeValue = Value;
}

void TOdbcQuery::Execute()
{
    // A name used twice binds the same TParam at both positions. Binding stores addresses that
    // SQLExecute reads later, so nothing may alter FParams in between.
    for (size_t i = 0; i < FMarkerNames.size(); ++i) {
        const auto found = FParams.find(FMarkerNames[i]);
        if (found == FParams.end())
            throw TOdbcError("no value for parameter " + FMarkerNames[i]);
        TParam &p = found->second;
        SQLPOINTER value = nullptr;
        SQLLEN bufferLength = 0;
        switch (p.CType) {
        case SQL_C_WCHAR:
            value = p.TextValue.data();
            // Counts the terminating zero that data() includes; the indicator still gives the
            // length without it.
            bufferLength = SQLLEN((p.TextValue.size() + 1) * sizeof(char16_t));
            break;
        case SQL_C_SLONG:
            value = &p.IntegerValue;
            break;
        case SQL_C_BIT:
            value = &p.BitValue;
            break;
        default:
            value = &p.DateTimeValue;
            break;
        }
        Check(SQLBindParameter(FStatement, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, p.CType, p.SqlType,
                               p.ColumnSize, p.Digits, value, bufferLength, &p.Indicator),
              "bind");
    }
    const SQLRETURN result = SQLExecute(FStatement);
    FNoData = result == SQL_NO_DATA;
    if (!FNoData)
        Check(result, "execute");
}

// Meaningful after Execute only. The driver's number is passed on as it is, and ODBC allows -1
// where the count is unknown.
SQLLEN TOdbcQuery::RowsAffected() const
{
    if (FNoData)
        return 0;
    SQLLEN rows = 0;
    Check(SQLRowCount(FStatement, &rows), "row count");
    return rows;
}

bool TOdbcQuery::Next()
{
    const SQLRETURN result = SQLFetch(FStatement);
    if (result == SQL_NO_DATA)
        return false;
    Check(result, "fetch");
    return true;
}

int TOdbcQuery::ColumnIndex(std::string_view Name)
{
    SQLSMALLINT count = 0;
    Check(SQLNumResultCols(FStatement, &count), "columns");
    for (SQLSMALLINT column = 1; column <= count; ++column) {
        SQLWCHAR name[128] = {};
        SQLSMALLINT length = 0;
        SQLSMALLINT type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        Check(SQLDescribeColW(FStatement, SQLUSMALLINT(column), name, SQLSMALLINT(std::size(name)), &length,
                              &type, &size, &digits, &nullable),
              "describe");
        // ODBC reports the full name length even when the buffer cut the name, so a 200-unit name
        // is read as the 127 units that are there.
        const size_t units = std::min<size_t>(std::max<SQLSMALLINT>(length, 0), std::size(name) - 1);
        std::string ascii;
        for (size_t k = 0; k < units; ++k)
            ascii += name[k] < 0x80 ? char(name[k]) : '?';
        if (SameName(ascii, Name))
            return column;
    }
    return 0;
}

std::optional<std::u16string> TOdbcQuery::Text(int Column)
{
    std::u16string value;
    SQLWCHAR chunk[512];
    constexpr size_t chunkUnits = std::size(chunk) - 1; // one left for the zero
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN result =
            SQLGetData(FStatement, SQLUSMALLINT(Column), SQL_C_WCHAR, chunk, SQLLEN(sizeof chunk), &indicator);
        if (result == SQL_NO_DATA)
            break;
        Check(result, "read text");
        if (indicator == SQL_NULL_DATA)
            return std::nullopt;
        // The indicator is the byte count left before this call. A text of 1200 units reports
        // 2400, so 511 units are taken, then 511 of the remaining 689, then the last 178.
        // SQL_SUCCESS_WITH_INFO alone is not enough, as it can carry other warnings.
        const bool truncated = result == SQL_SUCCESS_WITH_INFO
            && (indicator == SQL_NO_TOTAL || size_t(indicator) / sizeof(SQLWCHAR) > chunkUnits);
        const size_t units = truncated ? chunkUnits : size_t(indicator) / sizeof(SQLWCHAR);
        value.append(reinterpret_cast<const char16_t *>(chunk), units);
        if (!truncated)
            break;
    }
    return value;
}

std::optional<int64_t> TOdbcQuery::Integer(int Column)
{
    SQLBIGINT value = 0;
    SQLLEN indicator = 0;
    // The driver converts the column to 64 bits; a value it cannot convert makes Check throw.
    Check(SQLGetData(FStatement, SQLUSMALLINT(Column), SQL_C_SBIGINT, &value, 0, &indicator), "read integer");
    if (indicator == SQL_NULL_DATA)
        return std::nullopt;
    return int64_t(value);
}

} // namespace vodbridge
