#include "DownTaskDatas.h"

#include "DateTime.h"
#include "DownSongTasks.h"
#include "DownTaskLists.h"
#include "DownTaskTexts.h"
#include "Paths.h"
#include "TaskFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <SQLiteCpp/SQLiteCpp.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// How long a connection waits for another writer before it gives up. Writes
// are single short statements, so this is only reached when something hangs.
constexpr int BusyTimeoutMs = 10000;

// The tables, created when the file lacks them. The 0 defaults matter: a new
// row must fall into the downloading list (Completed=0, Recycled=0).
const char *const CreateStatements[] = {
    "create table if not exists MyTaskList (TaskId integer primary key autoincrement, "
    "TaskNumber text not null unique, TaskName text default '', TaskDataFile text default '', "
    "DownDataFile text default '', TargetDir text default '', TargetFile text default '', "
    "WorkSize integer default 0, UsedTime real default 0, StartTime real default 0, "
    "EndTime real default 0, Prepared integer default 0, Completed integer default 0, "
    "Recycled integer default 0, OrderNumber integer default 0)",
    "create index if not exists MyTaskList_OrderNumber on MyTaskList (OrderNumber)",
    "create table if not exists SongFiles (FileNumber text not null unique, Quality integer default 0, "
    "MultimediaContainer text default '', AudioCoded text default '', VideoCoded text default '', "
    "AudioResolution text default '', VideoResolution text default '', AudioCount integer default 0, "
    "Duration integer default 0, FileSize integer default 0, SongNumber text default '', "
    "SongName text default '', Version text default '', SingerName text default '', "
    "LanguageName text default '', AlbumName text default '', Description text default '')",
};

const char *const LoadStatement =
    "select t.TaskNumber,t.TaskName,t.TaskDataFile,t.DownDataFile,t.TargetDir,t.TargetFile,t.WorkSize,"
    "t.UsedTime,t.StartTime,t.EndTime,t.Prepared,t.Completed,t.Recycled,t.OrderNumber,f.Quality,"
    "f.Duration,f.FileSize,f.AudioCount,f.MultimediaContainer,f.AudioCoded,f.VideoCoded,"
    "f.AudioResolution,f.VideoResolution,f.SongNumber,f.SongName,Version,SingerName,LanguageName,"
    "AlbumName,Description,t.ServerFileSize,t.ServerFileTime,t.FileSha256 from MyTaskList t left join SongFiles f on t.tasknumber=f.filenumber %s "
    "Order By OrderNumber desc ,TaskId asc";
const char *const MaxOrderStatement = "select ifnull(Max(OrderNumber),0) as MaxOrderNumber from MyTaskList";
const char *const InsertTaskStatement =
    "insert into MyTaskList (TaskNumber,TaskName,TaskDataFile,DownDataFile,TargetDir,TargetFile,"
    "OrderNumber) values (:TaskNumber,:TaskName,:TaskDataFile,:DownDataFile,:TargetDir,:TargetFile,"
    ":OrderNumber);";
const char *const ReplaceSongFileStatement =
    "replace into SongFiles (FileNumber, Quality, MultimediaContainer, AudioCoded, VideoCoded, "
    "AudioResolution, VideoResolution, AudioCount, Duration, FileSize,SongNumber, SongName, Version, "
    "SingerName, LanguageName, AlbumName, Description) values (:FileNumber, :Quality, "
    ":MultimediaContainer, :AudioCoded, :VideoCoded, :AudioResolution, :VideoResolution, :AudioCount, "
    ":Duration, :FileSize, :SongNumber, :SongName, :Version, :SingerName, :LanguageName, :AlbumName, "
    ":Description);";
const char *const UpdateStatement =
    "update MyTaskList set TargetDir=:TargetDir, TargetFile=:TargetFile, WorkSize=:WorkSize, "
    "UsedTime=:UsedTime, StartTime=:StartTime, EndTime=:EndTime, Prepared=:Prepared, "
    "Completed=:Completed, ServerFileSize=:ServerFileSize, ServerFileTime=:ServerFileTime, "
    "FileSha256=:FileSha256 "
    "where TaskNumber=:TaskNumber";
const char *const RenameSelectStatement =
    "select TaskNumber,TaskName,TaskDataFile,DownDataFile from MyTaskList where TaskNumber=:TaskNumber";
const char *const RenameUpdateStatement =
    "update MyTaskList set TaskName=:TaskName, TaskDataFile=:TaskDataFile, DownDataFile=:DownDataFile "
    "where TaskNumber=:TaskNumber";
const char *const MoveStatement =
    "update MyTaskList set TargetDir=:TargetDir, TaskDataFile=:TaskDataFile, DownDataFile=:DownDataFile, "
    "WorkSize=:WorkSize where TaskNumber=:TaskNumber";
const char *const RecycleStatement = "update MyTaskList Set Recycled=1 where TaskNumber=:TaskNumber";
const char *const RestoreStatement = "update MyTaskList Set Recycled=0 where TaskNumber=:TaskNumber";
const char *const RemoveTaskStatement = "delete from MyTaskList where TaskNumber=:TaskNumber;";
const char *const RemoveSongFileStatement = "delete from SongFiles where FileNumber=:FileNumber;";
const char *const AttachStatement =
    "replace into MyTaskList (TaskNumber,TaskName,TaskDataFile,DownDataFile,TargetDir,TargetFile,"
    "Prepared) values (:TaskNumber,:TaskName,:TaskDataFile,:DownDataFile,:TargetDir,:TargetFile,"
    ":Prepared)";
