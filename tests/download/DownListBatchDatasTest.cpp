// The list operations behind the page's buttons and the batch work, on real
// task stores in a sandbox, with the desktop's answers plugged in.
#include "TestSupport.h"

#include "DesktopServices.h"
#include "DownListBatchDatas.h"
#include "DownSongTasks.h"
#include "TaskFile.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Readable failure messages.
static void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

namespace {

// Three lists over one data file, each linked to the other two and loaded on construction.
// Destroying this object and building another on the same file shows what the store kept, which is
// how Restart plays a new start of the program.
struct TBatchLists
{
    // The lists are owned here, while the links between them are plain pointers, so no list may be
    // used once this object is gone.
    std::unique_ptr<TDownloadingDataList> Downloading;
    std::unique_ptr<TDownloadedDataList> Downloaded;
    std::unique_ptr<TRecycledDataList> Recycled;

    // Tests that loop over cases pass a file name of their own per round, so that a round starts
    // without the tasks of the one before.
    explicit TBatchLists(const QString &DataFile = QStringLiteral("tasklist.dat"))
    {
        Downloading = std::make_unique<TDownloadingDataList>(DataFile);
        Downloaded = std::make_unique<TDownloadedDataList>(DataFile);
        Recycled = std::make_unique<TRecycledDataList>(DataFile);
        // The list functions under test get only one list and reach the others through these
        // links: FindTaskAnywhere, given the downloading list, also finds a task in the bin. All
        // six links are set before anything is loaded.
        Downloading->SetDownloadedDataList(Downloaded.get());
        Downloading->SetRecycledDataList(Recycled.get());
        Downloaded->SetDownloadingDataList(Downloading.get());
        Downloaded->SetRecycledDataList(Recycled.get());
        Recycled->SetDownloadingDataList(Downloading.get());
        Recycled->SetDownloadedDataList(Downloaded.get());
        // StartTasksFillsTheFreeSlotsInSelectionOrder counts on this 3: two busy workers leave
        // exactly one free slot.
        Downloading->SetDownThreadCountMax(3);
        Downloading->Load();
        Downloaded->Load();
        Recycled->Load();
    }
    ~TBatchLists()
    {
        // The members would go in this same order by themselves, in reverse of their declaration.
        // Spelled out, the order holds even if the fields are rearranged, and the downloading list
        // goes last.
        Recycled.reset();
        Downloaded.reset();
        Downloading.reset();
    }
};

// The numbers of a list in list order. Splitting an empty text gives one empty entry, not none, so
// an empty list is answered separately; otherwise it would never equal an empty QStringList.
QStringList Numbers(const TDownSongTaskList &List)
{
    const QString all = List.AllTaskNumbers();
    return all.isEmpty() ? QStringList() : all.split(u',');
}

// The desktop as a test wants it: fixed answers, every call recorded.
class TFakeDesktop : public Platform::TDesktopServices
{
public:
    int ConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title) override
    {
        std::lock_guard lock(FLock);
        // The three texts are filled in together, so a percent sign inside a message is not taken
        // for a placeholder. An empty title leaves a bare bar at the end, as in "...|同时删除文件|".
        Calls.append(QStringLiteral("confirm:%1|%2|%3").arg(Msg, CheckText, Title));
        return Answer;
    }
    // A question with two wordings: the one for the ticked box goes to Ticked, the other takes the
    // normal way through ConfirmDlg into Calls. One question thus adds one entry to both lists.
    int ConfirmCheckedDlg(const QString &Msg, const QString &CheckText, const QString &CheckedMsg,
                          const QString &Title) override
    {
        {
            // The lock ends with this block, before ConfirmDlg takes the same mutex. std::mutex is
            // not recursive, so holding it across that call would hang the test.
            std::lock_guard lock(FLock);
            Ticked.append(CheckedMsg);
        }
        return ConfirmDlg(Msg, CheckText, Title);
    }
    QStringList OpenFilesDlg(const Platform::TOpenFilesOptions &Options) override
    {
        std::lock_guard lock(FLock);
        // MultiSelect is written as a number, so a question for several task files reads
        // "files:任务配置文件|*.cf|cf|1".
        Calls.append(QStringLiteral("files:%1|%2|%3").arg(Options.Filter, Options.DefaultExt).arg(Options.MultiSelect));
        // An empty list plays a cancelled dialog; ImportTasks then answers false.
        return Files;
    }
    bool OpenFile(const QString &Path) override
    {
        std::lock_guard lock(FLock);
        Calls.append(QStringLiteral("open:") + Path);
        return true;
    }
    bool ShowInFolder(const QString &Path) override
    {
        std::lock_guard lock(FLock);
        Calls.append(QStringLiteral("show:") + Path);
        return true;
    }

    // What the next question returns, set before the call that asks. drYes is Yes with the box
    // clear, drYesChecked is Yes with the box ticked.
    int Answer = Platform::drYes;
    QStringList Files;
    // The calls in the order they came, told apart by their prefix: confirm, files, open or show.
    // Tests clear it between steps to count only the questions of one step.
    QStringList Calls;
    QStringList Ticked;  // the messages of the questions while their box is ticked

private:
    // Guards the recorded texts, since list work also runs on a batch thread.
    std::mutex FLock;
};

// A song task whose worker runs until it is asked to end: a busy slot.
class THoldingThrd : public TDownSongThrd
{
public:
    using TDownSongThrd::TDownSongThrd;

protected:
    // Never finishes by itself and transfers nothing. It looks for the request to end every 5 ms,
    // so a stopped worker is gone shortly after, but not at once; tests wait for that with
    // WaitUntil.
    void Execute() override
    {
        while (!Terminated())
            QThread::msleep(5);
    }
};

// Replaces only the creation of the worker. Starting, stopping and the slot count run through the
// real task code, with no server needed.
class THoldingTask : public TDownSongTask
{
protected:
    TDownloadThrd *CreateDownloadThrd() override { return new THoldingThrd(this); }
};

// All texts come from the number, so a test can predict them: "r1" gives the song name "Song r1",
// which the questions show as 《Song r1》.
TZantSongFile SongFile(const QString &Number)
{
    TZantSongFile file;
    file.FileNumber = Number;
    file.FileSize = 1000;
    file.SongInfo.SongNumber = QStringLiteral("S") + Number;
    file.SongInfo.SongName = QStringLiteral("Song ") + Number;
    file.SongInfo.SingerName = QStringLiteral("歌手");
    return file;
}

// A song file object as the page sends it.
QString SongFileJson(const QString &Number)
{
    // Sizes and quality are sent as text, not as JSON numbers. The single argument fills all three
    // places, so an empty number gives an empty FileNumber but still the song name "Song ".
    return QStringLiteral(R"({"FileNumber":"%1","FileSize":"1000","Quality":"2","SongInfo":)"
                          R"({"SongNumber":"S%1","SongName":"Song %1","SingerName":"歌手","LanguageName":"国语"}})")
        .arg(Number);
}

// The parameter hides the helper Numbers inside this function.
QString SongFilesJson(const QStringList &Numbers)
{
    QStringList items;
    for (const QString &number : Numbers)
        items.append(SongFileJson(number));
    return u'[' + items.join(u',') + u']';
}

