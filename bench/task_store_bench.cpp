// The task store's two hot paths: storing one progress report of a running
// download (one statement and one task-file rewrite), with an empty songs
// folder and with 20,000 songs in it (the cost must not grow with the folder),
// and loading a list of 10,000 tasks at start-up.
//
//   build/bench/task_store_bench [--benchmark_filter=...]
//
// Works in a temporary program folder on the disk of the temporary folder.
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "DownTaskLists.h"
#include "TaskFile.h"
#include "TaskStoreBackup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>

namespace {

// A program folder of its own for one benchmark.
class TSandbox
{
public:
    TSandbox()
    {
        qputenv("ZANT_PROGRAM_DIR", QFile::encodeName(FDir.path()));
        QDir().mkpath(Songs());
    }
    QString Songs() const { return FDir.path() + QStringLiteral("/songs"); }
    QString DataFile() const { return FDir.path() + QStringLiteral("/tasklist.dat"); }

private:
    QTemporaryDir FDir;
};

std::unique_ptr<TDownSongTask> NewTask(const QString &Number, const QString &Folder)
{
    auto task = std::make_unique<TDownSongTask>();
    TZantSongFile file;
    file.FileNumber = Number;
    file.Quality = 3;
    file.MultimediaContainer = QStringLiteral("MPEG-PS");
    file.FileSize = 150000000;
    file.SongInfo.SongNumber = QStringLiteral("S") + Number;
    file.SongInfo.SongName = QStringLiteral("月亮代表我的心") + Number;
    file.SongInfo.SingerName = QStringLiteral("邓丽君");
    file.SongInfo.LanguageName = QStringLiteral("国语");
    task->SetSongFileInfo(file);
    task->SetTaskNumber(Number);
    task->SetTaskName(file.SongInfo.SongName + QStringLiteral("_邓丽君_国语[高清]"));
    task->SetFileSize(file.FileSize);
    task->SetTargetDir(Folder);
    task->SetTargetFile(Number + QStringLiteral(".mpg"));
    task->SetPrepared(true);
    return task;
}

// Fills the songs folder with Count finished songs (empty files), as a
// venue's folder holds them: a progress report must not cost more with them.
void FillFolder(const QString &Folder, int Count)
{
    for (int i = 0; i < Count; ++i) {
        QFile file(Folder + QStringLiteral("/song%1.mpg").arg(i));
        file.open(QIODevice::WriteOnly);
    }
}

// One progress report stored, as a download worker does on every report:
// the row's update and the rewrite of the task file's first ten elements.
// The argument: how many other files the songs folder holds.
void BM_UpdateATask(benchmark::State &State)
{
    TSandbox sandbox;
    FillFolder(sandbox.Songs(), int(State.range(0)));
    // The three lists' stores are open on the file, as in the program.
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    TDownTaskData downloaded(QStringLiteral("tasklist.dat"));
    TDownTaskData recycled(QStringLiteral("tasklist.dat"));
    std::vector<std::unique_ptr<TDownSongTask>> tasks;
    for (int i = 0; i < 100; ++i) {
        tasks.push_back(NewTask(QString::number(100000 + i), sandbox.Songs()));
        store.InsertATask(tasks.back().get());
    }
    qint64 work = 0;
    size_t next = 0;
    for (auto _ : State) {
        TDownSongTask *task = tasks[next++ % tasks.size()].get();
        work += 65536;
        task->SetWorkSize(work);
        task->SetUsedTime(double(work) / 1e6);
        if (store.UpdateATask(task) != 1)
            State.SkipWithError("update failed");
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_UpdateATask)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

// For comparison, the same report with a connection of its own and the
// rollback journal, every commit flushed: what the store would cost without
// the write-ahead log and the connection it keeps open.
void BM_UpdatePerConnectionJournal(benchmark::State &State)
{
    TSandbox sandbox;
    FillFolder(sandbox.Songs(), int(State.range(0)));
    const QString plain = sandbox.Songs() + QStringLiteral("/../plain.dat");
    std::vector<std::unique_ptr<TDownSongTask>> tasks;
    {
        SQLite::Database db(plain.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("pragma journal_mode=DELETE");
        db.exec("create table MyTaskList (TaskId integer primary key autoincrement, TaskNumber text not null "
                "unique, TargetDir text, TargetFile text, WorkSize integer, UsedTime real, StartTime real, "
                "EndTime real, Prepared integer, Completed integer)");
        for (int i = 0; i < 100; ++i) {
            tasks.push_back(NewTask(QString::number(100000 + i), sandbox.Songs()));
            SQLite::Statement insert(db, "insert into MyTaskList (TaskNumber) values (?1)");
            insert.bind(1, tasks.back()->TaskNumber().toStdString());
            insert.exec();
            TTaskFileData data;
            data.TaskName = tasks.back()->TaskName();
            WriteTaskFile(tasks.back()->TaskDataFile(), data);
        }
    }
    qint64 work = 0;
    size_t next = 0;
    for (auto _ : State) {
        TDownSongTask *task = tasks[next++ % tasks.size()].get();
        work += 65536;
        SQLite::Database db(plain.toStdString(), SQLite::OPEN_READWRITE, 10000);
        db.exec("pragma synchronous=FULL");
        SQLite::Statement update(db, "update MyTaskList set TargetDir=?1, TargetFile=?2, WorkSize=?3, "
                                     "UsedTime=?4, StartTime=0, EndTime=0, Prepared=1, Completed=0 "
                                     "where TaskNumber=?5");
        update.bind(1, task->TargetDir().toStdString());
        update.bind(2, task->TargetFile().toStdString());
        update.bind(3, int64_t(work));
        update.bind(4, double(work) / 1e6);
        update.bind(5, task->TaskNumber().toStdString());
        if (update.exec() != 1)
            State.SkipWithError("update failed");
        TTaskFileData data;
        data.TaskName = task->TaskName();
        data.WorkSize = work;
        UpdateTaskFile(task->TaskDataFile(), data);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_UpdatePerConnectionJournal)->Arg(0)->Unit(benchmark::kMicrosecond);

// Count tasks straight into the sandbox's store, completed or not.
// Filled directly: inserting through the store would also write a task file
// per task, which loading does not read.
void FillStore(const TSandbox &Sandbox, int Count, bool Completed)
{
    {
        // Filled directly: inserting through the store would also write
        // 10,000 task files, which loading does not read.
        SQLite::Database db(Sandbox.DataFile().toStdString(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement task(db, "insert into MyTaskList (TaskNumber,TaskName,TaskDataFile,DownDataFile,"
                                   "TargetDir,TargetFile,OrderNumber,WorkSize,UsedTime,StartTime,Prepared,Completed) "
                                   "values (?1,?2,'','',?3,?4,?5,123456,12.5,43916.4,1,?6)");
        SQLite::Statement song(db, "replace into SongFiles (FileNumber, Quality, MultimediaContainer, AudioCoded, "
                                   "VideoCoded, AudioResolution, VideoResolution, AudioCount, Duration, FileSize,"
                                   "SongNumber, SongName, Version, SingerName, LanguageName, AlbumName, Description) "
                                   "values (?1,3,'MPEG-PS','MP2','MPEG-2','48kHz','720x576',2,245,150000000,?2,?3,"
                                   "'MTV','邓丽君','国语','专辑','')");
        const std::string folder = Sandbox.Songs().toStdString() + "/";
        for (int i = 0; i < Count; ++i) {
            const std::string number = std::to_string(100000 + i);
            const std::string name = "月亮代表我的心" + number;
            task.bind(1, number);
            task.bind(2, name + "_邓丽君_国语[高清]");
            task.bind(3, folder);
            task.bind(4, number + ".mpg");
            task.bind(5, i + 1);
            task.bind(6, Completed ? 1 : 0);
            task.exec();
            task.reset();
            song.bind(1, number);
            song.bind(2, "S" + number);
            song.bind(3, name);
            song.exec();
            song.reset();
        }
        transaction.commit();
    }
}

// Loading the downloading list of 10,000 tasks into an empty list, as at
// start-up: one joined query and one song task per row.
void BM_Load10000(benchmark::State &State)
{
    TSandbox sandbox;
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    FillStore(sandbox, 10000, false);
    for (auto _ : State) {
        auto list = std::make_unique<TDownSongTaskList>();
        store.Load(*list, dttDownloading);
        if (list->Count() != 10000)
            State.SkipWithError("not every task was loaded");
        State.PauseTiming();
        list.reset();
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * 10000);
}
BENCHMARK(BM_Load10000)->Unit(benchmark::kMillisecond);

// A store of 100,000 downloaded tasks at start-up: what the window waits for
// (the empty downloading list loaded, the other two lists counted) and what
// the downloaded list's loading thread does behind it.
void BM_StartOn100000(benchmark::State &State)
{
    TSandbox sandbox;
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    FillStore(sandbox, 100000, true);
    for (auto _ : State) {
        TDownSongTaskList downloading;
        store.Load(downloading, dttDownloading);
        benchmark::DoNotOptimize(store.CountTasks(dttDownloaded) + store.CountTasks(dttRecycled));
    }
}
BENCHMARK(BM_StartOn100000)->Unit(benchmark::kMillisecond);

// The steps of that start one by one, on a store of 100,000 downloaded
// tasks: the check of the store before anything opens it, the three lists'
// stores opened, the downloading list's load, the two counts.
void BM_StartStepOn100000(benchmark::State &State)
{
    TSandbox sandbox;
    {
        TDownTaskData created(QStringLiteral("tasklist.dat"));
        FillStore(sandbox, 100000, true);
    }
    for (auto _ : State) {
        switch (State.range(0)) {
        case 0:
            benchmark::DoNotOptimize(TTaskStoreBackup(sandbox.DataFile()).PrepareAtStart());
            break;
        case 1: {
            TDownTaskData a(QStringLiteral("tasklist.dat"));
            TDownTaskData b(QStringLiteral("tasklist.dat"));
            TDownTaskData c(QStringLiteral("tasklist.dat"));
            break;
        }
        case 2: {
            TDownTaskData store(QStringLiteral("tasklist.dat"));
            TDownSongTaskList downloading;
            State.PauseTiming();
            State.ResumeTiming();
            store.Load(downloading, dttDownloading);
            break;
        }
        default: {
            TDownTaskData store(QStringLiteral("tasklist.dat"));
            benchmark::DoNotOptimize(store.CountTasks(dttDownloaded) + store.CountTasks(dttRecycled));
            break;
        }
        }
    }
}
BENCHMARK(BM_StartStepOn100000)->ArgName("step")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Bytes of the heap in use (glibc's count of what is handed out).
double HeapInUse()
{
    return double(mallinfo2().uordblks);
}

// Also what a read task holds of the heap, all it points to included (the
// heap in use with the tasks read, less before, per task), and the size of
// the task object alone.
void BM_ReadDownloaded100000(benchmark::State &State)
{
    TSandbox sandbox;
    TDownTaskData store(QStringLiteral("tasklist.dat"));
    FillStore(sandbox, 100000, true);
    double perTask = 0;
    for (auto _ : State) {
        const double before = HeapInUse();
        QList<TDownSongTask *> tasks = store.ReadTasks(dttDownloaded);
        if (tasks.size() != 100000)
            State.SkipWithError("not every task was read");
        State.PauseTiming();
        perTask = (HeapInUse() - before) / 100000;
        qDeleteAll(tasks);
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * 100000);
    State.counters["heap_bytes_per_task"] = perTask;
    State.counters["task_object_bytes"] = double(sizeof(TDownSongTask));
}
BENCHMARK(BM_ReadDownloaded100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