const char *const FindStatement = "select * from MyTaskList where TaskNumber=:TaskNumber";
const char *const EmptyStatement = "delete from MyTaskList";
const char *const SelectAllStatement = "select * from MyTaskList";

// What a resumed transfer compares with the server's file, so that a file
// replaced on the server between two runs is fetched from zero rather than
// spliced onto the old head. Columns older files lack are added; older
// readers name their columns and never see them.
const char *const ServerColumns[][2] = {
    {"ServerFileSize", "alter table MyTaskList add column ServerFileSize integer default -1"},
    {"ServerFileTime", "alter table MyTaskList add column ServerFileTime integer default -1"},
    // The finished file's SHA-256, what the check of downloaded songs compares with.
    {"FileSha256", "alter table MyTaskList add column FileSha256 text default ''"},
};

void AddServerColumns(SQLite::Database &Db)
{
    QSet<QString> have;
    SQLite::Statement columns(Db, "pragma table_info(MyTaskList)");
    while (columns.executeStep())
        have.insert(QString::fromUtf8(columns.getColumn(1).getText()));
    for (const auto &column : ServerColumns) {
        if (!have.contains(QLatin1String(column[0])))
            Db.exec(column[1]);
    }
}

// Indexes that let the start find a list's rows without reading every row:
// the downloading list's load and the counts of the other two, which the
// window waits for (at a hundred thousand finished tasks some 70 ms of
// reading the whole table). An index changes nothing in the rows; a reader
// that does not know it ignores it, and a writer keeps it up by itself.
const char *const ListIndexStatements[] = {
    "create index if not exists MyTaskList_List on MyTaskList (Completed, Recycled)",
    "create index if not exists MyTaskList_Recycled on MyTaskList (Recycled)",
};

void AddListIndexes(SQLite::Database &Db)
{
    for (const char *statement : ListIndexStatements)
        Db.tryExec(statement);
}

const QString NotRecognised = QStringLiteral("未能识别任务文件");

// The statements' filter of each task type.
const char *Filter(TDownTaskType TaskType)
{
    switch (TaskType) {
    case dttDownloading:
        return " where Completed=0 and Recycled=0";
    case dttDownloaded:
        return " where Completed=1 and Recycled=0";
    case dttRecycled:
        return " where Recycled=1";
    case dttUnknown:
        break;
    }
    return "";
}

// Held around the write statements of insert, update, rename and attach, by
// all stores of the process.
std::mutex GTableLock;
// Held while a task file is rewritten, so two rewrites never interleave.
std::mutex GTaskFileLock;

// The order-number counter of each store file; 0 = not read yet. Every store
// on the same file shares it; creating a store resets it.
std::mutex GCounterLock;
QHash<QString, qint64> GOrderCounters;

// How often the write-ahead log is folded back into the file while the store
// is in use: a copy of tasklist.dat alone (without its "-wal" file) is at most
// this far behind.
constexpr int CheckpointEveryMs = 2000;