// Gives each test a sandbox of its own, a desktop that answers as told, and three empty linked
// lists. A test fills the lists with AddNew and Finish, calls an operation, and often ends with
// Restart to compare the store with what was in memory.
class DownListBatchDatasTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // The base comes first because Root() is used right after it. The desktop is plugged in
        // before the lists exist, so no list ever meets the real one.
        SandboxTest::SetUp();
        // The slash at the end matters: file names are appended directly, and TargetDir() is
        // compared with this text as it stands.
        Songs = Root() + QStringLiteral("/songs/");
        QDir().mkpath(Songs);
        Desktop = std::make_shared<TFakeDesktop>();
        Platform::SetDesktopServices(Desktop);
        Lists = std::make_unique<TBatchLists>();
    }
    void TearDown() override
    {
        // The lists go first, while the desktop is still plugged in and the sandbox still exists,
        // because their workers and batch work may be running until then. The short spin lets
        // posted work run before the folder is removed.
        Lists.reset();
        Platform::SetDesktopServices(nullptr);
        SpinFor(20);
        SandboxTest::TearDown();
    }

    // A prepared task with its task file and a data file in Songs.
    template <typename TTask = TDownSongTask>
    TDownSongTask *AddNew(const QString &Number)
    {
        // The song information is set before Prepare, the folder and file name after it, so that
        // the names chosen here are the ones in force. The finished file of task "1" is therefore
        // Songs + "1.mpg", which other tests spell out. TTask selects the kind of task, such as
        // THoldingTask.
        auto *task = new TTask();
        task->SetTaskNumber(Number);
        task->SetSongFileInfo(SongFile(Number));
        task->Prepare();
        task->SetTargetDir(Songs);
        task->SetTargetFile(Number + QStringLiteral(".mpg"));
        // The list holds the task from here on. The returned pointer is only for looking, and is
        // not to be used after the task is deleted or the lists are rebuilt.
        Lists->Downloading->AddNew(task);
        // Four bytes stand for a partial download. Tests look for this file, or for these bytes,
        // to see whether an operation kept, moved or deleted it.
        QFile data(task->DownDataFile());
        if (data.open(QIODevice::WriteOnly))
            data.write("part");
        return task;
    }

    // The task completed, its finished file in place.
    void Finish(const QString &Number)
    {
        // The task must still be in the downloading list. A failed ASSERT leaves only this helper,
        // not the test that called it.
        TDownSongTask *task = Lists->Downloading->FindTask(Number);
        ASSERT_TRUE(task);
        // Mirrors the end of a download: the partial file is replaced by the song file under its
        // final name, written and closed before anyone hears of it.
        QFile::remove(task->DownDataFile());
        QFile finished(task->TargetDir() + task->TargetFile());
        ASSERT_TRUE(finished.open(QIODevice::WriteOnly));
        finished.write("song");
        finished.close();
        // The flag is set before the change is reported, so whoever handles the event sees a
        // completed task. Afterwards the task is in the downloaded list, and callers have to look
        // for it there.
        task->SetCompleted(true);
        task->OnDownTaskChanged(task, QStringLiteral("State,Completed"));
    }

    void Restart()
    {
        // The old lists must be gone before new ones open the same file. Assigning the new object
        // directly would build it while the old one was still alive. Task pointers taken earlier
        // are invalid after this.
        Lists.reset();
        Lists = std::make_unique<TBatchLists>();
    }

    QString Songs;
    // Shared with the platform layer, so the test can change the answers and read the calls while
    // the desktop is plugged in.
    std::shared_ptr<TFakeDesktop> Desktop;
    std::unique_ptr<TBatchLists> Lists;
};

} // namespace

// ------------------------------------------------------------------ deleting

TEST_F(DownListBatchDatasTest, DeleteEverythingFromTheDownloadingList)
{
    // For each answer: what stays, what lands in the bin, and whether the task and data files
    // survive. Yes moves to the bin and keeps files, Yes with the box ticked deletes both for
    // good, No and Cancel change nothing.
    const struct
    {
        int Answer;
        QStringList Downloading;
        QStringList Recycled;
        bool FilesKept;
        // Null when no deletion may be announced.
        const char *Event;
    } cases[] = {
        {Platform::drYes, {}, {"1", "2", "3"}, true, "1,2,3"},
        {Platform::drYesChecked, {}, {}, false, "1,2,3"},
        {Platform::drNo, {"1", "2", "3"}, {}, true, nullptr},
        {Platform::drCancel, {"1", "2", "3"}, {}, true, nullptr},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Answer);
        Lists.reset();
        // A new store per round, "round1.dat" and so on, because the task numbers 1 to 3 are used
        // again.
        Lists = std::make_unique<TBatchLists>(QStringLiteral("round%1.dat").arg(++round));
        QStringList files;
        for (const char *number : {"1", "2", "3"}) {
            TDownSongTask *task = AddNew(QString::fromLatin1(number));
            // Booked tasks wait for a slot. That gives a refused deletion a state to preserve, and
            // a recycled task a booking to lose.
            task->Book();
            // The paths are noted now, since with the box ticked the task objects are gone after
            // the deletion.
            files << task->TaskDataFile() << task->DownDataFile();
        }
        QStringList events;
        // Set anew in each round, as the list is new too. The handler's parameter hides the helper
        // Numbers.
        Lists->Downloading->AfterTaskDelete.Set(
            [&](TDownSongTaskList *, const QString &Numbers) { events.append(Numbers); });
        Desktop->Answer = c.Answer;
        Desktop->Calls.clear();

        // The star selects the whole list. The event does not repeat the star but names the tasks
        // it stood for, "1,2,3".
        DeleteTasks(Lists->Downloading.get(), QStringLiteral("*"));

        // Three tasks, one question.
        ASSERT_EQ(Desktop->Calls.size(), 1);
        EXPECT_TRUE(Desktop->Calls[0].startsWith(QStringLiteral("confirm:确实要删除选中的任务吗？\n3 个任务：")));
        EXPECT_TRUE(Desktop->Calls[0].endsWith(QStringLiteral("|同时删除文件|")));
        EXPECT_EQ(Numbers(*Lists->Downloading), c.Downloading);
        EXPECT_EQ(Numbers(*Lists->Recycled), c.Recycled);
        // One event for the whole selection, not one per task.
        EXPECT_EQ(events, c.Event ? QStringList({QString::fromLatin1(c.Event)}) : QStringList());
        for (const QString &file : files)
            EXPECT_EQ(QFile::exists(file), c.FilesKept) << file.toStdString();
        // Whatever stays in the downloading list was not touched.
        for (TDownSongTask *task : Lists->Downloading->Tasks())
            EXPECT_EQ(task->State(), dksWaiting);
        // Recycled tasks were stopped first.
        for (TDownSongTask *task : Lists->Recycled->Tasks()) {
            EXPECT_FALSE(task->Booked());
            EXPECT_TRUE(task->Recycled());
        }
        Lists.reset();
        // Opens the file of this same round, as the counter is not raised here. The counts must
        // match what the lists showed in memory.
        Lists = std::make_unique<TBatchLists>(QStringLiteral("round%1.dat").arg(round));
        EXPECT_EQ(Numbers(*Lists->Downloading).size(), c.Downloading.size());
        EXPECT_EQ(Numbers(*Lists->Recycled).size(), c.Recycled.size());
    }
}

