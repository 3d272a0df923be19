/*
 * Stores song files in an SQLite database with two tables, one row per file and one per song,
 * joined by SongNumber so that several files can share a song. Reads and writes both take FLock,
 * get the connection that is opened on first need, and run prepared statements; database errors
 * end as negative return codes instead of exceptions. The free functions at the end forward to one
 * shared instance, created on demand under its own mutex, and drop those codes. After that
 * instance is freed, pointers to it are dangling, and the next call creates a new one.
 */
#include "zantLiteSongBase.h"

#include "DateTime.h"
#include "Paths.h"

#include <QDateTime>

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>

namespace {

// How long SQLite waits, in milliseconds, for a lock held by another connection before a statement
// fails as busy.
constexpr int BusyTimeoutMs = 5000;

// There are no columns for AudioCount and VideoCount, which is why GetSongFileInfo handles those
// two fields separately. "if not exists" lets the statement run at every opening, but it also
// leaves an existing table as it is: a column added here does not reach databases already created.
const char *const CreateSongFiles =
    "create table if not exists SongFiles (FileNumber text not null primary key, SongNumber text, "
    "FileName text, Quality integer, MultimediaContainer text, OverallBitRate integer, "
    "AudioCoded text, VideoCoded text, AudioResolution text, VideoResolution text, "
    "AudioBitRate integer, VideoBitRate integer, Duration integer, FileSize integer, "
    "Sound integer, Track integer)";
// SQLite gives a column declared datetime numeric affinity. Text in the date format does not look
// like a number, so it is stored as text.
const char *const CreateSongInfos =
    "create table if not exists SongInfos (SongNumber text not null primary key, SongName text, "
    "Version text, SingerName text, LanguageName text, AlbumName text, PublishDate datetime, "
    "Description text, IsChorus integer, Tag text, MtvStyle text, MusicStyle text, Feeling text, "
    "PYCode text, CharsCount integer)";

std::string Utf8(const QString &Text)
{
    return Text.toStdString();
}

// A NULL column reads as an empty string, so callers need no null check.
QString Text(const SQLite::Column &Column)
{
    return QString::fromUtf8(Column.getText());
}

// Date-times are stored as local-time text "yyyy-MM-dd HH:mm:ss.zzz" (NULL for
// no date); a day count stored as a number is read as well.
const QString DateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

// Gives the day count of a stored date, or 0 for NULL and for text that no format matches, so an
// unreadable date looks the same as no date.
double ReadDate(const SQLite::Column &Column)
{
    if (Column.isNull())
        return 0;
    // Numbers must be caught before the text formats are tried, since none of those would accept a
    // plain day count. A stored 43952 is returned as 43952.0, which is 2020-05-01.
    if (Column.isInteger() || Column.isFloat())
        return Column.getDouble();
    const QString text = Text(Column).trimmed();
    // Each format has to match the whole text, so they are tried in turn: "2020-05-01 10:00:00"
    // fails here for want of milliseconds and is accepted by the next one.
    QDateTime value = QDateTime::fromString(text, DateFormat);
    if (!value.isValid())
        value = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!value.isValid())
        value = QDateTime::fromString(text, Qt::ISODateWithMs);
    // If the date does not parse either, the combined value is invalid and the function returns 0.
    if (!value.isValid())
        value = QDateTime(QDate::fromString(text, QStringLiteral("yyyy-MM-dd")), QTime(0, 0));
    return value.isValid() ? Platform::FromQDateTime(value) : 0;
}

void BindDate(SQLite::Statement &Query, const char *Name, double Value)
{
    // Binding a name without a value stores NULL, which ReadDate turns back into 0, so "no date"
    // survives a round trip. A value such as 43952.5 is written as "2020-05-01 12:00:00.000".
    if (Value == 0)
        Query.bind(Name);
    else
        Query.bind(Name, Utf8(Platform::ToQDateTime(Value).toString(DateFormat)));
}

} // namespace

// Only the path is settled here. The database is opened by the first read or write, so an unusable
// path shows up there and not at construction.
TZantSongBase::TZantSongBase(const QString &FileName)
    : FFilePath(FileName.isEmpty() ? Platform::StoreFile(QStringLiteral("zantSongs.dat")) : FileName)
{
}

TZantSongBase::~TZantSongBase() = default;

// Returns the open database, or null when it cannot be opened. It takes no lock itself: both
// callers hold FLock. A failure is not remembered, so the next call tries again.
SQLite::Database *TZantSongBase::Connection()
{
    if (FConnection)
        return FConnection.get();
    try {
        auto db = std::make_unique<SQLite::Database>(
            Utf8(FFilePath), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BusyTimeoutMs);
        db->exec(CreateSongFiles);
        db->exec(CreateSongInfos);
        // The connection is kept only after both tables are known to exist; if a statement above
        // throws, the local pointer closes the database.
        FConnection = std::move(db);
    } catch (const std::exception &) {
        FConnection.reset();
    }
    return FConnection.get();
}

