// The task store under load, as the program uses it: workers storing progress
// through two stores while a list loads and a batch attaches task files, all
// on the same tasklist.dat. No update may be lost and none may fail.
#include "TestSupport.h"

#include "DownTaskDatas.h"
#include "DownTaskLists.h"
#include "TaskFile.h"

#include <QDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lets several stores work on one database file from many threads and compares what is stored with
// what each thread wrote last. NewTask builds the tasks: twenty are inserted as rows, twenty more
// exist at first only as task files. Four threads save progress while one loads lists in a loop
// and another attaches the files. They count failures in atomics, which are checked once all
// threads are joined. Each task belongs to a single updater, so its final values are known in
// advance.
std::unique_ptr<TDownSongTask> NewTask(const QString &Number, const QString &Folder)
{
    auto task = std::make_unique<TDownSongTask>();
    TZantSongFile file;
    file.FileNumber = Number;
    file.FileSize = 1 << 20;
    file.SongInfo.SongNumber = QStringLiteral("S") + Number;
    file.SongInfo.SongName = QStringLiteral("并发") + Number;
    task->SetSongFileInfo(file);
    task->SetTaskNumber(Number);
    task->SetTaskName(file.SongInfo.SongName);
    task->SetFileSize(file.FileSize);
    task->SetTargetDir(Folder);
    task->SetTargetFile(Number + QStringLiteral(".mpg"));
    return task;
}

} // namespace

class TaskStoreConcurrencyTest : public SandboxTest
{
};

TEST_F(TaskStoreConcurrencyTest, UpdatesLoadsAndAttachesAtOnce)
{
    constexpr int Updaters = 4;
    constexpr int TasksEach = 5;
    constexpr int Rounds = 60;
    constexpr int Attached = 20;
    const QString songs = Root() + QStringLiteral("/songs");
    const QString imports = Root() + QStringLiteral("/imports");
    QDir().mkpath(songs);
    QDir().mkpath(imports);

    // The downloading and downloaded lists' stores, and the recycled one.
    TDownTaskData downloading(QStringLiteral("tasklist.dat"));
    TDownTaskData downloaded(QStringLiteral("tasklist.dat"));
    TDownTaskData recycled(QStringLiteral("tasklist.dat"));

    std::vector<std::unique_ptr<TDownSongTask>> tasks;
    for (int i = 0; i < Updaters * TasksEach; ++i) {
        tasks.push_back(NewTask(QStringLiteral("T") + QString::number(i), songs));
        ASSERT_EQ(downloading.InsertATask(tasks.back().get()), 2);
    }
    QStringList files;
    for (int i = 0; i < Attached; ++i) {
        auto task = NewTask(QStringLiteral("I") + QString::number(i), imports);
        TTaskFileData data;
        data.TaskName = task->TaskName();
        data.TaskNumber = task->TaskNumber();
        data.TargetDir = task->TargetDir();
        data.TargetFile = task->TargetFile();
        data.DownDataFile = task->TaskName() + QStringLiteral(".td");
        data.SongFile = task->SongFileInfo();
        files << task->TaskDataFile();
        ASSERT_TRUE(WriteTaskFile(files.back(), data));
    }

    std::atomic<int> failedUpdates{0};
    std::atomic<int> failedLoads{0};
    std::atomic<int> failedAttaches{0};
    std::atomic<bool> updating{true};
    std::vector<std::thread> threads;
    for (int u = 0; u < Updaters; ++u) {
        threads.emplace_back([&, u] {
            // A download worker's thread: every progress report is stored.
            TDownTaskData &store = u % 2 ? downloaded : downloading;
            for (int round = 1; round <= Rounds; ++round) {
                for (int k = 0; k < TasksEach; ++k) {
                    // Each thread has its own slice, for example thread 2 with k = 3 takes
                    // tasks[13]. No two threads touch the same task object, so the tasks need no
                    // lock of their own.
                    TDownSongTask *task = tasks[size_t(u * TasksEach + k)].get();
                    task->SetWorkSize(round * 1000 + k);
                    task->SetUsedTime(round / 10.0);
                    if (store.UpdateATask(task) != 1)
                        ++failedUpdates;
                }
            }
        });
    }
    std::thread loader([&] {
        while (updating) {
            // Load creates the list when it is handed a null pointer, and the caller then has to
            // delete it.
            TDownSongTaskList *list = nullptr;
            recycled.Load(list, dttDownloading);
            // Attached tasks may already be among the rows, so the count can lie anywhere from 20
            // to 40 and only fewer than 20 means that rows were missed.
            if (list->Count() < Updaters * TasksEach)
                ++failedLoads;
            delete list;
        }
    });
    std::thread attacher([&] {
        for (const QString &file : files) {
            try {
                std::unique_ptr<TDownSongTask> task(downloading.AttachATask(file));
                std::unique_ptr<TDownSongTask> found(recycled.FindTask(task->TaskNumber()));
                if (!found)
                    ++failedAttaches;
            } catch (const EDownTaskData &) {
                ++failedAttaches;
            }
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    // Must come before loader.join(): the loader runs until this flag falls, and the join would
    // otherwise never return.
    updating = false;
    loader.join();
    attacher.join();

    EXPECT_EQ(failedUpdates, 0);
    EXPECT_EQ(failedLoads, 0);
    EXPECT_EQ(failedAttaches, 0);

    // Every task holds its last update, in the row and in its task file.
    TDownSongTaskList list;
    downloaded.Load(list, dttUnknown);
    ASSERT_EQ(list.Count(), Updaters * TasksEach + Attached);
    for (int i = 0; i < Updaters * TasksEach; ++i) {
        const TDownSongTask *task = tasks[size_t(i)].get();
        const TDownSongTask *stored = list.FindTask(task->TaskNumber());
        ASSERT_TRUE(stored);
        // The last round decides: task 7 is the third of its thread (7 % 5 = 2), so 60 * 1000 + 2
        // = 60002, with 60 / 10.0 = 6 as its used time.
        EXPECT_EQ(stored->WorkSize(), Rounds * 1000 + i % TasksEach) << task->TaskNumber().toStdString();
        EXPECT_EQ(stored->UsedTime(), Rounds / 10.0);
        TTaskFileData file;
        ASSERT_TRUE(ReadTaskFile(task->TaskDataFile(), file));
        EXPECT_EQ(file.WorkSize, Rounds * 1000 + i % TasksEach);
    }
}
