#pragma once
// Text, path and file helpers of the download tasks, also used by the song
// tasks and the page's JSON views. Included by DownloadTask.h.
#include <QString>
#include <QtGlobal>

// A byte count with its unit, two decimals: "0.00 字节", "1.50 KB", "1.00 MB",
// up to TB.
QString SizeToText(double Bytes);
// Seconds, rounded half to even, as "hh:mm:ss" with at least two digits per
// part and unbounded hours (100:00:00); "-:-:-" for a negative value.
QString SecondsToText(double Seconds);
// Milliseconds a transfer must pause to fall back to Limit (bytes per second):
// how far WorkSize bytes at ActualSpeed are ahead of the same bytes at Limit,
// rounded half to even to whole seconds. 0 without a limit, without a measured
// speed or when the transfer is not faster than the limit.
int CalcShouldSleep(qint64 WorkSize, double ActualSpeed, double Limit);
// The folder part of an FTP path, with its trailing "/": /mv/2019/12345.mpg
// gives /mv/2019/. A "\" counts as a separator and comes back as "/".
QString FtpFileDir(const QString &Path);
// The last component of an FTP path: /mv/2019/12345.mpg gives 12345.mpg.
QString FtpFileName(const QString &Path);
// The text with the nine characters Windows forbids in file names replaced:
// / → &, \ → space, : → ., * → ×, ? → space, " → space, < → (, > → ), | → &.
QString CleanFileName(const QString &Text);
// Whether a file can be created (and removed again) in Folder.
bool IsFolderWritable(const QString &Folder);
// The extension of a file name with its dot ("" without one); the dot must
// come after the last "/".
QString ExtractFileExt(const QString &FileName);
// The longest a file name in Folder may be, in bytes (of its UTF-8 form):
// the filesystem's limit where Folder, or the nearest folder above it, exists;
// else 255.
int FileNameMaxBytes(const QString &Folder);
// Base, shortened by whole characters at its end until Base + Suffix fits in
// MaxBytes bytes; "" when Suffix alone does not fit (or Base had to go whole).
QString FitFileName(const QString &Base, const QString &Suffix, int MaxBytes);
// Gives the file Source a name in Folder that no other file has:
// Base + Ext, else Base(1) + Ext, Base(2) + Ext, ..., with Base shortened
// where the name would be too long for the filesystem. A name that already
// holds Source itself (left by a finish that was cut short) is taken as it is.
// Where the filesystem allows it, the new name is a second name and Source
// keeps its own, so that the caller can store the new name before the old
// one goes; elsewhere Source is renamed. The full path given, "" on failure.
QString GiveFreeName(const QString &Source, const QString &Folder, const QString &Base, const QString &Ext);
// Removes the name Spare when it is only another name of the file Kept
// (see GiveFreeName); anything else is left alone.
void RemoveSpareName(const QString &Spare, const QString &Kept);
// The text without what the venue's tools count as blanks (every character up
// to the space) at either end.
QString TrimBlanks(const QString &Text);