// Asks all the questions with the answer No and compares their texts, once with the box clear and
// once with it ticked, then checks that asking changed nothing.
TEST_F(DownListBatchDatasTest, QuestionsSayHowManyWhichAndWhatYesDoes)
{
    // Four finished tasks, one more than a question names: the text lists d1 to d3 and ends with
    // 等.
    for (const char *number : {"d1", "d2", "d3", "d4"}) {
        AddNew(QString::fromLatin1(number));
        Finish(QString::fromLatin1(number));
    }
    // One task in each situation the wording depends on: r1 has a running worker, w1 is booked and
    // waits, b1 lies in the bin.
    AddNew<THoldingTask>(QStringLiteral("r1"))->Start();
    AddNew(QStringLiteral("w1"))->Book();
    AddNew(QStringLiteral("b1"));
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("b1")));
    // Without a running worker the first question would have no reason to say that one task is
    // being downloaded.
    ASSERT_EQ(Lists->Downloading->FindTask(QStringLiteral("r1"))->State(), dksDownloading);
    Desktop->Answer = Platform::drNo;  // asked only: nothing changes

    // The first selection has three numbers but expects a count of 2: "gone" matches no task and
    // is left out. Plain and Ticked are fragments, looked up anywhere in the text.
    const struct
    {
        const char *Name;
        // Called later in the loop, after the records are cleared, so that each entry sees only
        // its own question.
        std::function<void()> Ask;
        const char *Which;    // the count and the names
        const char *Plain;    // what Yes does with the box clear
        const char *Ticked;   // ... and ticked
    } cases[] = {
        {"running and waiting", [&] { DeleteTasks(Lists->Downloading.get(), QStringLiteral("r1,w1,gone")); },
         "2 个任务：《Song r1》、《Song w1》\n", "其中 1 个正在下载，将停止下载。任务移到回收站，已下载的部分保留，可在回收站还原",
         "将永久删除任务和文件（含已下载的部分），不进回收站"},
        {"waiting only", [&] { DeleteTasks(Lists->Downloading.get(), QStringLiteral("w1")); },
         "1 个任务：《Song w1》\n", "\n任务移到回收站，已下载的部分保留，可在回收站还原", "不进回收站，无法还原"},
        {"finished, more than three", [&] { DeleteTasks(Lists->Downloaded.get(), QStringLiteral("*")); },
         "4 个任务：《Song d1》、《Song d2》、《Song d3》等\n", "歌曲文件留在下载目录，任务移到回收站，可在回收站还原",
         "将永久删除任务和文件，不进回收站，无法还原"},
        {"bin", [&] { DeleteTasks(Lists->Recycled.get(), QStringLiteral("b1")); }, "1 个任务：《Song b1》\n",
         "永久删除，无法还原。文件留在下载目录", "永久删除，无法还原。任务和歌曲文件都将删除"},
        {"empty the bin", [&] { CleanTasks(Lists->Recycled.get()); }, "回收站中的 1 个任务：《Song b1》\n",
         "永久删除，无法还原。未下载完的部分文件一并删除", "永久删除，无法还原。任务和歌曲文件都将删除"},
    };
    QStringList asked;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Desktop->Calls.clear();
        Desktop->Ticked.clear();
        c.Ask();
        ASSERT_EQ(Desktop->Calls.size(), 1);
        // The ticked wording has to be given along with the plain one, before the user has touched
        // the box.
        ASSERT_EQ(Desktop->Ticked.size(), 1);
        const QString plain = Desktop->Calls[0], ticked = Desktop->Ticked[0];
        EXPECT_TRUE(plain.contains(QString::fromUtf8(c.Which))) << plain.toStdString();
        EXPECT_TRUE(plain.contains(QString::fromUtf8(c.Plain))) << plain.toStdString();
        EXPECT_TRUE(ticked.contains(QString::fromUtf8(c.Which))) << ticked.toStdString();
        EXPECT_TRUE(ticked.contains(QString::fromUtf8(c.Ticked))) << ticked.toStdString();
        // Only a delete into the bin may promise a way back.
        EXPECT_FALSE(ticked.contains(QStringLiteral("可在回收站还原"))) << ticked.toStdString();
        asked << plain;
    }
    // A finished task, a running one and the bin are asked differently.
    EXPECT_NE(asked[0], asked[2]);
    EXPECT_NE(asked[0], asked[3]);
    EXPECT_NE(asked[2], asked[3]);
    // r1 and w1, d1 to d4, and b1 are all where they were.
    EXPECT_EQ(Lists->Downloading->Count(), 2);
    EXPECT_EQ(Lists->Downloaded->Count(), 4);
    EXPECT_EQ(Lists->Recycled->Count(), 1);

    // Nothing selected (numbers gone meanwhile), nothing in the bin: nothing to ask.
    Desktop->Calls.clear();
    DeleteTasks(Lists->Downloaded.get(), QStringLiteral("gone"));
    // Empties the bin without asking, so that CleanTasks finds nothing to do.
    Lists->Recycled->ClearTasks();
    CleanTasks(Lists->Recycled.get());
    EXPECT_TRUE(Desktop->Calls.isEmpty());
    // The worker of r1 runs until it is asked to end.
    StopTasks(Lists->Downloading.get(), QStringLiteral("*"));
}

// Shows the difference between deleting one task from the bin, which keeps its partial files while
// the box is clear, and emptying the bin, which removes partial files even then.
TEST_F(DownListBatchDatasTest, TheBinForgetsPartialDownloadsOfTheTasksItDrops)
{
    // Unfinished u1, u2 and finished f1 in the bin; u3 keeps downloading.
    for (const char *number : {"u1", "u2", "u3", "f1"})
        AddNew(QString::fromLatin1(number));
    // Moves f1 to the downloaded list, which is why it is recycled from there below.
    Finish(QStringLiteral("f1"));
    // Searches all lists, so it works wherever the task is. It has to be called while the task
    // exists, since the paths come from the task.
    const auto partial = [&](const char *Number) {
        TDownSongTask *task = FindTaskAnywhere(Lists->Downloading.get(), QString::fromLatin1(Number));
        return QStringList({task->DownDataFile(), task->TaskDataFile()});
    };
    const QStringList u1 = partial("u1"), u2 = partial("u2"), u3 = partial("u3");
    const QString song = Songs + QStringLiteral("f1.mpg");
    // The files must exist first, or their absence later would prove nothing.
    for (const QString &file : u1 + u2 + u3)
        ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("u1")));
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("u2")));
    Lists->Downloaded->Recycle(Lists->Downloaded->FindTask(QStringLiteral("f1")));
    Desktop->Answer = Platform::drYes;  // box clear

    // One task deleted from the bin keeps its files: its task file can be imported again.
    DeleteTasks(Lists->Recycled.get(), QStringLiteral("u1"));
    for (const QString &file : u1)
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();

    // Only u2 and f1 are left in the bin. The partial files of u2 go; the song of f1 is a finished
    // file and stays, as the box is clear.
    EXPECT_TRUE(CleanTasks(Lists->Recycled.get()));
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    for (const QString &file : u2)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
    // The finished song and the task still downloading keep their files.
    EXPECT_TRUE(QFile::exists(song));
    for (const QString &file : u3)
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

