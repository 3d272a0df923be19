// vodbridge: enters one song into the venue's VOD song database on the caller's
// open ODBC connection. One export, _2DB; nothing is kept between calls.
#include "OdbcQuery.h"

#include <zant/SongImport.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#define VODBRIDGE_EXPORT __attribute__((visibility("default")))

extern "C" VODBRIDGE_EXPORT int32_t _2DB(TVodSoft VodSoft, void *Connection, TZantSongInfo_V1 SongInfo);
static_assert(std::is_same_v<decltype(&_2DB), T2DBProc>, "_2DB must match its shared declaration");

namespace vodbridge {
namespace {

// The statements the venue's tools run, with their parameter names.
constexpr const char *FindSongSql = "select songnumber from songs where FilePath=:FilePath";
constexpr const char *UpdateSongSql =
    "Update songs Set SongNumber=:SongNumber,SongName=:SongName,SingerName=:SingerName,PYCode=:PYCode,"
    "CharsCount=:CharsCount,StrokesNumber=:StrokesNumber,LanguageID=:LanguageID,TypeID=:TypeID,"
    "Special=:Special,Track=:Track,Sound=:Sound,IsNew=:IsNew,DemandTimes=:DemandTimes,MediaType=:MediaType,"
    "FileSize=:FileSize,PublishDate=:PublishDate where FilePath=:FilePath";
constexpr const char *InsertSongSql =
    "Insert into songs (SongNumber,SongName,FilePath,SingerName,PYCode,CharsCount,StrokesNumber,LanguageID,"
    "TypeID,Special,Track,Sound,IsNew,DemandTimes,MediaType,FileSize,PublishDate) Values (:SongNumber,"
    ":SongName,:FilePath,:SingerName,:PYCode,:CharsCount,:StrokesNumber,:LanguageID,:TypeID,:Special,:Track,"
    ":Sound,:IsNew,:DemandTimes,:MediaType,:FileSize,:PublishDate)";

// SongNumber is a text column, so max(SongNumber) compares texts: "9" beats
// "80000005" and the number handed out would already exist. Longest texts first,
// equal lengths in text order, finds the largest number portably (LENGTH through
// the ODBC escape) and usually after the first row.
constexpr const char *SongNumbersSql =
    "select SongNumber from songs where SongNumber is not null "
    "order by {fn LENGTH(SongNumber)} desc, SongNumber desc";

constexpr int64_t FirstSongNumber = 80000000;

// A named row the song refers to by id; the database assigns the id.
struct TLookup
{
    const char *SelectSql;
    const char *InsertSql;
    const char *NameParam;
    const char *IdColumn;
};
constexpr TLookup SongTypes{"Select * from SongTypes where TypeName=:TypeName",
                            "Insert into SongTypes (TypeName) Values (:TypeName)", "TypeName", "TypeID"};
constexpr TLookup Languages{"Select * from Languages where LanguageName=:LanguageName",
                            "Insert into Languages (LanguageName) Values (:LanguageName)", "LanguageName",
                            "LanguageID"};

// The caller's song, copied out of its strings: the record is only read.
struct TSong
{
    std::u16string SongNumber, SongName, FilePath, SingerName, PYCode, LanguageName, TypeName, MediaType,
        Special;
    int32_t CharsCount = 0, StrokesNumber = 0, LanguageID = 0, TypeID = 0, Track = 0, Sound = 0,
            FileSize = 0, DemandTimes = 0;
    bool IsNew = false;
    SQL_TIMESTAMP_STRUCT PublishDate{};
};

// A text of the record: null is empty; otherwise at most the length its header
// gives, and never past a terminating zero inside that length.
std::u16string ReadText(TZantText Text)
{
    if (!Text)
        return {};
    TZantTextHeader header;
    std::memcpy(&header, reinterpret_cast<const unsigned char *>(Text) - sizeof header, sizeof header);
    if (header.Length <= 0)
        return {};
    const char16_t *zero = std::char_traits<char16_t>::find(Text, size_t(header.Length), u'\0');
    return std::u16string(Text, zero ? zero : Text + header.Length);
}

constexpr int64_t DaysFromCivil(int64_t Year, int64_t Month, int64_t Day)
{
    Year -= Month <= 2;
    const int64_t era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64_t yearOfEra = Year - era * 400;
    const int64_t dayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t Days, int64_t &Year, int64_t &Month, int64_t &Day)
{
    Days += 719468;
    const int64_t era = (Days >= 0 ? Days : Days - 146096) / 146097;
    const int64_t dayOfEra = Days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    Day = dayOfYear - (153 * mp + 2) / 5 + 1;
    Month = mp < 10 ? mp + 3 : mp - 9;
    Year = yearOfEra + era * 400 + (Month <= 2);
}

// A date-time as days since 1899-12-30 with the time of day as the fraction,
// which counts forward from midnight also for days before that date (-1.25 is
// 1899-12-29 06:00). Valid from 0100-01-01 to 9999-12-31 23:59:59.999, to the
// millisecond; false outside.
bool DateTimeFromDays(double Value, SQL_TIMESTAMP_STRUCT &Result)
{
    if (!std::isfinite(Value) || std::fabs(Value) > 3.0e6)
        return false;
    constexpr int64_t msPerDay = 86400000;
    const double whole = std::trunc(Value);
    int64_t days = int64_t(whole) + DaysFromCivil(1899, 12, 30);
    int64_t ms = std::llround(std::fabs(Value - whole) * double(msPerDay));
    if (ms >= msPerDay) {
        ms -= msPerDay;
        ++days;
    }
    int64_t year = 0, month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    if (year < 100 || year > 9999)
        return false;
    Result.year = SQLSMALLINT(year);
    Result.month = SQLUSMALLINT(month);
    Result.day = SQLUSMALLINT(day);
    Result.hour = SQLUSMALLINT(ms / 3600000);
    Result.minute = SQLUSMALLINT(ms / 60000 % 60);
    Result.second = SQLUSMALLINT(ms / 1000 % 60);
    Result.fraction = SQLUINTEGER(ms % 1000 * 1000000);
    return true;
}

std::u16string NumberText(int64_t Value)
{
    const std::string digits = std::to_string(Value);
    return std::u16string(digits.begin(), digits.end());
}

// A song number read as a number: decimal digits, blanks around them allowed.
// Clean is true when the text is nothing but the digits, without a leading zero.
struct TNumber
{
    int64_t Value = 0;
    bool Clean = false;
};
std::optional<TNumber> ReadNumber(const std::u16string &Text)
{
    size_t first = 0, last = Text.size();
    while (first < last && (Text[first] == u' ' || Text[first] == u'\t'))
        ++first;
    while (last > first && (Text[last - 1] == u' ' || Text[last - 1] == u'\t'))
        --last;
    if (first == last)
        return std::nullopt;
    size_t significant = first;
    while (significant + 1 < last && Text[significant] == u'0')
        ++significant;
    if (last - significant > 18) // beyond what a 64-bit number holds safely
        return std::nullopt;
    TNumber number;
    for (size_t i = first; i < last; ++i) {
        if (Text[i] < u'0' || Text[i] > u'9')
            return std::nullopt;
        number.Value = number.Value * 10 + (Text[i] - u'0');
    }
    number.Clean = first == 0 && last == Text.size() && (Text[0] != u'0' || Text.size() == 1);
    return number;
}

std::u16string NextSongNumber(SQLHDBC Connection)
{
    int64_t largest = 0;
    try {
        TOdbcQuery query(Connection, SongNumbersSql);
        query.Execute();
        while (query.Next()) {
            const std::optional<std::u16string> text = query.Text(1);
            const std::optional<TNumber> number = text ? ReadNumber(*text) : std::nullopt;
            if (!number)
                continue;
            largest = std::max(largest, number->Value);
            // Among texts of one length that are only digits, text order is
            // numeric order, so the first clean one is that length's largest; a
            // clean number of n digits is above every text shorter than n.
            if (number->Clean)
                break;
        }
    } catch (const TOdbcError &) {
        largest = 0; // an unreadable table starts at the first number
    }
    return NumberText(largest < FirstSongNumber ? FirstSongNumber : largest + 1);
}

std::optional<int32_t> FindId(SQLHDBC Connection, const TLookup &Lookup, const std::u16string &Name)
{
    TOdbcQuery query(Connection, Lookup.SelectSql);
    query.SetText(Lookup.NameParam, Name);
    query.Execute();
    if (!query.Next())
        return std::nullopt;
    const int column = query.ColumnIndex(Lookup.IdColumn);
    if (column == 0)
        throw TOdbcError(std::string("no column ") + Lookup.IdColumn);
    const std::optional<int64_t> id = query.Integer(column);
    if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
        throw TOdbcError(std::string("unusable ") + Lookup.IdColumn);
    return int32_t(*id);
}

// The id of the row named Name, added when missing; 0 for the empty name,
// without a query.
int32_t IdOf(SQLHDBC Connection, const TLookup &Lookup, const std::u16string &Name)
{
    if (Name.empty())
        return 0;
    if (const std::optional<int32_t> id = FindId(Connection, Lookup, Name))
        return *id;
    {
        TOdbcQuery insert(Connection, Lookup.InsertSql);
        insert.SetText(Lookup.NameParam, Name);
        insert.Execute();
    }
    // Read back the row just added: the id the database gave it, the same way
    // on every engine.
    if (const std::optional<int32_t> id = FindId(Connection, Lookup, Name))
        return *id;
    throw TOdbcError(std::string("the new row of ") + Lookup.IdColumn + " is not there");
}

bool SongExists(SQLHDBC Connection, const std::u16string &FilePath)
{
    TOdbcQuery query(Connection, FindSongSql);
    query.SetText("FilePath", FilePath);
    query.Execute();
    return query.Next();
}

int32_t WriteSong(SQLHDBC Connection, const TZantSongInfo_V1 &Info)
{
    TSong song;
    song.SongName = ReadText(Info.SongName);
    if (song.SongName.empty())
        return -1;
    // Checked before any statement runs, so that a refused song adds no type or
    // language either.
    if (!DateTimeFromDays(Info.PublishDate, song.PublishDate))
        return -1;
    song.SongNumber = ReadText(Info.SongNumber);
    song.FilePath = ReadText(Info.FilePath);
    song.SingerName = ReadText(Info.SingerName);
    song.PYCode = ReadText(Info.PYCode);
    song.LanguageName = ReadText(Info.LanguageName);
    song.TypeName = ReadText(Info.TypeName);
    song.MediaType = ReadText(Info.MediaType);
    song.Special = ReadText(Info.Special);
    song.CharsCount = Info.CharsCount;
    song.StrokesNumber = Info.StrokesNumber;
    song.LanguageID = Info.LanguageID;
    song.TypeID = Info.TypeID;
    song.Track = Info.Track;
    song.Sound = Info.Sound;
    song.FileSize = Info.FileSize;
    song.DemandTimes = Info.DemandTimes;
    song.IsNew = Info.IsNew != 0;

    if (song.TypeID == 0 && !song.SongNumber.empty())
        song.TypeID = IdOf(Connection, SongTypes, song.TypeName);
    if (song.LanguageID == 0)
        song.LanguageID = IdOf(Connection, Languages, song.LanguageName);
    if (song.SongNumber.empty())
        song.SongNumber = NextSongNumber(Connection);

    TOdbcQuery query(Connection, SongExists(Connection, song.FilePath) ? UpdateSongSql : InsertSongSql);
    query.SetText("SongNumber", song.SongNumber);
    query.SetText("SongName", song.SongName);
    query.SetText("FilePath", song.FilePath);
    query.SetText("SingerName", song.SingerName);
    query.SetText("PYCode", song.PYCode);
    query.SetText("Special", song.Special);
    query.SetText("MediaType", song.MediaType);
    query.SetInteger("CharsCount", song.CharsCount);
    query.SetInteger("StrokesNumber", song.StrokesNumber);
    query.SetInteger("LanguageID", song.LanguageID);
    query.SetInteger("TypeID", song.TypeID);
    query.SetInteger("Track", song.Track);
    query.SetInteger("Sound", song.Sound);
    query.SetInteger("DemandTimes", song.DemandTimes);
    query.SetInteger("FileSize", song.FileSize);
    query.SetBoolean("IsNew", song.IsNew);
    query.SetDateTime("PublishDate", song.PublishDate);
    query.Execute();
    return query.RowsAffected() > 0 ? 0 : -1;
}

} // namespace
} // namespace vodbridge

// The caller keeps its connection open and its strings alive for the call; the
// song is written with autocommit or inside the caller's transaction, as the
// caller set the connection. Nothing escapes: every failure is -1.
extern "C" int32_t _2DB(TVodSoft VodSoft, void *Connection, TZantSongInfo_V1 SongInfo)
{
    (void)VodSoft; // the product's identity changes nothing in what is written
    if (!Connection)
        return -1;
    try {
        return vodbridge::WriteSong(static_cast<SQLHDBC>(Connection), SongInfo);
    } catch (...) {
        return -1;
    }
}
