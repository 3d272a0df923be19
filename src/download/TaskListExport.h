#pragma once
// The three task lists in one file, to move them to another machine.
//
// The file is JSON (UTF-8): {"format":"zantKova-tasklists","version":1,
// "exported":"<UTC time>","lists":{"downloading":[...],"downloaded":[...],
// "recycled":[...]}}, each task an object with its number, name, folder
// (relative to the song folder, "/"-separated, "" for the song folder
// itself), file name, progress, times (day counts), flags and song
// information. JSON rather than an SQLite file: it does not depend on the
// columns of the store (which grow), a person can read and check it, and a
// foreign database file, opened, could bring triggers and views of its own.
//
// Export writes the tasks of the store, in list order, to a new file put in
// place whole (a temporary file renamed). A task whose folder lies outside
// the song folder is written with the song folder itself (counted in Outside).
//
// Import adds the file's tasks to the lists, each list's in its order, below
// the new song folder: a task whose number the store already holds is
// skipped; one whose folder would leave the song folder, whose name or file
// name is not a plain file name, or that lacks its number is refused.
// Unfinished tasks start afresh (their partial data stays behind on the old
// machine): progress, times and the prepared mark are not taken over.
//
// Threads. On the UI thread, with the lists (the page's thread); both read
// the store through its own connections.
//
// Failures: nothing throws; Ok false with Error (a sentence for the
// operator) when the file cannot be written, read or is not such a file.
#include <QString>

class TDownTaskData;
class TDownloadingDataList;
class TDownloadedDataList;
class TRecycledDataList;

struct TTaskListExportResult
{
    bool Ok = false;
    QString Error;
    int Downloading = 0;
    int Downloaded = 0;
    int Recycled = 0;
    int Outside = 0;  // folders outside the song folder, written as the song folder
};

struct TTaskListImportResult
{
    bool Ok = false;
    QString Error;
    int Added = 0;
    int Skipped = 0;  // already in the store
    int Refused = 0;  // a folder or name that would leave the song folder, or no number
};

// Writes the tasks of Store (all three lists) to File.
TTaskListExportResult ExportTaskLists(TDownTaskData &Store, const QString &SongFolder, const QString &File);

// Adds the tasks of File to the lists (any may be null: its tasks are then
// refused), below SongFolder.
TTaskListImportResult ImportTaskLists(const QString &File, const QString &SongFolder, TDownloadingDataList *Downloading,
                                      TDownloadedDataList *Downloaded, TRecycledDataList *Recycled);