// Of "1,,3,nope,1" only 1 and 3 count: the empty part and the unknown number are passed over, and
// the repeated 1 is recycled once.
TEST_F(DownListBatchDatasTest, ASelectionWithAnEmptyPart)
{
    for (const char *number : {"1", "2", "3"})
        AddNew(QString::fromLatin1(number));
    QStringList events;
    Lists->Downloading->AfterTaskDelete.Set([&](TDownSongTaskList *, const QString &Numbers) { events.append(Numbers); });

    DeleteTasks(Lists->Downloading.get(), QStringLiteral("1,,3,nope,1"));

    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"2"}));
    EXPECT_EQ(Numbers(*Lists->Recycled), QStringList({"1", "3"}));
    // Unlike the star, a selection by number is announced exactly as it was given, including its
    // empty, unknown and repeated parts. A handler has to cope with those.
    EXPECT_EQ(events, QStringList({"1,,3,nope,1"}));
}

// The same answers mean different things in the two lists: Yes moves a finished task to the bin,
// but removes one from the bin for good. The song file is deleted only with the box ticked.
TEST_F(DownListBatchDatasTest, DeleteFromTheDownloadedAndRecycledLists)
{
    for (const char *number : {"1", "2", "3", "4"}) {
        AddNew(QString::fromLatin1(number));
        Finish(QString::fromLatin1(number));
    }
    ASSERT_EQ(Numbers(*Lists->Downloaded), QStringList({"1", "2", "3", "4"}));
    const QString finished1 = Songs + QStringLiteral("1.mpg");
    const QString finished2 = Songs + QStringLiteral("2.mpg");
    const QString finished3 = Songs + QStringLiteral("3.mpg");
    // Both lists write into one record, so it also shows the order: "1,2" and "3" from the
    // downloaded list, then "1" and "2" from the bin. The declined deletion leaves no entry.
    QStringList events;
    Lists->Downloaded->AfterTaskDelete.Set([&](TDownSongTaskList *, const QString &Numbers) { events.append(Numbers); });
    Lists->Recycled->AfterTaskDelete.Set([&](TDownSongTaskList *, const QString &Numbers) { events.append(Numbers); });

    Desktop->Answer = Platform::drYes;
    DeleteTasks(Lists->Downloaded.get(), QStringLiteral("1,2"));
    Desktop->Answer = Platform::drYesChecked;
    DeleteTasks(Lists->Downloaded.get(), QStringLiteral("3"));
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"4"}));
    // Task 3 was deleted with the box ticked and so never reached the bin.
    EXPECT_EQ(Numbers(*Lists->Recycled), QStringList({"1", "2"}));
    EXPECT_TRUE(QFile::exists(finished1));
    EXPECT_FALSE(QFile::exists(finished3));

    // From the bin: 6 drops the rows only, 8 the files too; 7 nothing.
    Desktop->Answer = Platform::drNo;
    DeleteTasks(Lists->Recycled.get(), QStringLiteral("*"));
    EXPECT_EQ(Numbers(*Lists->Recycled), QStringList({"1", "2"}));
    Desktop->Answer = Platform::drYes;
    DeleteTasks(Lists->Recycled.get(), QStringLiteral("1"));
    Desktop->Answer = Platform::drYesChecked;
    DeleteTasks(Lists->Recycled.get(), QStringLiteral("2"));
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    EXPECT_TRUE(QFile::exists(finished1));
    EXPECT_FALSE(QFile::exists(finished2));
    EXPECT_EQ(events, QStringList({"1,2", "3", "1", "2"}));

    Restart();
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"4"}));
    EXPECT_EQ(Lists->Recycled->Count(), 0);
}

TEST_F(DownListBatchDatasTest, CleanAndRestoreTheBin)
{
    for (const char *number : {"1", "2", "3"})
        AddNew(QString::fromLatin1(number));
    Finish(QStringLiteral("3"));
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("1")));
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("2")));
    Lists->Downloaded->Recycle(Lists->Downloaded->FindTask(QStringLiteral("3")));
    // The path is noted while the task is still there; emptying the bin takes the task away.
    const QString data2 = Lists->Recycled->FindTask(QStringLiteral("2"))->DownDataFile();

    Desktop->Answer = Platform::drNo;
    // A declined question answers false, and the bin stays full.
    EXPECT_FALSE(CleanTasks(Lists->Recycled.get()));
    EXPECT_EQ(Lists->Recycled->Count(), 3);
    EXPECT_TRUE(Desktop->Calls.last().startsWith(QStringLiteral("confirm:确实要清空所有任务吗？\n回收站中的 3 个任务")));

    // Restored without a question: the unfinished one starts at once, the
    // completed one goes to the downloaded list.
    const int asked = int(Desktop->Calls.size());
    RestoreTasks(Lists->Recycled.get(), QStringLiteral("1,3"));
    EXPECT_EQ(Desktop->Calls.size(), asked);
    // Whether a task is completed decides where it returns to: 1 was unfinished, 3 was finished.
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"1"}));
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"3"}));
    Lists->Downloading->SetDownThreadCountMax(0);  // booked only, no worker
    // True although no worker can start: booking the task is enough, and it waits for a slot.
    EXPECT_TRUE(StartTasks(Lists->Downloading.get(), QStringLiteral("1"), 7, nullptr));
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("1"))->State(), dksWaiting);
    StopTasks(Lists->Downloading.get(), QStringLiteral("1"));
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("1"))->State(), dksPausing);

    Desktop->Answer = Platform::drYesChecked;
    int cleared = 0;
    // Set only now, so it counts the one real clearing and not the declined attempt above.
    Lists->Recycled->AfterTaskClear.Set([&](TDownSongTaskList *) { ++cleared; });
    // Only task 2 is left in the bin, since 1 and 3 were restored.
    EXPECT_TRUE(CleanTasks(Lists->Recycled.get()));
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    EXPECT_EQ(cleared, 1);
    EXPECT_FALSE(QFile::exists(data2));
    Restart();
    EXPECT_EQ(Lists->Recycled->Count(), 0);
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"1"}));
}

// ------------------------------------------------------------------ start and stop

