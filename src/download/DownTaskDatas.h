#pragma once
// The task store: every song task of the three lists (downloading, downloaded,
// recycled) in one SQLite file, tasklist.dat in the program folder, with the
// task file (".cf", see TaskFile.h) of every unfinished task kept in step.
//
// Tables. MyTaskList holds one row per task (TaskNumber unique; TaskId the
// automatic key that breaks ties of OrderNumber; Completed and Recycled put
// the row into a list); SongFiles holds the song file information of each
// task, joined on FileNumber = TaskNumber. Both are created when the file
// lacks them.
//
// Each persistent list owns a TDownTaskData of its own, so several stores work
// on the same file at once, from the UI thread, the batch threads and the
// download workers (which store progress from inside their reports). Every
// operation opens its own connection and closes it again. The file is kept in
// write-ahead-log mode: readers never wait for a writer and the writer never
// waits for readers, and writers (serialised here by a process-wide lock, and
// between processes by SQLite) wait for each other instead of failing.
//
// Durability: the commits that move tasks between the lists (insert, attach,
// completion, renew, recycle, restore, remove, empty) are flushed to the disk
// before they return; progress reports are not (a power failure may lose the
// last few, never a list change). The log is folded back into tasklist.dat
// every two seconds while a store is open, and whole when the last store on
// the file goes, so that the file alone is a copy of the lists.
//
// Creating a store also runs "Upgrade.sql" of the program folder once (kept
// when a statement fails, to be run again at the next creation) and calls
// TransferTasks of the migration library Carryover.so when it is there.
//
// Failures: counts answer 0 (EmptyTask and ClearTask -1), FindTask null, Load
// keeps what it read, writes are skipped; only AttachATask reports its
// failures, by throwing EDownTaskData.
// Tasks the store creates belong to the caller.
#include <QList>
#include <QString>

#include <exception>
#include <string>

class TDownSongTask;
class TDownSongTaskList;

// Which rows an operation selects.
enum TDownTaskType : int {
    dttUnknown,      // all tasks
    dttDownloading,  // Completed=0 and Recycled=0
    dttDownloaded,   // Completed=1 and Recycled=0
    dttRecycled,     // Recycled=1
};

// A task file that cannot be attached; Message is the text for the user.
class EDownTaskData : public std::exception
{
public:
    explicit EDownTaskData(const QString &Message) : FMessage(Message), FWhat(Message.toStdString()) {}
    QString Message() const { return FMessage; }
    const char *what() const noexcept override { return FWhat.c_str(); }

private:
    QString FMessage;
    std::string FWhat;
};

class TDownTaskData
{
public:
    // Works on FileName, resolved against the program folder. Creates the
    // tables when missing, resets the order-number counter, runs Upgrade.sql
    // and the migration library.
    explicit TDownTaskData(const QString &FileName);
    ~TDownTaskData();
    TDownTaskData(const TDownTaskData &) = delete;
    TDownTaskData &operator=(const TDownTaskData &) = delete;

    // The file name as given.
    QString TaskListFile() const { return FTaskListFile; }
    // The full path of the database file.
    QString DatabaseFile() const { return FDatabaseFile; }
    // The connection settings as text: "Database=<path>;DriverID=SQLite;...".
    QString ConnectionString() const { return FConnectionString; }

    // Fills _List with new song tasks of TaskType, larger OrderNumber first and
    // equal ones by ascending TaskId. Creates the list when null, otherwise
    // empties it first (its Clear). A failure ends the loading; the tasks read
    // so far stay. Answers 0.
    int Load(TDownSongTaskList *&_List, TDownTaskType TaskType);
    int Load(TDownSongTaskList &List, TDownTaskType TaskType);
    // The tasks of TaskType as Load reads them, owned by the caller; touches
    // no list, so it may run on any thread. A failure ends the reading.
    QList<TDownSongTask *> ReadTasks(TDownTaskType TaskType);
    // How many rows of TaskType the store holds (one COUNT query); 0 when
    // the database fails.
    int CountTasks(TDownTaskType TaskType);

    // A new task row with the next order number (written to the task), its
    // song file row and the full task file. Nothing without a TaskName.
    // Answers the rows written (0 when the insert failed, e.g. a taken TaskNumber).
    int InsertATask(TDownSongTask *ATask);
    // Stores progress, times and flags; a completed task loses its task file,
    // any other has its first ten elements rewritten. Answers the rows changed.
    // An interim progress report of a running transfer
    // (TDownloadTask::InterimProgress) writes nothing and answers 0.
    int UpdateATask(TDownSongTask *ATask);
    // Renames the row, the task file and the data file after the task's
    // TaskName has been written (the new name and paths are the task's).
    void RenameATask(TDownSongTask *ATask, const QString &NewName);
    // Takes an unfinished task that is not running to the folder NewDir: its
    // data file (the part downloaded so far) and its task file move there
    // under the names the new folder gives them, the row follows. With
    // StartOver the data file stays where it is and the task begins anew in
    // NewDir. True when the task is in NewDir now; false with the reason in
    // Why when the data file cannot be moved (too little space, no rights,
    // the old folder unreadable): then nothing changed.
    bool MoveATask(TDownSongTask *ATask, const QString &NewDir, QString &Why, bool StartOver = false);
    // Recycled := 1 / 0. Answer the rows changed.
    int RecycleATask(TDownSongTask *ATask);
    int RestoreATask(TDownSongTask *ATask);
    // Deletes the task row and its song file row; answers the task rows deleted.
    int RemoveATask(TDownSongTask *ATask);
    // RemoveATask, then deletes the task file and, for a completed task, the
    // finished file, else the data file.
    int DeleteATask(TDownSongTask *ATask);
    // Resets progress, times, Completed and Recycled, then UpdateATask.
    int RenewATask(TDownSongTask *ATask);
    // A new task from the task file TaskFile, written into the store (its row
    // replacing one of the same number, TargetDir the task file's folder).
    // Throws EDownTaskData with the message for the user when the file cannot
    // be read or lacks the number, data file, target folder or song.
    TDownSongTask *AttachATask(const QString &TaskFile);
    // A new task from the row of TaskNumber (without song information), or null.
    TDownSongTask *FindTask(const QString &TaskNumber);
    // Deletes the task rows of TaskType (song file rows stay); answers the
    // rows, -1 when the database failed (so a list can keep its tasks).
    int EmptyTask(TDownTaskType TaskType);
    // Deletes the files of the tasks of TaskType, then EmptyTask. Answers 0,
    // -1 when the database failed.
    int ClearTask(TDownTaskType TaskType);

private:
    // MovesList: the update takes the task to another list (renew), so its
    // commit is flushed at once, like a completion's.
    int UpdateATask(TDownSongTask *ATask, bool MovesList);
    void RunUpgradeScript();
    void RunCarryover();

    QString FTaskListFile;
    QString FDatabaseFile;
    QString FConnectionString;
};

// Whether an operator's start should take the task to DownloadPath: the
// task failed for its folder (full disk, not writable) or its folder is gone,
// and DownloadPath is another folder that can be written to.
bool TaskNeedsNewFolder(const TDownSongTask &Task, const QString &DownloadPath);

// The TaskNumber element of a task file; empty on any failure.
QString ReadTaskFileNumber(const QString &TaskFile);