// Returns 0 on success, -1 when reading the file row fails and -2 when reading the song row fails.
// An unknown FileNumber also returns 0, so callers tell it by the empty FileNumber in the record.
int TZantSongBase::GetSongFileInfo(const QString &FileNumber, TZantSongFile &_SongFile)
{
    // The table does not hold these two counts, so the caller's values are carried across the
    // clearing.
    const qint32 audioCount = _SongFile.AudioCount;
    const qint32 videoCount = _SongFile.VideoCount;
    _SongFile = TZantSongFile();
    _SongFile.AudioCount = audioCount;
    _SongFile.VideoCount = videoCount;

    // Held over both queries, so a save through the same object cannot change the song between
    // them.
    QMutexLocker lock(&FLock);
    int result = 0;
    QString songNumber;
    try {
        SQLite::Database *db = Connection();
        if (!db)
            throw std::runtime_error("no connection");
        SQLite::Statement query(*db, "select * from SongFiles where FileNumber=:FileNumber");
        query.bind(":FileNumber", Utf8(FileNumber));
        // FileNumber is the primary key, so there is one row at most and a single step is enough.
        if (query.executeStep()) {
            _SongFile.FileNumber = Text(query.getColumn("FileNumber"));
            _SongFile.FileName = Text(query.getColumn("FileName"));
            _SongFile.Quality = query.getColumn("Quality").getInt();
            _SongFile.MultimediaContainer = Text(query.getColumn("MultimediaContainer"));
            _SongFile.OverallBitRate = query.getColumn("OverallBitRate").getInt();
            _SongFile.AudioCoded = Text(query.getColumn("AudioCoded"));
            _SongFile.VideoCoded = Text(query.getColumn("VideoCoded"));
            _SongFile.AudioResolution = Text(query.getColumn("AudioResolution"));
            _SongFile.VideoResolution = Text(query.getColumn("VideoResolution"));
            _SongFile.AudioBitRate = query.getColumn("AudioBitRate").getInt();
            _SongFile.VideoBitRate = query.getColumn("VideoBitRate").getInt();
            _SongFile.Duration = query.getColumn("Duration").getInt();
            _SongFile.FileSize = query.getColumn("FileSize").getInt();
            _SongFile.Sound = query.getColumn("Sound").getInt();
            _SongFile.Track = query.getColumn("Track").getInt();
            // Read last on purpose of order: if any column above throws, songNumber is still empty
            // and the song query is skipped.
            songNumber = Text(query.getColumn("SongNumber"));
        }
    } catch (const std::exception &) {
        result = -1;
    }
    // Covers an unknown file, a failed query and a row without a song number. Getting past this
    // line also proves that the connection was opened, so FConnection can be dereferenced below.
    if (songNumber.isEmpty())
        return result;

    try {
        SQLite::Statement query(*FConnection, "select * from SongInfos where SongNumber=:SongNumber");
        query.bind(":SongNumber", Utf8(songNumber));
        // Without a matching song row SongInfo stays cleared, its SongNumber included, and the
        // result remains 0.
        if (query.executeStep()) {
            TZantSongInfo &info = _SongFile.SongInfo;
            info.SongNumber = Text(query.getColumn("SongNumber"));
            info.SongName = Text(query.getColumn("SongName"));
            info.Version = Text(query.getColumn("Version"));
            info.SingerName = Text(query.getColumn("SingerName"));
            info.LanguageName = Text(query.getColumn("LanguageName"));
            info.AlbumName = Text(query.getColumn("AlbumName"));
            info.PublishDate = ReadDate(query.getColumn("PublishDate"));
            info.Description = Text(query.getColumn("Description"));
            info.IsChorus = query.getColumn("IsChorus").getInt();
            info.Tag = Text(query.getColumn("Tag"));
            info.MtvStyle = Text(query.getColumn("MtvStyle"));
            info.MusicStyle = Text(query.getColumn("MusicStyle"));
            info.Feeling = Text(query.getColumn("Feeling"));
            info.PYCode = Text(query.getColumn("PYCode"));
            info.CharsCount = query.getColumn("CharsCount").getInt();
        }
    } catch (const std::exception &) {
        result = -2;
    }
    return result;
}

