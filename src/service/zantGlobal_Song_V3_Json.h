// JSON decoders of the song records of zantGlobal_Song_V3.h.
//
//   TZantSongFile File;   FromJson(Body, File);        // one song-file object
//   TZantSongFiles Files; FromJson(ArrayText, Files);  // an array of them
//
// Same rules as the protocol decoders (zantGlobal_Protocol_Json.h): the record
// is cleared first, every member is optional, a value that does not convert
// leaves its field empty / 0; the result is false when the text is not of the
// expected kind (object, or array of objects) or reading ended early. For a
// list, the files read before a non-object element are kept.
//
// A song file may carry its song information nested ("SongInfo": {...}), flat
// on the file object ("SongName", "SingerName", ...), or both; flat members win.
#pragma once

#include "zantGlobal_Song_V3.h"

#include <QByteArray>
#include <QString>

bool FromJson(const QString &Json, TZantSongInfo &Result);
bool FromJson(const QString &Json, TZantSongFile &Result);
bool FromJson(const QString &Json, TZantSongFiles &Result);

bool FromJsonUtf8(const QByteArray &Json, TZantSongInfo &Result);
bool FromJsonUtf8(const QByteArray &Json, TZantSongFile &Result);
bool FromJsonUtf8(const QByteArray &Json, TZantSongFiles &Result);
