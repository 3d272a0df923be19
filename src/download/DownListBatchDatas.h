#pragma once
// The list operations behind the page's buttons: delete, clean, restore,
// start, stop, play and show tasks; the batch work that adds song files or
// imports task files as download tasks (on threads of their own); finding a
// task in any list; and the proxy settings as the page edits them.
//
// Task selections are the page's texts: "*" for every task of the list, or
// task numbers separated by "," (split at every comma, nothing trimmed; an
// empty part or a number the list does not hold selects nothing).
//
// Questions and files go through Platform::DesktopServices() (the window
// plugs in its dialogs, tests their answers). The user and the service client
// are passed in by the caller (the script API reads them from the main data
// module and the session controller).
//
// Threads. The delete, clean, restore, start, stop, play and show operations
// run on the UI thread; the batch routines on their own threads (or any
// thread that calls them directly). The batch work fires AfterTaskAdd,
// OnRefuse and OnValidate on its own thread; AfterTaskAdd then fires while the downloading
// list is held (TLocker), so its handler may read the tasks it is given but
// must not wait for the UI thread.
#include "DownListDatas.h"
#include "zantGlobal_Song_V3.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <optional>

class TPortals;
class TZantAppData;

// Where FindTaskAnywhere found a task.
enum TTaskPlace : int {
    tpNowhere = 0,
    tpDownloading = 1,
    tpDownloaded = 2,
    tpRecycled = 3,
};

// The task numbered Number in the recycled list, else the downloaded list,
// else the downloading list (the first two as wired to Downloading); null
// when none holds it. Where, when given, receives the TTaskPlace.
TDownSongTask *FindTaskAnywhere(TDownloadingDataList *Downloading, const QString &Number, int *Where = nullptr);

// The texts of the confirmations.
inline const QString DeleteTasksQuestion = QStringLiteral("确实要删除选中的任务吗？");
inline const QString CleanTasksQuestion = QStringLiteral("确实要清空所有任务吗？");
inline const QString DeleteFilesCheckText = QStringLiteral("同时删除文件");

// A question as the operator reads it: Msg while the check box is clear,
// CheckedMsg while it is ticked.
struct TTaskQuestion
{
    QString Msg;
    QString CheckedMsg;
};

// Where a delete question is asked.
enum TDeletePlace : int {
    dpDownloading,  // delete in the downloading list
    dpDownloaded,   // delete in the downloaded list
    dpRecycled,     // 彻底删除 in the recycle bin
    dpCleanBin,     // 清空 of the recycle bin
};

// The question of a delete at Place: the question as it always read, then how many
// tasks with up to three song names (Names in selection order, Count in all),
// how many of them are downloading now (Running, downloading list only), and
// what Yes does with the box clear and with it ticked.
TTaskQuestion DeleteQuestion(TDeletePlace Place, const QStringList &Names, int Count, int Running = 0);
// "1 个任务：《A》", "5 个任务：《A》、《B》、《C》等".
QString TaskCountText(const QStringList &Names, int Count);

// Asks DeleteQuestion (through ConfirmCheckedDlg, the check box
// DeleteFilesCheckText); a selection without a task asks nothing. Yes (6):
// the selected tasks go to the recycle bin; Yes with the box ticked (8):
// they are deleted with their files; any other answer changes nothing. The
// downloading list unbooks and pauses the tasks first and shares its speed
// out again after. The list's AfterTaskDelete fires once, after all, with
// the selection text as given (for "*" the numbers taken, joined by ",").
// The recycled list deletes (6: rows only, 8: rows and files).
// The results mean nothing.
int DeleteTasks(TDownloadingDataList *List, const QString &FileNumbers);
int DeleteTasks(TDownloadedDataList *List, const QString &FileNumbers);
bool DeleteTasks(TRecycledDataList *List, const QString &FileNumbers);
// Asks the clean question (nothing when the bin is empty); 6 empties the
// bin, 8 empties it with the files.
bool CleanTasks(TRecycledDataList *List);
// Restores each selected task, without a question.
bool RestoreTasks(TRecycledDataList *List, const QString &FileNumbers);

