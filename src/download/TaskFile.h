#pragma once
// The task file (".cf") that lies beside every unfinished download: an XML
// document in UTF-8 with the root DownTask and one child element per value, so
// that a download can be carried to another machine or folder and attached
// there again. The task store writes it and keeps it in step; the batch import
// reads it.
//
// The full form has 26 elements in this order:
//   TaskName, TaskNumber, TargetDir, TargetFile, DownDataFile (name only),
//   WorkSize, UsedTime, StartTime, EndTime, Prepared,
//   Quality, MultimediaContainer, AudioCoded, VideoCoded, AudioResolution,
//   VideoResolution, AudioCount, Duration, FileSize, SongNumber, SongName,
//   Version, SingerName, LanguageName, AlbumName, Description.
// An update rewrites the first ten in place (appending any that are missing)
// and leaves every other element where it is.
//
// Files are replaced atomically: the new content is written beside the file
// (".<name>.<pid>-<n>.tmp") and renamed over it, so a crash leaves either the
// old or the new file, and at worst the copy, which RemoveLeftTemporaries
// clears at the next start.
// Nothing here locks; the task store serialises rewrites of the same file.
#include "zantGlobal_Song_V3.h"

#include <QString>
#include <QtGlobal>

// The values of a task file. Song fields that the file does not carry stay
// empty or 0.
struct TTaskFileData
{
    QString TaskName;
    QString TaskNumber;
    QString TargetDir;
    QString TargetFile;
    QString DownDataFile;  // the data file's name, without its folder
    qint64 WorkSize = 0;
    double UsedTime = 0;
    double StartTime = 0;  // day count, 0 = none
    double EndTime = 0;
    bool Prepared = false;
    // Quality, MultimediaContainer, AudioCoded, VideoCoded, AudioResolution,
    // VideoResolution, AudioCount, Duration, FileSize and, in SongInfo,
    // SongNumber, SongName, Version, SingerName, LanguageName, AlbumName and
    // Description.
    TZantSongFile SongFile;
};

// Value texts as the file holds them.
// A date-time as local "yyyy-mm-ddThh:nn:ssZ" without the fraction of a
// second; 0 gives 1899-12-30T00:00:00Z.
QString TaskFileDateText(double Value);
// The date-time of such a text; 0 when it cannot be read.
double TaskFileDateValue(const QString &Text);
// A real with a decimal point and at most six significant digits, trailing
// zeros dropped, exponent form for very large or small values, "0" for zero.
QString TaskFileRealText(double Value);
// True for "true" in any letter case or a non-zero number; false otherwise.
bool TaskFileBoolean(const QString &Text);

// Writes all 26 elements to FileName (replacing it); false on failure.
bool WriteTaskFile(const QString &FileName, const TTaskFileData &Data);
// Writes the first ten elements into FileName: in place in an existing file,
// appended when missing there; a file that does not exist (or cannot be read
// as XML) is started anew with those ten. False on failure.
bool UpdateTaskFile(const QString &FileName, const TTaskFileData &Data);
// Writes TaskName and DownDataFile into the existing file FileName, in place;
// false when it cannot be read or saved.
bool RenameInTaskFile(const QString &FileName, const QString &TaskName, const QString &DownDataFile);
// Reads every element of FileName into Data (missing elements take their
// defaults). False when the file cannot be read or is not XML, or when
// Quality, AudioCount, Duration or FileSize is not a decimal integer that fits
// 32 bits signed.
bool ReadTaskFile(const QString &FileName, TTaskFileData &Data);
// Removes the task file and any temporary copy a killed writer left beside it.
bool RemoveTaskFile(const QString &FileName);
// Removes from Folder the temporary copies of task files whose writing process
// is gone (killed between writing and renaming). Lists the folder once: for
// the start, not for every save. Answers the number removed.
int RemoveLeftTemporaries(const QString &Folder);
// The text of one element of FileName's root; empty on any failure.
QString ReadTaskFileElement(const QString &FileName, const char *Element);