// Saves the file row and the song row under their own keys. Both numbers are required; a missing
// one returns the same code as a failed write of that row, -1 for the file and -2 for the song,
// and nothing is written.
int TZantSongBase::SetSongFileInfo(const TZantSongFile &SongFile)
{
    if (SongFile.FileNumber.isEmpty())
        return -1;
    const TZantSongInfo &info = SongFile.SongInfo;
    if (info.SongNumber.isEmpty())
        return -2;

    QMutexLocker lock(&FLock);
    int result = 0;
    SQLite::Database *db = Connection();
    try {
        // Throwing here sends a failed opening through the same catch as a failed statement.
        if (!db)
            throw std::runtime_error("no connection");
        // "replace" removes the row with the same key and inserts a new one, so values are not
        // merged: an empty field in SongFile overwrites what was stored.
        SQLite::Statement query(*db,
            "replace into SongFiles (FileNumber, SongNumber, FileName, Quality, MultimediaContainer, "
            "OverallBitRate, AudioCoded, VideoCoded, AudioResolution, VideoResolution, AudioBitRate, "
            "VideoBitRate, Duration, FileSize, Sound, Track) values (:FileNumber, :SongNumber, "
            ":FileName, :Quality, :MultimediaContainer, :OverallBitRate, :AudioCoded, :VideoCoded, "
            ":AudioResolution, :VideoResolution, :AudioBitRate, :VideoBitRate, :Duration, :FileSize, "
            ":Sound, :Track)");
        // bind copies the string, so the temporary returned by Utf8 need not live until exec.
        query.bind(":FileNumber", Utf8(SongFile.FileNumber));
        query.bind(":SongNumber", Utf8(info.SongNumber));
        query.bind(":FileName", Utf8(SongFile.FileName));
        query.bind(":Quality", SongFile.Quality);
        query.bind(":MultimediaContainer", Utf8(SongFile.MultimediaContainer));
        query.bind(":OverallBitRate", SongFile.OverallBitRate);
        query.bind(":AudioCoded", Utf8(SongFile.AudioCoded));
        query.bind(":VideoCoded", Utf8(SongFile.VideoCoded));
        query.bind(":AudioResolution", Utf8(SongFile.AudioResolution));
        query.bind(":VideoResolution", Utf8(SongFile.VideoResolution));
        query.bind(":AudioBitRate", SongFile.AudioBitRate);
        query.bind(":VideoBitRate", SongFile.VideoBitRate);
        query.bind(":Duration", SongFile.Duration);
        query.bind(":FileSize", SongFile.FileSize);
        query.bind(":Sound", SongFile.Sound);
        query.bind(":Track", SongFile.Track);
        query.exec();
    } catch (const std::exception &) {
        result = -1;
    }
    // Runs even if the file row failed, so the song may be stored without it. When both writes
    // fail, -2 replaces -1.
    try {
        if (!db)
            throw std::runtime_error("no connection");
        // The row is shared by all files with this SongNumber, so the latest save decides the song
        // data that each of them reads.
        SQLite::Statement query(*db,
            "replace into SongInfos (SongNumber, SongName, Version, SingerName, LanguageName, "
            "AlbumName, PublishDate, Description, IsChorus, Tag, MtvStyle, MusicStyle, Feeling, "
            "PYCode, CharsCount) values (:SongNumber, :SongName, :Version, :SingerName, "
            ":LanguageName, :AlbumName, :PublishDate, :Description, :IsChorus, :Tag, :MtvStyle, "
            ":MusicStyle, :Feeling, :PYCode, :CharsCount)");
        query.bind(":SongNumber", Utf8(info.SongNumber));
        query.bind(":SongName", Utf8(info.SongName));
        query.bind(":Version", Utf8(info.Version));
        query.bind(":SingerName", Utf8(info.SingerName));
        query.bind(":LanguageName", Utf8(info.LanguageName));
        query.bind(":AlbumName", Utf8(info.AlbumName));
        BindDate(query, ":PublishDate", info.PublishDate);
        query.bind(":Description", Utf8(info.Description));
        query.bind(":IsChorus", info.IsChorus);
        query.bind(":Tag", Utf8(info.Tag));
        query.bind(":MtvStyle", Utf8(info.MtvStyle));
        query.bind(":MusicStyle", Utf8(info.MusicStyle));
        query.bind(":Feeling", Utf8(info.Feeling));
        query.bind(":PYCode", Utf8(info.PYCode));
        query.bind(":CharsCount", info.CharsCount);
        query.exec();
    } catch (const std::exception &) {
        result = -2;
    }
    return result;
}

namespace {

// Guards only the creation and release of the instance. Work on the database is serialized by the
// FLock of the object.
std::mutex SharedLock;
std::unique_ptr<TZantSongBase> SharedInstance;

} // namespace

// The pointer stays owned by SharedInstance and must not be deleted by the caller. The lock keeps
// two threads that arrive first together from creating two instances.
TZantSongBase *SharedSongBase()
{
    std::lock_guard lock(SharedLock);
    if (!SharedInstance)
        SharedInstance = std::make_unique<TZantSongBase>();
    return SharedInstance.get();
}

// No thread may still be using a pointer from SharedSongBase when this runs, as the lock does not
// cover such use. Calling it with no instance does nothing.
void FreeSharedSongBase()
{
    std::lock_guard lock(SharedLock);
    SharedInstance.reset();
}

// The result code is dropped, so an unknown file and a failed file query both show as an empty
// FileNumber.
void GetSongFileInfo(const QString &FileNumber, TZantSongFile &SongFile)
{
    SharedSongBase()->GetSongFileInfo(FileNumber, SongFile);
}

// A refused record, such as one without a SongNumber, and a failed write both pass silently;
// callers that need to know must use the method on SharedSongBase.
void SetSongFileInfo(const TZantSongFile &SongFile)
{
    SharedSongBase()->SetSongFileInfo(SongFile);
}
