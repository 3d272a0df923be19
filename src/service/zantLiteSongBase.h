#pragma once
// The local song-information cache: zantSongs.dat in the program folder, with
// one table of song files (SongFiles, keyed by FileNumber) and one of songs
// (SongInfos, keyed by SongNumber). The song tasks look a file number up here
// before they ask the service, and store every answer of the service here.
//
// The file and its tables are created when missing. Each operation holds the
// object's lock, so one TZantSongBase may be used from several threads.
// Nothing throws: failures are the result codes below.
#include "zantGlobal_Song_V3.h"

#include <QMutex>
#include <QString>

#include <memory>

namespace SQLite { class Database; }

class TZantSongBase
{
public:
    // Works on FileName, or on zantSongs.dat in the program folder when empty.
    // The connection opens on first use.
    explicit TZantSongBase(const QString &FileName = QString());
    ~TZantSongBase();
    TZantSongBase(const TZantSongBase &) = delete;
    TZantSongBase &operator=(const TZantSongBase &) = delete;

    QString FilePath() const { return FFilePath; }

    // Fills _SongFile from the cache: every field empty or 0 (AudioCount and
    // VideoCount keep what the caller passed), then the file row and its song
    // row when found. 0: found or not found; -1: reading the file row failed;
    // -2: reading the song row failed.
    int GetSongFileInfo(const QString &FileNumber, TZantSongFile &_SongFile);
    // Stores the file row and the song row ("replace into"). 0: stored;
    // -1: no FileNumber, or storing the file row failed; -2: no
    // SongInfo.SongNumber, or storing the song row failed (the later failure wins).
    int SetSongFileInfo(const TZantSongFile &SongFile);

private:
    SQLite::Database *Connection();

    QMutex FLock;
    QString FFilePath;
    std::unique_ptr<SQLite::Database> FConnection;
};

// The process's one cache, created on first use (once, even when several
// threads ask at the same moment).
TZantSongBase *SharedSongBase();
// Frees the process's cache (at the end of the program; tests between cases).
void FreeSharedSongBase();

// Forwarders to SharedSongBase(); the result codes are dropped.
void GetSongFileInfo(const QString &FileNumber, TZantSongFile &SongFile);
void SetSongFileInfo(const TZantSongFile &SongFile);