// The operator's start of a task whose folder failed it: it goes to the
// current download folder with its partial file, or the operator is asked
// when that file cannot move; "started" counts only what really started.
TEST_F(DownListBatchDatasTest, StartTakesATaskWhoseFolderFailedItToTheDownloadFolder)
{
    const QString fresh = Root() + QStringLiteral("/fresh/");
    QDir().mkpath(fresh);
    // FailedFor only reports a failure to the task, FolderGone removes the old folder with all it
    // holds, and Blocked also puts a folder where the partial file would have to go, so the move
    // cannot succeed.
    enum TSetup { FailedFor, FolderGone, Blocked };
    // A full, unwritable or missing folder sends the task to the new one; an unreachable server
    // does not, as another folder would not help. If the partial file cannot move, the answer
    // decides between leaving the task failed and starting it from nothing in the new folder.
    const struct
    {
        const char *name;
        TSetup setup;
        TFailureClass failure;
        int answer;         // to the question, when one is asked
        bool asked, moved;  // moved: the task is in the new folder now
        bool partialThere;  // the partial file is in the new folder
        // The sum of what StartTasks and StartTasksAnew report, so a task must not be counted by
        // both.
        int started;
    } cases[] = {
        {"full disk", FailedFor, TFailureClass::DiskFull, Platform::drYes, false, true, true, 1},
        {"folder not writable", FailedFor, TFailureClass::FolderNotWritable, Platform::drYes, false, true, true, 1},
        {"folder gone", FolderGone, TFailureClass::None, Platform::drYes, false, true, false, 1},
        {"server away: stays", FailedFor, TFailureClass::ServerUnreachable, Platform::drYes, false, false, false, 1},
        {"cannot move, No", Blocked, TFailureClass::DiskFull, Platform::drNo, true, false, false, 0},
        {"cannot move, Yes: anew", Blocked, TFailureClass::DiskFull, Platform::drYes, true, true, false, 1},
    };
    Lists->Downloading->SetDownThreadCountMax(0);  // booked only, no worker
    // Counts up to 11 through 16. The cases share one list and one new folder, so each needs a
    // number and an old folder of its own.
    int n = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString number = QString::number(++n);
        const QString old = Root() + QStringLiteral("/old") + number + u'/';
        QDir().mkpath(old);
        // Built by hand instead of with AddNew, because the task must start in the old folder of
        // its case and not in Songs.
        auto *task = new TDownSongTask();
        task->SetTaskNumber(number);
        task->SetSongFileInfo(SongFile(number));
        task->Prepare();
        task->SetTargetDir(old);
        Lists->Downloading->AddNew(task);
        // Kept as text, because the task answers with new paths once it has moved.
        const QString oldData = task->DownDataFile();
        const QString oldTaskFile = task->TaskDataFile();
        {
            // The block closes the file, so its 7 bytes are on disk before the start looks for
            // them.
            QFile data(oldData);
            ASSERT_TRUE(data.open(QIODevice::WriteOnly));
            data.write("partial");
        }
        ASSERT_TRUE(QFile::exists(oldTaskFile));
        // The case with the missing folder sets no failure: the absence of the folder alone must
        // be enough to move the task.
        if (c.failure != TFailureClass::None)
            task->SetError(QStringLiteral("出错"), c.failure, QString());
        if (c.setup == FolderGone) {
            // This takes the partial file and the task file along, so the task moves but has to
            // begin again at 0 bytes.
            ASSERT_TRUE(QDir(old).removeRecursively());
        }
        if (c.setup == Blocked) {  // something that is not a file holds the new data file's name
            ASSERT_TRUE(QDir().mkpath(fresh + QFileInfo(oldData).fileName()));
        }
        Desktop->Calls.clear();
        Desktop->Answer = c.answer;

        // Starts at -1 so that a count that is never written shows up in the sum below.
        int started = -1;
        QStringList blocked;
        ASSERT_TRUE(StartTasks(Lists->Downloading.get(), number, 7, nullptr, true, fresh, &started, &blocked));
        EXPECT_TRUE(Desktop->Calls.isEmpty()) << "the start itself asks nothing";
        // Only a task whose file could not move is handed back. For the others the list is empty,
        // and the next call has nothing to do.
        EXPECT_EQ(blocked, c.asked ? QStringList{number} : QStringList());
        // What could not move is asked about afterwards.
        const int anew = StartTasksAnew(Lists->Downloading.get(), blocked, fresh, 7, nullptr, true);
        EXPECT_EQ(started + anew, c.started);
        EXPECT_EQ(Desktop->Calls.size(), c.asked ? 1 : 0) << Desktop->Calls.join(u'\n').toStdString();
        if (c.asked) {
            EXPECT_TRUE(Desktop->Calls.value(0).contains(QStringLiteral("Song ") + number));
        }
        TDownSongTask *now = Lists->Downloading->FindTask(number);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->TargetDir(), c.moved ? fresh : old);
        // After No the task keeps its error and is not booked.
        EXPECT_EQ(now->State(), c.started ? dksWaiting : dksError);
        if (c.moved) {
            EXPECT_TRUE(QFile::exists(now->TaskDataFile())) << "the task file is in the new folder";
            EXPECT_FALSE(QFile::exists(oldTaskFile));
            // A file that does not exist reads as empty here, which covers the cases without a
            // partial file.
            EXPECT_EQ(FileBytes(now->DownDataFile()), c.partialThere ? QByteArray("partial") : QByteArray());
            // 7 is the length of "partial": the work done must match the file that came along, and
            // be 0 when the download begins anew.
            EXPECT_EQ(now->WorkSize(), c.partialThere ? 7 : 0);
        }
        // Left out when the folder was removed, as the old partial file went with it and cannot
        // have stayed.
        if (c.setup != FolderGone) {
            EXPECT_EQ(FileBytes(oldData), c.partialThere ? QByteArray() : QByteArray("partial"))
                << "a partial file that did not move stays where it was";
        }
        // The store holds the task where it is now.
        std::unique_ptr<TDownSongTask> stored(Lists->Downloading->Data()->FindTask(number));
        // The store hands out an object of its own, so these comparisons check what was written
        // and not the task in memory.
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->TargetDir(), now->TargetDir());
        EXPECT_EQ(stored->DownDataFile(), now->DownDataFile());
        EXPECT_EQ(stored->TaskDataFile(), now->TaskDataFile());
    }
}


// A task that shows its folder's failure while its run still goes on (it
// tries again after a pause): the start asks the run to end, counts the task,
// and it moves and starts once the run has ended.
TEST_F(DownListBatchDatasTest, StartOfAFailedTaskWhoseRunStillGoesMovesItAfterTheRun)
{
    const QString fresh = Root() + QStringLiteral("/fresh/");
    QDir().mkpath(fresh);
    // The holding worker keeps the run alive while the error is set, and with one slot this task
    // has the only one.
    TDownSongTask *task = AddNew<THoldingTask>(QStringLiteral("5"));
    Lists->Downloading->SetDownThreadCountMax(1);
    ASSERT_TRUE(StartTasks(Lists->Downloading.get(), QStringLiteral("5"), 7, nullptr));
    ASSERT_TRUE(task->HasDownloadThrd());
    // The task now shows an error although its worker is still there.
    task->SetError(QStringLiteral("磁盘空间不足！"), TFailureClass::DiskFull, QString());

    int started = -1;
    QStringList blocked;
    // The task appears in both results: it counts as started, and it is also listed as blocked
    // because its move has yet to happen.
    ASSERT_TRUE(StartTasks(Lists->Downloading.get(), QStringLiteral("5"), 7, nullptr, true, fresh, &started, &blocked));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(blocked, QStringList{QStringLiteral("5")});
    EXPECT_EQ(task->TargetDir(), Songs) << "nothing moves under a running worker";
    QStringList busy;
    // While the worker lives nothing is started and nothing is asked. The number comes back in
    // busy, for the caller to try again later.
    EXPECT_EQ(StartTasksAnew(Lists->Downloading.get(), blocked, fresh, 7, nullptr, true, &busy), 0);
    EXPECT_EQ(busy, blocked);

    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 3000)) << "the run was asked to end";
    // With the run ended the same call moves the task, partial file included, and starts it.
    EXPECT_EQ(StartTasksAnew(Lists->Downloading.get(), busy, fresh, 7, nullptr, true), 1);
    EXPECT_EQ(task->TargetDir(), fresh);
    EXPECT_EQ(FileBytes(task->DownDataFile()), QByteArray("part"));
    EXPECT_TRUE(Desktop->Calls.isEmpty());
    // The second run holds as well and has to be ended before the lists go.
    StopTasks(Lists->Downloading.get(), QStringLiteral("5"));
    ASSERT_TRUE(WaitUntil([&] { return !task->HasDownloadThrd(); }, 3000));
}