// While any store of the process works on a file, one connection stays open
// on it. Without it the last connection of every operation would fold the
// write-ahead log back into the file and remove it, a costly step for each
// progress update. Instead a thread of the keeper folds the log back every
// CheckpointEveryMs (a pass with nothing new to fold costs no flush), and the
// last store to go folds it back whole and removes it.
class TFileKeeper
{
public:
    explicit TFileKeeper(std::unique_ptr<SQLite::Database> Connection)
        : FConnection(std::move(Connection))
    {
        // A standard thread, joined below: the join orders the thread's last
        // use of the connection, the lock and the condition before this
        // destructor's, for race checkers too (QThread::wait does so through
        // Qt's own locking, which they cannot see).
        FThread = std::thread([this] { Run(); });
    }
    ~TFileKeeper()
    {
        {
            std::lock_guard lock(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
        // The connection is this thread's again.
        FConnection->tryExec("pragma wal_checkpoint(TRUNCATE)");
    }
    TFileKeeper(const TFileKeeper &) = delete;
    TFileKeeper &operator=(const TFileKeeper &) = delete;

    int Users = 0;

private:
    // On the keeper's thread; the only user of the connection while it runs.
    // A passive checkpoint waits for nobody: what a reader still needs is
    // folded back by a later pass.
    void Run()
    {
        std::unique_lock lock(FLock);
        while (!FWake.wait_for(lock, std::chrono::milliseconds(CheckpointEveryMs), [this] { return FStop; })) {
            lock.unlock();
            FConnection->tryExec("pragma wal_checkpoint(PASSIVE)");
            lock.lock();
        }
    }

    std::unique_ptr<SQLite::Database> FConnection;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::thread FThread;
};
std::mutex GKeepersLock;
std::map<QString, std::unique_ptr<TFileKeeper>> GKeepers;

std::string Utf8(const QString &Text)
{
    return Text.toStdString();
}

QString Text(const SQLite::Column &Column)
{
    return QString::fromUtf8(Column.getText(""));
}

// The texts many rows repeat (the folder, the codecs, the singer, the
// language): one shared copy per distinct value while a list is read, so a
// hundred thousand tasks do not hold a hundred thousand copies of each.
class TSharedTexts
{
public:
    QString operator()(const SQLite::Column &Column)
    {
        const char *text = Column.getText("");
        const int size = Column.getBytes();
        const QByteArray key = QByteArray::fromRawData(text, size);
        const auto found = FTexts.constFind(key);
        if (found != FTexts.cend())
            return found.value();
        const QString value = QString::fromUtf8(text, size);
        FTexts.insert(QByteArray(text, size), value);
        return value;
    }

private:
    QHash<QByteArray, QString> FTexts;
};

// A date-time column: the day count the store writes; a text in the usual
// date-time forms or a number is read as well (files written elsewhere).
double ReadDate(const SQLite::Column &Column)
{
    if (Column.isNull())
        return 0;
    if (Column.isInteger() || Column.isFloat())
        return Column.getDouble();
    const QString text = Text(Column).trimmed();
    bool isNumber = false;
    const double number = text.toDouble(&isNumber);
    if (isNumber)
        return number;
    for (const QString &format : {QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                                  QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"), QStringLiteral("yyyy-MM-ddTHH:mm:ss"),
                                  QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"), QStringLiteral("yyyy-MM-dd")}) {
        const QDateTime value = QDateTime::fromString(text, format);
        if (value.isValid())
            return Platform::FromQDateTime(value);
    }
    return 0;
}

// How a connection commits.
enum class TCommit {
    // With the write-ahead log a commit needs no flush to the disk; a power
    // failure may lose the last progress reports (fetched again from the
    // data file's size) but never damages the file.
    Fast,
    // Flushed before the commit returns: for the commits that move tasks
    // between the lists (add, complete, renew, recycle, restore, delete). A
    // completion lost to a power failure would fetch the song again.
    Durable,
};

std::unique_ptr<SQLite::Database> OpenConnection(const QString &DatabaseFile, TCommit Commit = TCommit::Fast)
{
    auto db = std::make_unique<SQLite::Database>(
        Utf8(DatabaseFile), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, BusyTimeoutMs);
    db->tryExec(Commit == TCommit::Durable ? "pragma synchronous=FULL" : "pragma synchronous=NORMAL");
    return db;
}

// Texts are bound as UTF-8, an empty text as '' (never NULL).
void BindText(SQLite::Statement &Query, const char *Name, const QString &Value)
{
    Query.bind(Name, Utf8(Value));
}

void BindSongFile(SQLite::Statement &Query, const QString &FileNumber, const TZantSongFile &File)
{
    const TZantSongInfo &song = File.SongInfo;
    BindText(Query, ":FileNumber", FileNumber);
    Query.bind(":Quality", File.Quality);
    BindText(Query, ":MultimediaContainer", File.MultimediaContainer);
    BindText(Query, ":AudioCoded", File.AudioCoded);
    BindText(Query, ":VideoCoded", File.VideoCoded);
    BindText(Query, ":AudioResolution", File.AudioResolution);
    BindText(Query, ":VideoResolution", File.VideoResolution);
    Query.bind(":AudioCount", File.AudioCount);
    Query.bind(":Duration", File.Duration);
    Query.bind(":FileSize", File.FileSize);
    BindText(Query, ":SongNumber", song.SongNumber);
    BindText(Query, ":SongName", song.SongName);
    BindText(Query, ":Version", song.Version);
    BindText(Query, ":SingerName", song.SingerName);
    BindText(Query, ":LanguageName", song.LanguageName);
    BindText(Query, ":AlbumName", song.AlbumName);
    BindText(Query, ":Description", song.Description);
}

QString FileNamePart(const QString &Path)
{
    return QFileInfo(Path).fileName();
}

// The values of a task as its task file holds them.
TTaskFileData TaskFileDataOf(const TDownSongTask &Task)
{
    TTaskFileData data;
    data.TaskName = Task.TaskName();
    data.TaskNumber = Task.TaskNumber();
    data.TargetDir = Task.TargetDir();
    data.TargetFile = Task.TargetFile();
    data.DownDataFile = FileNamePart(Task.DownDataFile());
    data.WorkSize = Task.WorkSize();
    data.UsedTime = Task.UsedTime();
    data.StartTime = Task.StartTime();
    data.EndTime = Task.EndTime();
    data.Prepared = Task.Prepared();
    data.SongFile = Task.SongFileInfo();
    return data;
}

// A name from a task file that becomes a file name in the user's folders:
// one that could reach outside its folder is not accepted.
bool IsPlainName(const QString &Name)
{
    if (Name == QLatin1String(".") || Name == QLatin1String(".."))
        return false;
    return !Name.contains(u'/') && !Name.contains(u'\\');
}

// A folder as a row or a task file holds it: one written on Windows ends in
// "\\", which stands for the separator (the task adds its own "/").
QString StoredFolder(const QString &Folder)
{
    if (Folder.endsWith(u'\\'))
        return Folder.chopped(1);
    return Folder;
}

// The server file's size and time as stored; NULL (a row from before the
// columns) is unknown.
void ReadServerFile(TDownSongTask &Task, const SQLite::Column &Size, const SQLite::Column &Time)
{
    Task.SetServerFileSize(Size.isNull() ? -1 : Size.getInt64());
    Task.SetServerFileTime(Time.isNull() ? -1 : Time.getInt64());
}

// A task from a row of "select * from MyTaskList" (no song information).
std::unique_ptr<TDownSongTask> TaskFromRow(SQLite::Statement &Query)
{
    auto task = std::make_unique<TDownSongTask>();
    task->SetTaskNumber(Text(Query.getColumn("TaskNumber")));
    task->SetTaskName(Text(Query.getColumn("TaskName")));
    task->SetTaskDataFile(Text(Query.getColumn("TaskDataFile")));
    task->SetDownDataFile(Text(Query.getColumn("DownDataFile")));
    task->SetTargetDir(StoredFolder(Text(Query.getColumn("TargetDir"))));
    task->SetTargetFile(Text(Query.getColumn("TargetFile")));
    task->SetWorkSize(Query.getColumn("WorkSize").getInt64());
    task->SetUsedTime(Query.getColumn("UsedTime").getDouble());
    task->SetOrderNumber(Query.getColumn("OrderNumber").getInt());
    task->SetStartTime(ReadDate(Query.getColumn("StartTime")));
    task->SetEndTime(ReadDate(Query.getColumn("EndTime")));
    task->SetPrepared(Query.getColumn("Prepared").getInt() != 0);
    task->SetCompleted(Query.getColumn("Completed").getInt() != 0);
    task->SetRecycled(Query.getColumn("Recycled").getInt() != 0);
    ReadServerFile(*task, Query.getColumn("ServerFileSize"), Query.getColumn("ServerFileTime"));
    task->SetFileSha256(Text(Query.getColumn("FileSha256")));
    return task;
}

// What a run stopped right after storing a task as completed may have left:
// the task file (or its temporary copy, from a late report) and the data file
// as a second name of the song. The paths are the ones the row stored.
struct TFinishedFiles
{
    QString TaskNumber;
    QString TaskFile;
    QString DataFile;
    QString SongFile;
};

QString PathKey(const QString &Path)
{
    return Path.isEmpty() ? QString() : QDir::cleanPath(Path);
}

// Tidies after the finished tasks, but only files that no other task names:
// two versions of one song share a task name, and so the names of their task
// and data files, and the unfinished one's files must stay. Other tasks are
// counted with the names stored in their rows and the ones they take once
// loaded (their folder and name).
void TidyFinished(const QString &DatabaseFile, const std::vector<TFinishedFiles> &Finished)
{
    QHash<QString, QStringList> namedBy;  // path -> task numbers
    try {
        auto db = OpenConnection(DatabaseFile);
        SQLite::Statement query(*db, "select TaskNumber,TaskName,TaskDataFile,DownDataFile,TargetDir from MyTaskList");
        while (query.executeStep()) {
            const QString number = Text(query.getColumn(0));
            TDownSongTask probe;
            probe.SetTaskName(Text(query.getColumn(1)));
            probe.SetTargetDir(StoredFolder(Text(query.getColumn(4))));
            for (const QString &path : {Text(query.getColumn(2)), Text(query.getColumn(3)),
                                        probe.TaskDataFile(), probe.DownDataFile()}) {
                if (!path.isEmpty())
                    namedBy[PathKey(path)].append(number);
            }
        }
    } catch (const std::exception &) {
        return;  // without knowing the other tasks nothing is provably spare
    }
    const auto onlyMine = [&](const QString &Path, const QString &Number) {
        if (Path.isEmpty())
            return false;
        for (const QString &other : namedBy.value(PathKey(Path)))
            if (other != Number)
                return false;
        return true;
    };
    for (const TFinishedFiles &files : Finished) {
        if (onlyMine(files.DataFile, files.TaskNumber))
            RemoveSpareName(files.DataFile, files.SongFile);
        if (onlyMine(files.TaskFile, files.TaskNumber)) {
            std::lock_guard lock(GTaskFileLock);
            QFile::remove(files.TaskFile);
        }
    }
}

void RemoveFile(const QString &Path)
{
    if (!Path.isEmpty())
        QFile::remove(Path);
}

// The task file and, for a completed task, the finished file, else the data file.
void DeleteTaskFiles(const TDownSongTask &Task)
{
    try {
        RemoveTaskFile(Task.TaskDataFile());
        if (Task.Completed()) {
            const QString target = Task.TargetFile();
            if (!target.isEmpty())
                RemoveFile(Task.TargetDir() + target);
        } else {
            RemoveFile(Task.DownDataFile());
        }
    } catch (...) {
    }
}

// Runs a statement that takes only :TaskNumber (the moves in and out of the
// recycle bin, durably); the rows changed, 0 on error.
int ExecForTask(const QString &DatabaseFile, const char *Statement, const QString &TaskNumber)
{
    try {
        auto db = OpenConnection(DatabaseFile, TCommit::Durable);
        SQLite::Statement query(*db, Statement);
        BindText(query, ":TaskNumber", TaskNumber);
        return query.exec();
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace

// -------------------------------------------------------------- TDownTaskData

TDownTaskData::TDownTaskData(const QString &FileName)
    : FTaskListFile(FileName),
      FDatabaseFile(QDir::cleanPath(QDir(Platform::StoreFolder()).filePath(FileName)))
{
    FConnectionString = QStringLiteral("Database=") + FDatabaseFile
                        + QStringLiteral(";DriverID=SQLite;OpenMode=CreateUTF8;LockingMode=Normal;SharedCache=False");
    {
        std::lock_guard lock(GCounterLock);
        GOrderCounters[FDatabaseFile] = 0;
    }
    {
        std::lock_guard lock(GKeepersLock);
        std::unique_ptr<TFileKeeper> &keeper = GKeepers[FDatabaseFile];
        if (!keeper) {
            try {
                auto db = OpenConnection(FDatabaseFile);
                // Kept in the file: every later connection finds the log mode.
                db->tryExec("pragma journal_mode=WAL");
                for (const char *statement : CreateStatements)
                    db->exec(statement);
                AddServerColumns(*db);
                AddListIndexes(*db);
                keeper = std::make_unique<TFileKeeper>(std::move(db));
            } catch (const std::exception &) {
            }
        }
        if (keeper)
            ++keeper->Users;
        else
            GKeepers.erase(FDatabaseFile);
    }
    RunUpgradeScript();
    RunCarryover();
    // The upgrade script or the migration may have made the table anew.
    try {
        auto db = OpenConnection(FDatabaseFile);
        AddServerColumns(*db);
        AddListIndexes(*db);
    } catch (const std::exception &) {
    }
}

TDownTaskData::~TDownTaskData()
{
    // The last store on the file folds the log back into it and removes it.
    std::unique_ptr<TFileKeeper> last;
    {
        std::lock_guard lock(GKeepersLock);
        const auto found = GKeepers.find(FDatabaseFile);
        if (found != GKeepers.end() && --found->second->Users <= 0) {
            last = std::move(found->second);
            GKeepers.erase(found);
        }
    }
}

void TDownTaskData::RunUpgradeScript()
{
    const QString script = Platform::StoreFile(QStringLiteral("Upgrade.sql"));
    QFile file(script);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError)
        return;
    file.close();
    try {
        auto db = OpenConnection(FDatabaseFile);
        // A plain split: the script holds no ";" inside its literals.
        const QStringList statements = text.split(u';');
        for (const QString &piece : statements) {
            const QString statement = piece.trimmed();
            if (!statement.isEmpty())
                db->exec(Utf8(statement));
        }
    } catch (const std::exception &) {
        return;  // kept for the next creation
    }
    QFile::remove(script);
}

void TDownTaskData::RunCarryover()
{
    const QString library = Platform::ProgramFile(QStringLiteral("Carryover.so"));
    if (!QFileInfo::exists(library))
        return;
    void *handle = ::dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return;
    using TTransferTasks = void (*)();
    if (auto transfer = reinterpret_cast<TTransferTasks>(::dlsym(handle, "TransferTasks"))) {
        try {
            transfer();
        } catch (...) {
        }
    }
    ::dlclose(handle);
}

int TDownTaskData::Load(TDownSongTaskList *&_List, TDownTaskType TaskType)
{
    if (!_List)
        _List = new TDownSongTaskList();
    return Load(*_List, TaskType);
}

int TDownTaskData::Load(TDownSongTaskList &List, TDownTaskType TaskType)
{
    List.Clear();
    List.AppendTasks(ReadTasks(TaskType));
    return 0;
}

int TDownTaskData::CountTasks(TDownTaskType TaskType)
{
    try {
        auto db = OpenConnection(FDatabaseFile);
        SQLite::Statement query(*db, QStringLiteral("select count(*) from MyTaskList%1")
                                         .arg(QLatin1String(Filter(TaskType)))
                                         .toStdString());
        if (query.executeStep())
            return query.getColumn(0).getInt();
    } catch (const std::exception &) {
    }
    return 0;
}

QList<TDownSongTask *> TDownTaskData::ReadTasks(TDownTaskType TaskType)
{
    QList<TDownSongTask *> loaded;
    TSharedTexts shared;
    std::vector<TFinishedFiles> finished;
    QSet<QString> folders;
    try {
        auto db = OpenConnection(FDatabaseFile);
        SQLite::Statement query(*db, QString::asprintf(LoadStatement, Filter(TaskType)).toStdString());
        while (query.executeStep()) {
            auto task = std::make_unique<TDownSongTask>();
            const QString number = Text(query.getColumn(0));
            const QString storedTaskFile = Text(query.getColumn(2));
            const QString storedDataFile = Text(query.getColumn(3));
            task->SetTaskName(Text(query.getColumn(1)));
            task->SetTaskDataFile(storedTaskFile);
            task->SetDownDataFile(storedDataFile);
            task->SetTaskNumber(number);
            task->SetFileSize(query.getColumn(16).getInt64());
            // Derives the data and task file paths from the folder and the
            // name, whatever the row held.
            task->SetTargetDir(StoredFolder(shared(query.getColumn(4))));
            task->SetTargetFile(Text(query.getColumn(5)));
            task->SetWorkSize(query.getColumn(6).getInt64());
            task->SetUsedTime(query.getColumn(7).getDouble());
            task->SetOrderNumber(query.getColumn(13).getInt());
            task->SetStartTime(ReadDate(query.getColumn(8)));
            task->SetEndTime(ReadDate(query.getColumn(9)));
            task->SetPrepared(query.getColumn(10).getInt() != 0);
            task->SetCompleted(query.getColumn(11).getInt() != 0);
            task->SetRecycled(query.getColumn(12).getInt() != 0);

            TZantSongFile file;
            file.FileNumber = number;
            file.Quality = query.getColumn(14).getInt();
            file.Duration = query.getColumn(15).getInt();
            file.FileSize = query.getColumn(16).getInt();
            file.AudioCount = query.getColumn(17).getInt();
            file.MultimediaContainer = shared(query.getColumn(18));
            file.AudioCoded = shared(query.getColumn(19));
            file.VideoCoded = shared(query.getColumn(20));
            file.AudioResolution = shared(query.getColumn(21));
            file.VideoResolution = shared(query.getColumn(22));
            TZantSongInfo &song = file.SongInfo;
            song.SongNumber = Text(query.getColumn(23));
            song.SongName = Text(query.getColumn(24));
            song.Version = shared(query.getColumn(25));
            song.SingerName = shared(query.getColumn(26));
            song.LanguageName = shared(query.getColumn(27));
            song.AlbumName = shared(query.getColumn(28));
            song.Description = shared(query.getColumn(29));
            task->SetSongFileInfo(file);
            ReadServerFile(*task, query.getColumn(30), query.getColumn(31));
            task->SetFileSha256(Text(query.getColumn(32)));
            if (QDir::isAbsolutePath(task->TargetDir())) {
                folders.insert(task->TargetDir());
                if (task->Completed())
                    finished.push_back({number, storedTaskFile, storedDataFile, task->TargetDir() + task->TargetFile()});
            }
            loaded.append(task.release());
        }
    } catch (const std::exception &) {
        // The tasks read so far stay.
    }
    if (!finished.empty())
        TidyFinished(FDatabaseFile, finished);
    // Copies of task files whose writer was killed half-way: looked for once
    // per folder here, never when a task file is saved.
    for (const QString &folder : std::as_const(folders))
        RemoveLeftTemporaries(folder);
    return loaded;
}

int TDownTaskData::InsertATask(TDownSongTask *ATask)
{
    if (!ATask || ATask->TaskName().isEmpty())
        return 0;
    const QString number = ATask->TaskNumber();
    int rows = 0;
    try {
        auto db = OpenConnection(FDatabaseFile, TCommit::Durable);
        // The table lock also keeps two inserts from taking the same number.
        std::lock_guard table(GTableLock);
        qint64 order = 0;
        {
            std::lock_guard lock(GCounterLock);
            qint64 &counter = GOrderCounters[FDatabaseFile];
            if (counter == 0) {
                try {
                    SQLite::Statement query(*db, MaxOrderStatement);
                    if (query.executeStep())
                        counter = query.getColumn(0).getInt64();
                } catch (const std::exception &) {
                }
            }
            order = ++counter;
        }
        ATask->SetOrderNumber(int(order));

        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement insert(*db, InsertTaskStatement);
        BindText(insert, ":TaskNumber", number);
        BindText(insert, ":TaskName", ATask->TaskName());
        BindText(insert, ":TaskDataFile", ATask->TaskDataFile());
        BindText(insert, ":DownDataFile", ATask->DownDataFile());
        BindText(insert, ":TargetDir", ATask->TargetDir());
        BindText(insert, ":TargetFile", ATask->TargetFile());
        insert.bind(":OrderNumber", int64_t(order));
        int written = insert.exec();
        SQLite::Statement song(*db, ReplaceSongFileStatement);
        BindSongFile(song, number, ATask->SongFileInfo());
        written += song.exec();
        transaction.commit();
        rows = written;
    } catch (const std::exception &) {
        rows = 0;
    }
    const QString taskFile = ATask->TaskDataFile();
    if (rows > 0 && !taskFile.isEmpty()) {
        const TTaskFileData data = TaskFileDataOf(*ATask);
        std::lock_guard lock(GTaskFileLock);
        WriteTaskFile(taskFile, data);
    }
    return rows;
}

int TDownTaskData::UpdateATask(TDownSongTask *ATask)
{
    return UpdateATask(ATask, false);
}

int TDownTaskData::UpdateATask(TDownSongTask *ATask, bool MovesList)
{
    if (!ATask || ATask->TaskName().isEmpty())
        return 0;
    // A running transfer's interim progress: the row and the task file take
    // the figure with the worker's next stored report (at most a few seconds
    // later, and always at the transfer's end).
    if (!MovesList && ATask->InterimProgress() && !ATask->Completed())
        return 0;
    const TTaskFileData data = TaskFileDataOf(*ATask);
    const QString taskFile = ATask->TaskDataFile();
    bool completed = false;
    int rows = 0;
    try {
        auto db = OpenConnection(FDatabaseFile);
        SQLite::Statement query(*db, UpdateStatement);
        std::lock_guard table(GTableLock);
        // Read under the table lock: a progress report overtaken by the one
        // that stores the completion must not store the task as unfinished
        // again (the next start would fetch the song a second time).
        completed = ATask->Completed();
        // A completion moves the task to the downloaded list: flushed at once.
        if (completed || MovesList)
            db->tryExec("pragma synchronous=FULL");
        BindText(query, ":TargetDir", data.TargetDir);
        BindText(query, ":TargetFile", data.TargetFile);
        query.bind(":WorkSize", int64_t(data.WorkSize));
        query.bind(":UsedTime", data.UsedTime);
        query.bind(":StartTime", data.StartTime);
        query.bind(":EndTime", data.EndTime);
        query.bind(":Prepared", data.Prepared ? 1 : 0);
        query.bind(":Completed", completed ? 1 : 0);
        query.bind(":ServerFileSize", int64_t(ATask->ServerFileSize()));
        query.bind(":ServerFileTime", int64_t(ATask->ServerFileTime()));
        BindText(query, ":FileSha256", ATask->FileSha256());
        BindText(query, ":TaskNumber", data.TaskNumber);
        rows = query.exec();
    } catch (const std::exception &) {
        rows = 0;
    }
    std::lock_guard lock(GTaskFileLock);
    // Asked again under the lock: a late report must not write the task file
    // back after the completion removed it.
    if (completed || ATask->Completed()) {
        RemoveTaskFile(taskFile);
    } else if (rows > 0 && !taskFile.isEmpty()) {
        // Only for a task that is still stored: a late report of a task that
        // was deleted meanwhile must not bring its task file back.
        UpdateTaskFile(taskFile, data);
    }
    return rows;
}

void TDownTaskData::RenameATask(TDownSongTask *ATask, const QString &NewName)
{
    Q_UNUSED(NewName);  // the task already carries its new name and paths
    if (!ATask || ATask->TaskName().isEmpty())
        return;
    const QString number = ATask->TaskNumber();
    const QString name = ATask->TaskName();
    const QString taskFile = ATask->TaskDataFile();
    const QString dataFile = ATask->DownDataFile();
    QString oldTaskFile;
    QString oldDataFile;
    int rows = 0;
    try {
        auto db = OpenConnection(FDatabaseFile);
        std::lock_guard table(GTableLock);
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        bool found = false;
        {
            SQLite::Statement select(*db, RenameSelectStatement);
            BindText(select, ":TaskNumber", number);
            if (select.executeStep()) {
                found = true;
                oldTaskFile = Text(select.getColumn(2));
                oldDataFile = Text(select.getColumn(3));
            }
        }
        if (found) {
            SQLite::Statement update(*db, RenameUpdateStatement);
            BindText(update, ":TaskName", name);
            BindText(update, ":TaskDataFile", taskFile);
            BindText(update, ":DownDataFile", dataFile);
            BindText(update, ":TaskNumber", number);
            rows = update.exec();
        }
        transaction.commit();
    } catch (const std::exception &) {
        rows = 0;
    }
    if (rows <= 0)
        return;
    std::lock_guard lock(GTaskFileLock);
    if (!oldTaskFile.isEmpty()) {
        RenameInTaskFile(oldTaskFile, name, FileNamePart(dataFile));
        if (oldTaskFile != taskFile)
            QFile::rename(oldTaskFile, taskFile);
    }
    if (!oldDataFile.isEmpty() && oldDataFile != dataFile)
        QFile::rename(oldDataFile, dataFile);
}

namespace {

// Moves File to Target, also across filesystems; false (and Target not left
// half written) when it cannot.
bool MoveFile(const QString &File, const QString &Target, QString &Why)
{
    if (QFile::exists(Target) && !QFile::remove(Target)) {
        Why = QStringLiteral("无法替换 ") + Target;
        return false;
    }
    if (QFile::rename(File, Target))
        return true;
    QFile source(File);
    if (!source.copy(Target)) {
        Why = source.errorString();
        QFile::remove(Target);
        return false;
    }
    // The copy is whole; an old folder that refuses the removal keeps a
    // stray copy, nothing is lost.
    QFile::remove(File);
    return true;
}

bool SameFolder(const QString &A, const QString &B)
{
    return QDir::cleanPath(A) == QDir::cleanPath(B);
}

} // namespace

bool TaskNeedsNewFolder(const TDownSongTask &Task, const QString &DownloadPath)
{
    const QString folder = Task.TargetDir();
    if (DownloadPath.isEmpty() || Task.Completed() || SameFolder(folder, DownloadPath))
        return false;
    const TFailureClass failure = Task.OnError() ? Task.ErrorClass() : TFailureClass::None;
    const bool unusable = failure == TFailureClass::DiskFull || failure == TFailureClass::FolderNotWritable
        || (!folder.isEmpty() && !QFileInfo(folder).isDir());
    return unusable && IsFolderWritable(DownloadPath);
}

bool TDownTaskData::MoveATask(TDownSongTask *ATask, const QString &NewDir, QString &Why, bool StartOver)
{
    if (!ATask || NewDir.isEmpty() || ATask->HasDownloadThrd() || ATask->Completed()) {
        Why = QStringLiteral("任务正在下载或已完成");
        return false;
    }
    const QString oldDir = ATask->TargetDir();
    const QString oldData = ATask->DownDataFile();
    const QString oldTaskFile = ATask->TaskDataFile();
    ATask->SetTargetDir(NewDir);
    const QString newData = ATask->DownDataFile();
    const QString newTaskFile = ATask->TaskDataFile();
    qint64 kept = 0;
    if (!StartOver && !oldData.isEmpty() && QFileInfo(oldData).isFile()) {
        if (!MoveFile(oldData, newData, Why)) {
            ATask->SetTargetDir(oldDir);
            return false;
        }
        kept = QFileInfo(newData).size();
    }
    // The data file is where the transfer resumes; what was counted beyond
    // it is fetched again.
    ATask->SetWorkSize(kept);
    int rows = 0;
    try {
        auto db = OpenConnection(FDatabaseFile);
        std::lock_guard table(GTableLock);
        db->tryExec("pragma synchronous=FULL");
        SQLite::Statement update(*db, MoveStatement);
        BindText(update, ":TargetDir", ATask->TargetDir());
        BindText(update, ":TaskDataFile", newTaskFile);
        BindText(update, ":DownDataFile", newData);
        update.bind(":WorkSize", int64_t(kept));
        BindText(update, ":TaskNumber", ATask->TaskNumber());
        rows = update.exec();
    } catch (const std::exception &) {
        rows = 0;
    }
    std::lock_guard lock(GTaskFileLock);
    if (rows > 0 && !newTaskFile.isEmpty())
        WriteTaskFile(newTaskFile, TaskFileDataOf(*ATask));
    if (!oldTaskFile.isEmpty() && oldTaskFile != newTaskFile)
        RemoveTaskFile(oldTaskFile);
    return true;
}

int TDownTaskData::RecycleATask(TDownSongTask *ATask)
{
    return ATask ? ExecForTask(FDatabaseFile, RecycleStatement, ATask->TaskNumber()) : 0;
}

int TDownTaskData::RestoreATask(TDownSongTask *ATask)
{
    return ATask ? ExecForTask(FDatabaseFile, RestoreStatement, ATask->TaskNumber()) : 0;
}

int TDownTaskData::RemoveATask(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    const QString number = ATask->TaskNumber();
    try {
        auto db = OpenConnection(FDatabaseFile, TCommit::Durable);
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement task(*db, RemoveTaskStatement);
        BindText(task, ":TaskNumber", number);
        const int rows = task.exec();
        SQLite::Statement song(*db, RemoveSongFileStatement);
        BindText(song, ":FileNumber", number);
        song.exec();
        transaction.commit();
        return rows;
    } catch (const std::exception &) {
        return 0;
    }
}

int TDownTaskData::DeleteATask(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    const int rows = RemoveATask(ATask);
    DeleteTaskFiles(*ATask);
    return rows;
}

int TDownTaskData::RenewATask(TDownSongTask *ATask)
{
    if (!ATask)
        return 0;
    ATask->SetWorkSize(0);
    ATask->SetUsedTime(0);
    ATask->SetStartTime(0);
    ATask->SetEndTime(0);
    ATask->SetCompleted(false);
    ATask->SetRecycled(false);
    // Fetched anew from zero: whatever the server holds then is the file.
    ATask->SetServerFileSize(-1);
    ATask->SetServerFileTime(-1);
    ATask->SetFileSha256(QString());
    return UpdateATask(ATask, true);
}

TDownSongTask *TDownTaskData::AttachATask(const QString &TaskFile)
{
    auto task = std::make_unique<TDownSongTask>();
    try {
        TTaskFileData data;
        if (!ReadTaskFile(TaskFile, data))
            throw EDownTaskData(NotRecognised);
        // These become file names in the user's folders.
        if (!IsPlainName(data.TaskName) || !IsPlainName(data.TargetFile) || !IsPlainName(data.DownDataFile))
            throw EDownTaskData(NotRecognised);
        task->SetTaskName(data.TaskName);
        task->SetTaskNumber(data.TaskNumber);
        task->SetTaskDataFile(FileNamePart(TaskFile));
        task->SetDownDataFile(data.DownDataFile);
        task->SetTargetDir(StoredFolder(data.TargetDir));
        task->SetTargetFile(data.TargetFile);
        task->SetPrepared(data.Prepared);
        task->SetCompleted(false);
        task->SetRecycled(false);
        TZantSongFile file = data.SongFile;
        file.FileNumber.clear();
        task->SetSongFileInfo(file);
    } catch (...) {
        throw EDownTaskData(NotRecognised);
    }

    if (task->TaskNumber().isEmpty() || task->TaskName().isEmpty())
        throw EDownTaskData(QStringLiteral("未能读取到任务文件中的“编号”信息"));
    if (task->DownDataFile().isEmpty())
        throw EDownTaskData(QStringLiteral("未能读取到任务文件中的“数据文件”信息"));
    if (task->TargetDir().isEmpty())
        throw EDownTaskData(QStringLiteral("未能读取到任务文件中的“目标路径”信息"));
    if (task->SongFileInfo().SongInfo.SongNumber.isEmpty())
        throw EDownTaskData(QStringLiteral("未能读取到任务文件中的“歌曲信息”"));

    // The row names the folder the task file lies in now; the task keeps the
    // folder its file names (the caller moves it where it wants it).
    const QString folder = QFileInfo(TaskFile).absolutePath() + u'/';
    try {
        auto db = OpenConnection(FDatabaseFile, TCommit::Durable);
        std::lock_guard table(GTableLock);
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement row(*db, AttachStatement);
        BindText(row, ":TaskNumber", task->TaskNumber());
        BindText(row, ":TaskName", task->TaskName());
        BindText(row, ":TaskDataFile", task->TaskDataFile());
        BindText(row, ":DownDataFile", task->DownDataFile());
        BindText(row, ":TargetDir", folder);
        BindText(row, ":TargetFile", task->TargetFile());
        row.bind(":Prepared", task->Prepared() ? 1 : 0);
        row.exec();
        SQLite::Statement song(*db, ReplaceSongFileStatement);
        BindSongFile(song, task->TaskNumber(), task->SongFileInfo());
        song.exec();
        transaction.commit();
    } catch (const std::exception &) {
    }
    return task.release();
}

TDownSongTask *TDownTaskData::FindTask(const QString &TaskNumber)
{
    try {
        auto db = OpenConnection(FDatabaseFile);
        SQLite::Statement query(*db, FindStatement);
        BindText(query, ":TaskNumber", TaskNumber);
        if (!query.executeStep())
            return nullptr;
        return TaskFromRow(query).release();
    } catch (const std::exception &) {
        return nullptr;
    }
}

int TDownTaskData::EmptyTask(TDownTaskType TaskType)
{
    try {
        auto db = OpenConnection(FDatabaseFile, TCommit::Durable);
        return db->exec(std::string(EmptyStatement) + Filter(TaskType));
    } catch (const std::exception &) {
        return -1;
    }
}

int TDownTaskData::ClearTask(TDownTaskType TaskType)
{
    std::vector<std::unique_ptr<TDownSongTask>> tasks;
    try {
        auto db = OpenConnection(FDatabaseFile);
        SQLite::Statement query(*db, std::string(SelectAllStatement) + Filter(TaskType));
        while (query.executeStep())
            tasks.push_back(TaskFromRow(query));
    } catch (const std::exception &) {
        return -1;  // nothing deleted
    }
    // The files each task has once loaded: its paths follow its folder and name.
    for (const auto &task : tasks)
        DeleteTaskFiles(*task);
    return EmptyTask(TaskType) < 0 ? -1 : 0;
}

QString ReadTaskFileNumber(const QString &TaskFile)
{
    return ReadTaskFileElement(TaskFile, "TaskNumber");
}