// Without a signed-in user (UserId not above 0) fires OnValidate(1) and does
// nothing. Otherwise books every selected task for UserId and Portals and
// starts the first ones while worker slots are free: with F free slots
// (DownThreadCountMax - DownThreadCount, taken once), the task at position k
// of the selection (numbers not found count too) starts when k < F; the rest
// wait for the scheduler. Then shares the speed out again. StartNow false
// (a paused download hour) only books them: the scheduler starts them when
// the hour ends.
// A task that failed for its folder (or whose folder is gone) goes to
// DownloadPath first, with the part downloaded so far (TaskNeedsNewFolder,
// TDownTaskData::MoveATask); one whose part cannot be moved is left as it is
// and its number added to Blocked (for StartTasksAnew: no question is asked
// here, so a page may wait for the answer), and so is one whose failed run
// is still going (it is asked to end; counted as started: StartTasksAnew
// moves and starts it once it has ended). Started, when given, receives how many tasks were
// booked or started.
bool StartTasks(TDownloadingDataList *List, const QString &FileNumbers, int UserId, TPortals *Portals,
                bool StartNow = true, const QString &DownloadPath = QString(), int *Started = nullptr,
                QStringList *Blocked = nullptr);
// For each task of Numbers that still needs a new folder: asks whether to
// begin it anew in DownloadPath (its partial file, which could not move,
// stays where it is); Yes moves it there without that part and starts it as
// StartTasks does. A task whose run is still ending is left for later, its
// number added to Busy. Answers how many started.
int StartTasksAnew(TDownloadingDataList *List, const QStringList &Numbers, const QString &DownloadPath, int UserId,
                   TPortals *Portals, bool StartNow = true, QStringList *Busy = nullptr);
// The numbers of the failed tasks (state dksError), in list order, joined
// by ","; "" when none failed.
QString FailedTaskNumbers(TDownloadingDataList *List);
// The numbers of the tasks booked to download (downloading or waiting for a
// slot), in list order, joined by ","; "" when none is.
QString BookedTaskNumbers(TDownloadingDataList *List);
// Unbooks and pauses each selected task; then shares the speed out again.
bool StopTasks(TDownloadingDataList *List, const QString &FileNumbers);
// Opens the finished file (TargetDir + TargetFile) with its program when it
// exists; false when the task or file is missing.
bool PlayTask(TDownloadedDataList *List, const QString &FileNumber);
// Shows the finished file in the file manager; false when the task or the
// file is missing (MissingFile tells which).
bool FolderTask(TDownloadedDataList *List, const QString &FileNumber);
// The path of the finished file of the task numbered FileNumber when that
// file is gone; "" when it is there or the list does not hold the task.
QString MissingFile(TDownloadedDataList *List, const QString &FileNumber);
// The way out of a finished task whose file is gone: asks whether to
// download the song again (nothing is asked and false answered when the
// file is there or the task unknown). Yes: the task leaves the downloaded
// list (its row only) and its song is added as a new download in
// DownloadPath for UserId, as BatchAddTasks adds it (on a batch thread, its
// rights asked first as there). Without a signed-in user fires the
// downloading list's OnValidate(1) instead. True when the song was handed
// to the add.
bool DownloadAgain(TDownloadedDataList *List, TDownloadingDataList *Downloading, const QString &FileNumber,
                   const QString &DownloadPath, int UserId, TPortals *Portals);

// The batch add: the JSON array of song files SongFileInfos becomes new
// booked download tasks in DownloadPath for UserId, in one update bracket,
// announced by one AfterTaskAdd; then the speed is shared out again. A file
// without a number, or whose number any list already holds, is skipped; a
// text that is not an array of song files adds nothing and fires nothing.
// Before that, with a service client, the service is asked for each new
// song's rights: a song it refuses to the user's membership level is not
// added, and OnRefuse tells of those songs once (no more is asked once the
// service does not answer). Without a signed-in user fires OnValidate(1) and
// does nothing.
void BatchAddTasks(TDownloadingDataList *List, const QString &SongFileInfos, const QString &DownloadPath,
                   TPortals *Portals, int UserId);