TEST_F(DownListBatchDatasTest, StartTasksFillsTheFreeSlotsInSelectionOrder)
{
    const struct
    {
        const char *Selection;
        // The only task that gets a worker; empty when none does. All other selected tasks are
        // booked and wait.
        const char *Started;
    } cases[] = {
        // Two of three slots busy: one free.
        {"s1,s2,s3,s4,s5", "s1"},
        {"s3,s1", "s3"},
        // A number that is not found still takes its place.
        {"nope,s2,s3", ""},
        {",s2", ""},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Selection);
        Lists.reset();
        Lists = std::make_unique<TBatchLists>(QStringLiteral("start%1.dat").arg(++round));
        // Started directly on the task, which takes the slots without going through the function
        // under test.
        AddNew<THoldingTask>(QStringLiteral("b1"))->Start();
        AddNew<THoldingTask>(QStringLiteral("b2"))->Start();
        for (const char *number : {"s1", "s2", "s3", "s4", "s5"})
            AddNew<THoldingTask>(QString::fromLatin1(number));
        // The free slots follow from the number of workers, so both must be counted before the
        // selection is started.
        ASSERT_TRUE(WaitUntil([&] { return Lists->Downloading->DownThreadCount() == 2; }));

        EXPECT_TRUE(StartTasks(Lists->Downloading.get(), QString::fromLatin1(c.Selection), 42, nullptr));

        const QStringList selected = QString::fromLatin1(c.Selection).split(u',');
        for (const char *number : {"s1", "s2", "s3", "s4", "s5"}) {
            const QString name = QString::fromLatin1(number);
            TDownSongTask *task = Lists->Downloading->FindTask(name);
            // With an empty Started this is false for all five tasks.
            const bool started = name == QLatin1String(c.Started);
            EXPECT_EQ(task->HasDownloadThrd(), started) << number;
            if (selected.contains(name)) {
                // The user is noted on tasks that only wait, too, not just on the one that got the
                // slot.
                EXPECT_EQ(task->UserID(), 42) << number;
                EXPECT_EQ(task->State(), started ? dksDownloading : dksWaiting) << number;
            } else {
                EXPECT_EQ(task->State(), dksPausing) << number;
            }
        }

        // Stopping unbooks and pauses; the workers end.
        StopTasks(Lists->Downloading.get(), QStringLiteral("*"));
        // The bookings are gone at once, the workers only after they notice the request, hence the
        // wait below.
        EXPECT_EQ(Lists->Downloading->BookedCount(), 0);
        EXPECT_TRUE(WaitUntil([&] { return Lists->Downloading->DownThreadCount() == 0; }));
        for (TDownSongTask *task : Lists->Downloading->Tasks())
            EXPECT_EQ(task->State(), dksPausing);
    }
}

// ------------------------------------------------------------------ no user

TEST_F(DownListBatchDatasTest, WithoutASignedInUserNothingIsAddedOrStarted)
{
    AddNew(QStringLiteral("1"));
    // Atomic because adding and importing may report from the batch thread.
    std::atomic<int> refused{0};
    std::atomic<int> added{0};
    Lists->Downloading->OnValidate.Set([&](int Invalid) {
        EXPECT_EQ(Invalid, 1);
        ++refused;
    });
    Lists->Downloading->AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &) { ++added; });

    // Starting refuses before it returns, so the counter can be checked straight away.
    EXPECT_FALSE(StartTasks(Lists->Downloading.get(), QStringLiteral("1"), 0, nullptr));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("1"))->State(), dksPausing);

    AddTasks(Lists->Downloading.get(), SongFilesJson({"2", "3"}), Songs, 0, nullptr);
    // Adding returns first and refuses later, so the test has to wait for the report.
    ASSERT_TRUE(WaitUntil([&] { return refused == 2; }));

    // A complete, readable task file, so that the missing user is the only reason left to refuse
    // it.
    TTaskFileData file;
    file.TaskName = QStringLiteral("Imported");
    file.TaskNumber = QStringLiteral("9");
    file.TargetDir = Songs;
    file.DownDataFile = QStringLiteral("Imported.td");
    file.SongFile = SongFile(QStringLiteral("9"));
    const QString taskFile = Root() + QStringLiteral("/import/Imported.cf");
    QDir().mkpath(Root() + QStringLiteral("/import"));
    ASSERT_TRUE(WriteTaskFile(taskFile, file));
    Desktop->Files = {taskFile};
    // True only says that files were chosen; the refusal follows later. No settings are given, so
    // no import folder is remembered.
    EXPECT_TRUE(ImportTasks(Lists->Downloading.get(), -1, nullptr, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return refused == 3; }));

    // Gives a task added by mistake time to show up before the lists are compared.
    SpinFor(50);
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"1"}));
    EXPECT_EQ(added, 0);
    Restart();
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"1"}));
}

// ------------------------------------------------------------------ batch add

TEST_F(DownListBatchDatasTest, FiveHundredSongFilesInOneAnnouncement)
{
    QStringList numbers;
    // Padded to four digits, F0001 to F0500, so that sorting by text gives the order of the
    // numbers.
    for (int i = 1; i <= 500; ++i)
        numbers.append(QStringLiteral("F%1").arg(i, 4, 10, QLatin1Char('0')));

    std::atomic<int> events{0};
    std::atomic<int> announced{0};
    // Starts true and is combined with each task, so a single task with a wrong state or user
    // turns it false for good.
    std::atomic<bool> booked{true};
    Lists->Downloading->AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        // The batch thread, with the list held: the tasks may be read.
        EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread());
        for (const TDownSongTask *task : Tasks)
            booked = booked && task->State() == dksWaiting && task->UserID() == 5;
        announced += int(Tasks.size());
        // Raised last: once the waiting thread sees it, announced and booked already cover the
        // whole batch.
        ++events;
    });

    AddTasks(Lists->Downloading.get(), SongFilesJson(numbers), Songs, 5, nullptr);
    // Meanwhile the page keeps asking for sorted pages.
    TTaskSortSettings sort;
    sort.ByField = sfSongName;
    sort.Asc = 1;
    ASSERT_TRUE(WaitUntil([&] {
        // Reads the list from this thread while the batch thread adds to it, so both must share it
        // without harm.
        Lists->Downloading->GetData(QString(), sort, 100, 1);
        return events > 0;
    }, 120000));
    // Leaves time for a second announcement, which would break the count of one.
    SpinFor(20);

    EXPECT_EQ(events, 1);
    EXPECT_EQ(announced, 500);
    EXPECT_TRUE(booked);
    EXPECT_EQ(Lists->Downloading->Count(), 500);
    EXPECT_EQ(Lists->Downloading->BookedCount(), 500);
    TDownSongTask *task = Lists->Downloading->FindTask(QStringLiteral("F0250"));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->TargetDir(), Songs);
    EXPECT_TRUE(QFile::exists(task->TaskDataFile()));
    Restart();
    EXPECT_EQ(Lists->Downloading->Count(), 500);
}

