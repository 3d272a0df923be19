// Song records returned by the service (GET_SONGINFO_A), kept by the song
// cache and the task store. Plain values; a default-constructed record is the
// cleared state. JSON keys equal the field names; the decoders are in
// zantGlobal_Song_V3_Json.h:
//   TZantSongFile F;   FromJson(Body, F);
//   TZantSongFiles Fs; FromJson(ArrayText, Fs);
//
// The flat record handed to the song-import plug-in is the C struct
// TZantSongInfo_V1 of <zant/SongImport.h>; it is filled from a TZantSongFile
// by the song task, not here.
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

struct TZantSongInfo {
    QString SongNumber;
    QString SongName;
    QString Version;
    QString SingerName;
    QString LanguageName;
    QString AlbumName;
    double PublishDate = 0;  // days since 1899-12-30; 0: no date
    QString Description;
    qint32 IsChorus = 0;
    QString Tag;
    QString MtvStyle;
    QString MusicStyle;
    QString Feeling;
    QString PYCode;          // initials of the title's pinyin
    qint32 CharsCount = 0;   // number of characters of the title

    bool operator==(const TZantSongInfo &) const = default;
};

struct TZantSongFile {
    QString FileNumber;
    QString FileName;
    qint32 Quality = 0;
    QString MultimediaContainer;
    qint32 OverallBitRate = 0;
    QString AudioCoded;
    QString VideoCoded;
    QString AudioResolution;
    QString VideoResolution;
    qint32 AudioBitRate = 0;
    qint32 VideoBitRate = 0;
    qint32 AudioCount = 0;
    qint32 VideoCount = 0;
    qint32 Duration = 0;
    qint32 FileSize = 0;  // bytes (32-bit signed)
    qint32 Sound = 0;
    qint32 Track = 0;
    TZantSongInfo SongInfo;

    bool operator==(const TZantSongFile &) const = default;
};
using TZantSongFiles = QList<TZantSongFile>;
