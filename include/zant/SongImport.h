/*
 * The song-import record and the entry points that cross binaries:
 * the program hands one record per finished song to the import plug-in
 * (Plugin/XELD.so, "ImportSong"); the plug-in passes the same record, with
 * its own open ODBC connection, to vodbridge ("_2DB").
 *
 * Both sides see one declaration. On 32-bit x86 the layout is the one the
 * venue's import tools were built against (104 bytes, offsets checked in
 * tests/abi); a 64-bit build keeps the same field order with 8-byte pointers.
 *
 * Texts are pointers to the first code unit of a zero-terminated UTF-16
 * string, or null for the empty text. The strings are reference counted by
 * their owner: the 32-bit length stands in the 4 bytes before the first code
 * unit and a 32-bit reference count in the 4 bytes before that. A receiver
 * only reads them, and only during the call.
 */
#ifndef ZANT_SONG_IMPORT_H
#define ZANT_SONG_IMPORT_H

#include <stdint.h>

#ifdef __cplusplus
typedef const char16_t *TZantText;
#define ZANT_ALIGN8 alignas(8)
extern "C" {
#else
typedef const uint16_t *TZantText;
#define ZANT_ALIGN8 _Alignas(8)
#endif

/* The identity of the venue's VOD product. */
typedef struct TVodSoft {
    int32_t FactoryCode;
    TZantText FactoryName;
    TZantText VersionCode;
    TZantText VersionName;
} TVodSoft;

/* One song, flat, as the import tools take it. */
typedef struct TZantSongInfo_V1 {
    int32_t SongID;
    TZantText SongNumber;
    TZantText SongName;
    TZantText FilePath;
    TZantText SingerName;
    TZantText PYCode;
    int32_t CharsCount;
    int32_t StrokesNumber;
    int32_t LanguageID;
    TZantText LanguageName;
    int32_t TypeID;
    TZantText TypeName;
    TZantText SongTag;
    TZantText MtvStyle;
    TZantText MusicStyle;
    /* Days since 1899-12-30; 8-byte aligned even where double is not. */
    ZANT_ALIGN8 double PublishDate;
    int32_t Track;
    int32_t Sound;
    TZantText MediaType;
    int32_t FileSize;
    TZantText Special;
    uint8_t IsNew; /* 0 false, 1 true */
    int32_t DemandTimes;
} TZantSongInfo_V1;

/* The header in front of every text a record points to. */
typedef struct TZantTextHeader {
    int32_t RefCount;
    int32_t Length; /* code units, without the terminating zero */
} TZantTextHeader;

/* Plug-in export, looked up by the name "ImportSong" for every finished song. */
typedef int32_t (*TImportSongProc)(TZantSongInfo_V1 SongInfo);

/* vodbridge export "_2DB". Connection is the caller's open ODBC connection
 * handle (SQLHDBC); returns 0 when the song was written, -1 otherwise. */
typedef int32_t (*T2DBProc)(TVodSoft VodSoft, void *Connection, TZantSongInfo_V1 SongInfo);

#ifdef __cplusplus
}
#endif

#endif