TEST_F(DownListBatchDatasTest, BatchAddSkipsNumbersAnyListHolds)
{
    // One number for each list: "down" stays, "done" is finished, "bin" is recycled.
    for (const char *number : {"down", "done", "bin"})
        AddNew(QString::fromLatin1(number));
    Finish(QStringLiteral("done"));
    Lists->Downloading->Recycle(Lists->Downloading->FindTask(QStringLiteral("bin")));
    TDownSongTask *downloading = Lists->Downloading->FindTask(QStringLiteral("down"));
    const QString before = downloading->TaskName();

    // One entry per announcement, holding the numbers it named.
    QList<QStringList> events;
    Lists->Downloading->AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        QStringList numbers;
        for (const TDownSongTask *task : Tasks)
            numbers.append(task->TaskNumber());
        events.append(numbers);
    });

    // Called directly, on this thread.
    const QString files = QStringLiteral("[%1,%2,%3,%4,%5,%6]")
                              .arg(SongFileJson(QStringLiteral("new1")), SongFileJson(QStringLiteral("down")),
                                   SongFileJson(QStringLiteral("done")), SongFileJson(QStringLiteral("bin")),
                                   SongFileJson(QString()), SongFileJson(QStringLiteral("new1")));
    // Runs to its end before it returns, so nothing has to be waited for. Of the six files only
    // the first new1 is added: three numbers are held by a list, one is empty, and the last
    // repeats the first.
    BatchAddTasks(Lists->Downloading.get(), files, Songs, nullptr, 3);

    EXPECT_EQ(events, QList<QStringList>({{"new1"}}));
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"down", "new1"}));
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"done"}));
    EXPECT_EQ(Numbers(*Lists->Recycled), QStringList({"bin"}));
    EXPECT_EQ(downloading->TaskName(), before);
    // The task already present is neither renamed nor booked by the second offer of its number.
    EXPECT_EQ(downloading->State(), dksPausing);

    // Text that is no array of song files: nothing added, nothing announced.
    for (const char *bad : {"", "not json", "{}", R"([{"FileNumber":"x"},7])"})
        BatchAddTasks(Lists->Downloading.get(), QString::fromLatin1(bad), Songs, nullptr, 3);
    // Still the one announcement from before. The last text holds a usable object followed by a 7,
    // and not even "x" is added: the array is taken whole or not at all.
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"down", "new1"}));
}

TEST_F(DownListBatchDatasTest, ImportTaskFiles)
{
    AddNew(QStringLiteral("down"));
    const QString dir = Root() + QStringLiteral("/carried/");
    QDir().mkpath(dir);
    const auto writeTaskFile = [&](const QString &Number) {
        TTaskFileData file;
        file.TaskName = QStringLiteral("Task ") + Number;
        file.TaskNumber = Number;
        // A folder that means nothing here. The import must replace it with the folder the task
        // file lies in, while the data file is given by name only.
        file.TargetDir = QStringLiteral("/from/another/machine/");
        file.DownDataFile = file.TaskName + QStringLiteral(".td");
        file.SongFile = SongFile(Number);
        const QString path = dir + Number + QStringLiteral(".cf");
        EXPECT_TRUE(WriteTaskFile(path, file));
        return path;
    };
    const QString first = writeTaskFile(QStringLiteral("imp1"));
    const QString again = writeTaskFile(QStringLiteral("down"));
    // The closing tag of DownTask is missing, so this file cannot be read as a task.
    const QString garbage = WriteFile(QStringLiteral("carried/garbage.cf"), "<DownTask><TaskName>x</TaskName>");
    const QString second = writeTaskFile(QStringLiteral("imp2"));
    // Five choices, two of them usable. The known number, the empty path and the unreadable file
    // must not stop the ones after them.
    Desktop->Files = {first, again, QString(), garbage, second};

    std::atomic<int> events{0};
    QStringList announced;
    Lists->Downloading->AfterTaskAdd.Set([&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        for (const TDownSongTask *task : Tasks)
            announced.append(task->TaskNumber() + u'@' + task->TargetDir());
        // Raised after the texts are collected, so announced is complete when the wait ends.
        ++events;
    });
    TZantAppData settings;

    EXPECT_TRUE(ImportTasks(Lists->Downloading.get(), 8, nullptr, &settings));
    ASSERT_TRUE(WaitUntil([&] { return events > 0; }, 30000));
    SpinFor(20);

    EXPECT_EQ(Desktop->Calls, QStringList({"files:任务配置文件|*.cf|cf|1"}));
    EXPECT_EQ(events, 1);
    // The order of the selection is kept, and both tasks now point to the folder of their task
    // files.
    EXPECT_EQ(announced, QStringList({"imp1@" + dir, "imp2@" + dir}));
    EXPECT_EQ(Numbers(*Lists->Downloading), QStringList({"down", "imp1", "imp2"}));
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("imp2"))->State(), dksWaiting);
    EXPECT_EQ(Lists->Downloading->FindTask(QStringLiteral("down"))->State(), dksPausing);
    // The folder is remembered in the settings passed in.
    EXPECT_EQ(settings.GetImportPath(), dir);
    Restart();
    EXPECT_EQ(Numbers(*Lists->Downloading).size(), 3);

    // Cancelled: nothing.
    Desktop->Files.clear();
    EXPECT_FALSE(ImportTasks(Lists->Downloading.get(), 8, nullptr, &settings));
}

TEST_F(DownListBatchDatasTest, ListsWaitForBatchWorkBeforeTheyGo)
{
    QStringList numbers;
    for (int i = 1; i <= 300; ++i)
        numbers.append(QString::number(i));
    AddTasks(Lists->Downloading.get(), SongFilesJson(numbers), Songs, 5, nullptr);
    // A head start, so that the lists are likely to be taken down in the middle of the batch.
    QThread::msleep(30);
    // The batch stops after the file it is at; what it added is stored.
    Lists.reset();
    Lists = std::make_unique<TBatchLists>();
    const int stored = Lists->Downloading->Count();
    // How far the batch got depends on the machine, so only the upper bound is fixed. What matters
    // is that each stored task is whole, with the song name that belongs to its number.
    EXPECT_LE(stored, 300);
    for (TDownSongTask *task : Lists->Downloading->Tasks())
        EXPECT_EQ(task->SongFileInfo().SongInfo.SongName, QStringLiteral("Song ") + task->TaskNumber());
}

// ------------------------------------------------------------------ finding, files, proxy

TEST_F(DownListBatchDatasTest, FindTaskAnywhereLooksInTheBinFirst)
{
    // The same number in every list (only possible in memory).
    auto make = [] {
        // Only the number is set, and the tasks go in through Add instead of AddNew.
        auto *task = new TDownSongTask();
        task->SetTaskNumber(QStringLiteral("X"));
        return task;
    };
    TDownSongTask *downloading = make();
    TDownSongTask *downloaded = make();
    TDownSongTask *recycled = make();
    Lists->Downloading->Add(downloading);
    Lists->Downloaded->Add(downloaded);
    Lists->Recycled->Add(recycled);
    int where = -1;
    EXPECT_EQ(FindTaskAnywhere(Lists->Downloading.get(), QStringLiteral("X"), &where), recycled);
    EXPECT_EQ(where, tpRecycled);
    // Removing the match from one list after another uncovers the order of the search: bin,
    // downloaded, downloading.
    Lists->Recycled->Clear();
    EXPECT_EQ(FindTaskAnywhere(Lists->Downloading.get(), QStringLiteral("X"), &where), downloaded);
    EXPECT_EQ(where, tpDownloaded);
    Lists->Downloaded->Clear();
    EXPECT_EQ(FindTaskAnywhere(Lists->Downloading.get(), QStringLiteral("X"), &where), downloading);
    EXPECT_EQ(where, tpDownloading);
    // The case of the number matters: "x" is not "X". A failed search also resets the place, which
    // still said downloading.
    EXPECT_EQ(FindTaskAnywhere(Lists->Downloading.get(), QStringLiteral("x"), &where), nullptr);
    EXPECT_EQ(where, tpNowhere);
}