// BatchAddTasks of song files already read.
void BatchAddSongFiles(TDownloadingDataList *List, const TZantSongFiles &Files, const QString &DownloadPath,
                       TPortals *Portals, int UserId);
// The batch import: each task file of Files that no list holds yet is
// attached and added, with DownloadPath as its folder, booked for UserId;
// otherwise as BatchAddTasks. A file that cannot be read is skipped.
void BatchImportTasks(TDownloadingDataList *List, const QStringList &Files, const QString &DownloadPath,
                      TPortals *Portals, int UserId);

// The threads that run the batch routines. Created suspended; Start() runs
// the routine on the thread, which frees itself when done. The list waits
// in its destructor for threads created on it, which stop after the file
// they are at.
class TBatchAddTaskThread : public QThread
{
public:
    TBatchAddTaskThread(TDownloadingDataList *DownloadingList, const QString &SongFileInfos,
                        const QString &DownloadPath, int UserId, TPortals *Portals);
    // The same for song files already read.
    TBatchAddTaskThread(TDownloadingDataList *DownloadingList, const TZantSongFiles &SongFiles,
                        const QString &DownloadPath, int UserId, TPortals *Portals);
    ~TBatchAddTaskThread() override;
    // Starts the thread; it frees itself when it ends.
    void Start();
    // The routine, on the calling thread.
    void Execute();

protected:
    void run() override;

private:
    TDownloadingDataList *FDownloadingList;
    QString FSongFileInfos;
    std::optional<TZantSongFiles> FSongFiles;  // set: these instead of FSongFileInfos
    QString FDownloadPath;
    int FUserId;
    TPortals *FPortals;
    std::unique_ptr<TDownloadingDataList::TBatchUse> FUse;
};

class TBatchImportTaskThread : public QThread
{
public:
    TBatchImportTaskThread(TDownloadingDataList *DownloadingList, const QStringList &Files,
                           const QString &DownloadPath, int UserId, TPortals *Portals);
    ~TBatchImportTaskThread() override;
    void Start();
    void Execute();

protected:
    void run() override;

private:
    TDownloadingDataList *FDownloadingList;
    QStringList FFiles;
    QString FDownloadPath;
    int FUserId;
    TPortals *FPortals;
    std::unique_ptr<TDownloadingDataList::TBatchUse> FUse;
};

// The page's Downloading.AddTasks: starts a TBatchAddTaskThread and returns
// at once.
void AddTasks(TDownloadingDataList *List, const QString &SongFiles, const QString &DownloadPath, int UserId,
              TPortals *Portals);
// The page's Downloading.ImportTasks: asks for task files ("任务配置文件|*.cf",
// several at once). Cancelled: nothing, false. Otherwise the folder of the
// first file is the download path of a TBatchImportTaskThread started on the
// files, and is stored as the import folder of AppData (when given); true.
bool ImportTasks(TDownloadingDataList *List, int UserId, TPortals *Portals, TZantAppData *AppData);

// The FTP downloads' proxy as the page's settings dialog edits it.
struct TProxySettings
{
    QString Host;
    int Port = -1;  // -1: no port set
    QString UserName;
    QString Password;

    // "" for -1, else the decimal text.
    static QString PortAsString(int Value);
    // -1 for "" and for a text that is not a decimal integer.
    static int PortAsInteger(const QString &Value);

    bool operator==(const TProxySettings &) const = default;
};

// The proxy of the settings keys "Proxy_Host", "Proxy_Port",
// "Proxy_UserName" and "Proxy_Password"; none on failure or without AppData.
std::optional<TProxySettings> GetProxySetting(TZantAppData *AppData);
// Stores the proxy's four values under those keys, in that order, each only
// when the one before was stored; false without AppData or when a store fails
// (the keys stored before it stay).
bool SetProxySetting(TZantAppData *AppData, const TProxySettings &Proxy);
