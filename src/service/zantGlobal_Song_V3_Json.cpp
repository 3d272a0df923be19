/*
 * Fills song records from JSON text by looking each known member up by name, so unknown members
 * and member order do not matter. The QString overloads convert to UTF-8 and forward to the
 * FromJsonUtf8 overloads, where the work is done. For a single record DecodeObject clears the
 * target, parses, and lets the record type choose the ReadRecord overload. The list decoder walks
 * the array itself and runs the song-file ReadRecord on each element. No state is kept between
 * calls.
 */
#include "zantGlobal_Song_V3_Json.h"

#include "zantGlobal_Protocol_Json.h"

#include <rapidjson/document.h>

using rapidjson::Value;
using namespace ZantJsonRead;

namespace {

// Every member of the song records is optional: reading never stops early.
void ReadRecord(const Value &O, TZantSongInfo &R)
{
    OptText(O, "SongNumber", R.SongNumber);
    OptText(O, "SongName", R.SongName);
    OptText(O, "Version", R.Version);
    OptText(O, "SingerName", R.SingerName);
    OptText(O, "LanguageName", R.LanguageName);
    OptText(O, "AlbumName", R.AlbumName);
    OptDate(O, "PublishDate", R.PublishDate);
    OptText(O, "Description", R.Description);
    OptInt(O, "IsChorus", R.IsChorus);
    OptText(O, "Tag", R.Tag);
    OptText(O, "MtvStyle", R.MtvStyle);
    OptText(O, "MusicStyle", R.MusicStyle);
    OptText(O, "Feeling", R.Feeling);
    OptText(O, "PYCode", R.PYCode);
    OptInt(O, "CharsCount", R.CharsCount);
}

void ReadRecord(const Value &O, TZantSongFile &R)
{
    OptText(O, "FileNumber", R.FileNumber);
    OptText(O, "FileName", R.FileName);
    OptInt(O, "Quality", R.Quality);
    OptText(O, "MultimediaContainer", R.MultimediaContainer);
    OptInt(O, "OverallBitRate", R.OverallBitRate);
    OptText(O, "AudioCoded", R.AudioCoded);
    OptText(O, "VideoCoded", R.VideoCoded);
    OptText(O, "AudioResolution", R.AudioResolution);
    OptText(O, "VideoResolution", R.VideoResolution);
    OptInt(O, "AudioBitRate", R.AudioBitRate);
    OptInt(O, "VideoBitRate", R.VideoBitRate);
    OptInt(O, "AudioCount", R.AudioCount);
    OptInt(O, "VideoCount", R.VideoCount);
    OptInt(O, "Duration", R.Duration);
    OptInt(O, "FileSize", R.FileSize);
    OptInt(O, "Sound", R.Sound);
    OptInt(O, "Track", R.Track);
    // The nested object has to be read before the flat members, since a later read overwrites an
    // earlier one while an absent member changes nothing.
    // {"SongInfo":{"SongName":"A","Tag":"x"},"SongName":"B"} gives SongName "B" and Tag "x". The
    // flat form covers just the seven texts below; Tag, PublishDate, CharsCount and the rest are
    // taken from the nested object alone.
    const Value *Nested = Member(O, "SongInfo");
    if (Nested && Nested->IsObject())
        ReadRecord(*Nested, R.SongInfo);
    // The song information may also stand flat on the file object; where it
    // does, it wins over the nested object.
    OptText(O, "SongNumber", R.SongInfo.SongNumber);
    OptText(O, "SongName", R.SongInfo.SongName);
    OptText(O, "Version", R.SongInfo.Version);
    OptText(O, "SingerName", R.SongInfo.SingerName);
    OptText(O, "LanguageName", R.SongInfo.LanguageName);
    OptText(O, "AlbumName", R.SongInfo.AlbumName);
    OptText(O, "Description", R.SongInfo.Description);
}

template <typename T>
bool DecodeObject(const QByteArray &Utf8, T &Result)
{
    // Cleared before parsing, so a reused record holds nothing from an earlier answer even when
    // this text is malformed.
    Result = T{};
    rapidjson::Document Doc;
    if (!Parse(Utf8, Doc) || !Doc.IsObject())
        return false;
    ReadRecord(Doc, Result);
    // True means only that an object was read: "{}" succeeds too and leaves the record cleared.
    return true;
}

} // namespace

bool FromJsonUtf8(const QByteArray &Json, TZantSongInfo &Result) { return DecodeObject(Json, Result); }
bool FromJsonUtf8(const QByteArray &Json, TZantSongFile &Result) { return DecodeObject(Json, Result); }

bool FromJsonUtf8(const QByteArray &Json, TZantSongFiles &Result)
{
    Result.clear();
    rapidjson::Document Doc;
    if (!Parse(Json, Doc) || !Doc.IsArray())
        return false;
    // An empty array succeeds with an empty list. [{...},5,{...}] returns false with one file in
    // the list, because the third element is not reached.
    for (const Value &Element : Doc.GetArray()) {
        if (!Element.IsObject())
            return false;
        // A fresh record for each element keeps members missing from one file from inheriting the
        // values of the file before it.
        TZantSongFile File;
        ReadRecord(Element, File);
        Result.append(std::move(File));
    }
    return true;
}

bool FromJson(const QString &Json, TZantSongInfo &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TZantSongFile &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TZantSongFiles &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