TEST_F(DownListBatchDatasTest, PlayAndShowFinishedFiles)
{
    AddNew(QStringLiteral("1"));
    Finish(QStringLiteral("1"));
    const QString path = Songs + QStringLiteral("1.mpg");

    EXPECT_TRUE(PlayTask(Lists->Downloaded.get(), QStringLiteral("1")));
    EXPECT_TRUE(FolderTask(Lists->Downloaded.get(), QStringLiteral("1")));
    // An empty answer means that nothing is missing.
    EXPECT_EQ(MissingFile(Lists->Downloaded.get(), QStringLiteral("1")), QString());
    // Gone: neither opens anything, and the page learns which file is missing.
    QFile::remove(path);
    EXPECT_FALSE(PlayTask(Lists->Downloaded.get(), QStringLiteral("1")));
    EXPECT_FALSE(FolderTask(Lists->Downloaded.get(), QStringLiteral("1")));
    EXPECT_EQ(MissingFile(Lists->Downloaded.get(), QStringLiteral("1")), path);
    EXPECT_FALSE(PlayTask(Lists->Downloaded.get(), QStringLiteral("2")));
    EXPECT_FALSE(FolderTask(Lists->Downloaded.get(), QStringLiteral("2")));
    // A number without a task answers the same as a file that is there, so an empty text does not
    // prove that the task exists.
    EXPECT_EQ(MissingFile(Lists->Downloaded.get(), QStringLiteral("2")), QString());
    // Only the two successful calls reached the desktop.
    EXPECT_EQ(Desktop->Calls, QStringList({"open:" + path, "show:" + path}));
}

TEST_F(DownListBatchDatasTest, AMissingFileIsOfferedForDownloadAgain)
{
    AddNew(QStringLiteral("1"));
    Finish(QStringLiteral("1"));
    // A second finished task that must stay untouched throughout.
    AddNew(QStringLiteral("2"));
    Finish(QStringLiteral("2"));
    const QString path = Songs + QStringLiteral("1.mpg");

    // The file is there: nothing to offer.
    EXPECT_FALSE(DownloadAgain(Lists->Downloaded.get(), Lists->Downloading.get(), QStringLiteral("1"), Songs, 7,
                               nullptr));
    EXPECT_TRUE(Desktop->Calls.isEmpty());

    QFile::remove(path);
    // Declined: the task stays where it is.
    Desktop->Answer = Platform::drNo;
    EXPECT_FALSE(DownloadAgain(Lists->Downloaded.get(), Lists->Downloading.get(), QStringLiteral("1"), Songs, 7,
                               nullptr));
    ASSERT_EQ(Desktop->Calls.size(), 1);
    EXPECT_TRUE(Desktop->Calls[0].startsWith(QStringLiteral("confirm:文件已不存在：") + path + u'\n'));
    EXPECT_TRUE(Desktop->Calls[0].contains(QStringLiteral("《Song 1》")));
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"1", "2"}));

    // Signed out: the sign-in is asked for, nothing moves.
    Desktop->Answer = Platform::drYes;
    int validated = 0;
    Lists->Downloading->OnValidate.Set([&](int) { ++validated; });
    // User 0 is refused before the finished entry is removed, so a refusal does not cost the user
    // the entry.
    EXPECT_FALSE(DownloadAgain(Lists->Downloaded.get(), Lists->Downloading.get(), QStringLiteral("1"), Songs, 0,
                               nullptr));
    EXPECT_EQ(validated, 1);
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"1", "2"}));

    // Yes: the song comes back as a new booked download of the same song.
    QList<TDownSongTask *> announced;
    Lists->Downloading->AfterTaskAdd.Set(
        [&](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) { announced += Tasks; });
    EXPECT_TRUE(DownloadAgain(Lists->Downloaded.get(), Lists->Downloading.get(), QStringLiteral("1"), Songs, 7,
                              nullptr));
    // The old entry is gone when the call returns, but the new task comes later from the batch
    // work, so the loop below waits for it, for about four seconds at most.
    EXPECT_EQ(Numbers(*Lists->Downloaded), QStringList({"2"}));
    for (int i = 0; i < 400 && Lists->Downloading->Count() == 0; ++i)
        SpinFor(10);
    ASSERT_EQ(Numbers(*Lists->Downloading), QStringList({"1"}));
    TDownSongTask *again = Lists->Downloading->FindTask(QStringLiteral("1"));
    EXPECT_EQ(again->SongFileInfo().SongInfo.SongName, QStringLiteral("Song 1"));
    // A fresh download, not the old task moved back: it is unfinished and already booked.
    EXPECT_FALSE(again->Completed());
    EXPECT_TRUE(again->Booked());
    EXPECT_EQ(announced.size(), 1);
}

TEST_F(DownListBatchDatasTest, ProxySettingsRoundTrip)
{
    TZantAppData settings;
    // The port -1 means none. The quote in the password checks that such a character survives
    // storing and reading.
    const TProxySettings first{QStringLiteral("proxy"), -1, QStringLiteral("me"), QStringLiteral("p\"w")};
    EXPECT_TRUE(SetProxySetting(&settings, first));
    // No port is stored as an empty text, not as "-1".
    EXPECT_EQ(settings.GetSetting(QStringLiteral("Proxy_Port")), QString());
    EXPECT_EQ(GetProxySetting(&settings), first);

    EXPECT_TRUE(SetProxySetting(&settings, TProxySettings{QStringLiteral("h2"), 3128, QString(), QString()}));
    EXPECT_EQ(settings.GetSetting(QStringLiteral("Proxy_Port")), QStringLiteral("3128"));
    // A stored port that is no number reads as none.
    ASSERT_TRUE(settings.SetSetting(QStringLiteral("Proxy_Port"), QStringLiteral("31x")));
    EXPECT_EQ(GetProxySetting(&settings)->Port, -1);

    // Without settings there is nothing to read and nothing is saved, and neither call fails
    // badly.
    EXPECT_EQ(GetProxySetting(nullptr), std::nullopt);
    EXPECT_FALSE(SetProxySetting(nullptr, TProxySettings{}));
}

TEST(DesktopServicesDefault, DeclinesAndCancelsWithoutAWindow)
{
    // Null takes the plugged-in desktop away and brings back the default, which must refuse
    // everything: a question nobody sees may not count as a Yes.
    Platform::SetDesktopServices(nullptr);
    const auto desktop = Platform::DesktopServices();
    EXPECT_EQ(desktop->ConfirmDlg(QStringLiteral("?"), QString(), QString()), Platform::drCancel);
    EXPECT_TRUE(desktop->OpenFilesDlg({}).isEmpty());
    EXPECT_FALSE(desktop->OpenFile(QString()));
}
