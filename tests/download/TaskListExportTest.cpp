// Export of the three lists on one machine and import on another: two
// sandboxed program and user data folders with song folders of their own, the
// real download data module on each.
#include "TestSupport.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "TaskListExport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <memory>

namespace {

// Each test builds one or more machines under the sandbox root, fills their lists, and checks what
// ExportTaskLists writes and what ImportTaskLists takes in. Machine() replaces the global
// DownDataDM and FSongs together, so every later call works on the machine chosen last, and lists
// must be fetched again through DownDataDM after a switch. NewTask and AddFinished supply the
// tasks, while the refusal test writes its JSON by hand to hold entries an export would not give.
// Choosing the same machine twice acts as a program restart.
class TaskListExportTest : public SandboxTest
{
protected:
    void TearDown() override
    {
        delete DownDataDM;
        SandboxTest::TearDown();
    }

    // Points the program at machine Name: its program folder, user data and songs.
    void Machine(const QString &Name)
    {
        // Deleting null does nothing, so the first call needs no module. The old module goes
        // before the variables change, so two never exist side by side.
        delete DownDataDM;
        const QString root = Root() + u'/' + Name;
        // mkpath succeeds on a folder that already exists and leaves its content alone; a second
        // call with the same name therefore finds the earlier store again.
        for (const char *folder : {"/program", "/data", "/songs"})
            QDir().mkpath(root + QLatin1String(folder));
        // Both variables must be set before the module is constructed below, or it could start on
        // the previous machine's folders.
        qputenv("ZANT_PROGRAM_DIR", QFile::encodeName(root + QStringLiteral("/program")));
        qputenv("LOCALAPPDATA", QFile::encodeName(root + QStringLiteral("/data")));
        FSongs = root + QStringLiteral("/songs");
        // The result is not assigned: the tests use DownDataDM right afterwards, so they rely on
        // the constructor setting it.
        new TDownDataDM();
    }

    QString Songs() const { return FSongs; }

    // Builds a task that is in no list or store yet; the caller owns it until release(). Number
    // also shapes the texts: "D1" gives the name "歌D1" and the file "D1.mp4".
    static std::unique_ptr<TDownSongTask> NewTask(const QString &Number, const QString &Folder)
    {
        auto task = std::make_unique<TDownSongTask>();
        TZantSongFile file;
        file.FileNumber = Number;
        file.FileSize = 4096;
        file.MultimediaContainer = QStringLiteral("MPEG-4");
        file.SongInfo.SongNumber = Number;
        file.SongInfo.SongName = QStringLiteral("歌") + Number;
        file.SongInfo.SingerName = QStringLiteral("歌手");
        task->SetSongFileInfo(file);
        task->SetTaskNumber(Number);
        task->SetTaskName(QStringLiteral("歌") + Number);
        task->SetFileSize(file.FileSize);
        // Folder comes without a closing slash, but TargetDir() is expected to return it with one,
        // which is why the checks below end in '/'.
        task->SetTargetDir(Folder);
        task->SetTargetFile(Number + QStringLiteral(".mp4"));
        return task;
    }

    // A finished task in the downloaded list, as a completed download leaves it.
    void AddFinished(const QString &Number, const QString &Folder)
    {
        TDownloadedDataList *list = DownDataDM->Downloaded();
        auto task = NewTask(Number, Folder);
        // A failed ASSERT leaves only this helper, not the test that called it; the unique_ptr
        // then still frees the task.
        ASSERT_GT(list->Data()->InsertATask(task.get()), 0);
        // Equal to the FileSize set in NewTask, so the task counts as wholly transferred.
        task->SetWorkSize(4096);
        task->SetUsedTime(2.5);
        task->SetStartTime(46000.5);
        task->SetEndTime(46000.75);
        task->SetCompleted(true);
        list->Data()->UpdateATask(task.get());
        // The row is inserted first, then updated with the finished state, and only then is the
        // task handed to the list as a raw pointer.
        list->Add(task.release());
    }

    static QStringList Numbers(const TDownSongTaskList &List)
    {
        // Splitting an empty text would otherwise give one empty string, so an empty list would
        // look as if it held a task.
        return List.AllTaskNumbers().split(u',', Qt::SkipEmptyParts);
    }

    static TDownSongTask *Find(const TDownSongTaskList &List, const QString &Number)
    {
        return List.FindTask(Number);
    }

private:
    QString FSongs;
};

TEST_F(TaskListExportTest, RoundTripBetweenTwoMachinesSkipsPresentTasksAndKeepsFoldersRelative)
{
    Machine(QStringLiteral("a"));
    const QString exportFile = Root() + QStringLiteral("/lists.json");
    DownDataDM->Downloading()->AddNew(NewTask(QStringLiteral("D1"), Songs() + QStringLiteral("/国语")).release());
    DownDataDM->Downloading()->AddNew(NewTask(QStringLiteral("D2"), Songs()).release());
    AddFinished(QStringLiteral("F1"), Songs() + QStringLiteral("/国语/男"));
    AddFinished(QStringLiteral("SHARED"), Songs());
    AddFinished(QStringLiteral("R1"), Songs());
    // R1 moves from downloaded to recycled, which leaves F1 and SHARED as the two downloaded tasks
    // counted below.
    DownDataDM->Downloaded()->Recycle(DownDataDM->Downloaded()->FindTask(QStringLiteral("R1")));
    // A folder outside the song folder goes as the song folder itself.
    DownDataDM->Downloading()->AddNew(NewTask(QStringLiteral("OUT"), Root() + QStringLiteral("/elsewhere")).release());

    // The downloading list's data object is enough to export all three lists, whereas the import
    // needs the list objects because it also adds tasks in memory.
    const TTaskListExportResult exported = ExportTaskLists(*DownDataDM->Downloading()->Data(), Songs(), exportFile);
    ASSERT_TRUE(exported.Ok) << exported.Error.toStdString();
    EXPECT_EQ(exported.Downloading, 3);
    EXPECT_EQ(exported.Downloaded, 2);
    EXPECT_EQ(exported.Recycled, 1);
    // OUT is counted here and among the three downloading tasks as well, so the counts overlap.
    EXPECT_EQ(exported.Outside, 1);
    // No path of machine a is in the file.
    EXPECT_FALSE(FileBytes(exportFile).contains(QFile::encodeName(Root())));

    Machine(QStringLiteral("b"));
    // SHARED gets a different folder here, so an import that overwrote it would show in
    // TargetDir().
    AddFinished(QStringLiteral("SHARED"), Songs() + QStringLiteral("/mine"));
    const TTaskListImportResult imported = ImportTaskLists(exportFile, Songs(), DownDataDM->Downloading(),
                                                           DownDataDM->Downloaded(), DownDataDM->Recycled());
    ASSERT_TRUE(imported.Ok) << imported.Error.toStdString();
    // Six tasks were exported: D1, D2, OUT, F1 and R1 are new here, and SHARED is skipped.
    EXPECT_EQ(imported.Added, 5);
    EXPECT_EQ(imported.Skipped, 1);
    EXPECT_EQ(imported.Refused, 0);

    // In memory and, after a restart, from the store alike.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "after the import" : "after a restart");
        if (pass == 1)
            Machine(QStringLiteral("b"));
        TDownloadingDataList &downloading = *DownDataDM->Downloading();
        TDownloadedDataList &downloaded = *DownDataDM->Downloaded();
        // The store keeps the exporting machine's order (new tasks join the
        // list in memory at its end, as any new task does).
        QStringList order = Numbers(downloading);
        // In memory the order is D1, D2, OUT; reversed, it matches the OUT, D2, D1 read from the
        // store after a restart.
        if (pass == 0)
            std::reverse(order.begin(), order.end());
        EXPECT_EQ(order, (QStringList{QStringLiteral("OUT"), QStringLiteral("D2"), QStringLiteral("D1")}));
        EXPECT_EQ(Numbers(*DownDataDM->Recycled()), QStringList{QStringLiteral("R1")});
        ASSERT_TRUE(Find(downloading, QStringLiteral("D1")));
        EXPECT_EQ(Find(downloading, QStringLiteral("D1"))->TargetDir(), Songs() + QStringLiteral("/国语/"));
        EXPECT_EQ(Find(downloading, QStringLiteral("OUT"))->TargetDir(), Songs() + u'/');
        EXPECT_EQ(Find(downloading, QStringLiteral("D1"))->SongFileInfo().SongInfo.SingerName, QStringLiteral("歌手"));
        const TDownSongTask *finished = Find(downloaded, QStringLiteral("F1"));
        ASSERT_TRUE(finished);
        EXPECT_TRUE(finished->Completed());
        EXPECT_EQ(finished->TargetDir(), Songs() + QStringLiteral("/国语/男/"));
        EXPECT_EQ(finished->TargetFile(), QStringLiteral("F1.mp4"));
        EXPECT_DOUBLE_EQ(finished->EndTime(), 46000.75);
        // The task that was there stays as it was.
        EXPECT_EQ(Find(downloaded, QStringLiteral("SHARED"))->TargetDir(), Songs() + QStringLiteral("/mine/"));
    }

    // Importing again adds nothing.
    const TTaskListImportResult again = ImportTaskLists(exportFile, Songs(), DownDataDM->Downloading(),
                                                        DownDataDM->Downloaded(), DownDataDM->Recycled());
    EXPECT_EQ(again.Added, 0);
    // All six are present now, the five added before and SHARED.
    EXPECT_EQ(again.Skipped, 6);
}

TEST_F(TaskListExportTest, ImportRefusesWhatWouldLeaveTheSongFolder)
{
    Machine(QStringLiteral("b"));
    struct Case
    {
        const char *Number;
        const char *Name;
        const char *Folder;
        const char *TargetFile;
    };
    // Each row has one fault in an otherwise acceptable entry. In DEEP, "a/../../outside" enters
    // a, returns to the song folder and then climbs above it, so looking only at the start of the
    // path would miss it.
    const Case refused[] = {
        {"UP", "歌", "../outside", ""},
        {"DEEP", "歌", "a/../../outside", ""},
        {"ABS", "歌", "/etc", ""},
        {"BACK", "歌", "..\\outside", ""},
        {"SLASHNAME", "../../歌", "", ""},
        {"DOTNAME", "..", "", ""},
        {"FILE", "歌", "", "../evil.mp4"},
        {"", "歌", "", ""},
    };
    QJsonArray downloading;
    for (const Case &c : refused) {
        downloading.append(QJsonObject{{QStringLiteral("TaskNumber"), QString::fromUtf8(c.Number)},
                                       {QStringLiteral("TaskName"), QString::fromUtf8(c.Name)},
                                       {QStringLiteral("Folder"), QString::fromUtf8(c.Folder)},
                                       {QStringLiteral("TargetFile"), QString::fromUtf8(c.TargetFile)}});
    }
    // The one good entry comes last, which shows that refused ones do not stop the import. It has
    // no TargetFile, and its "a/./b" must come out as "a/b".
    downloading.append(QJsonObject{{QStringLiteral("TaskNumber"), QStringLiteral("GOOD")},
                                   {QStringLiteral("TaskName"), QStringLiteral("歌")},
                                   {QStringLiteral("Folder"), QStringLiteral("a/./b")}});
    // Only the downloading list is given; the import must accept a file without the other two.
    const QJsonObject root{{QStringLiteral("format"), QStringLiteral("zantKova-tasklists")},
                           {QStringLiteral("version"), 1},
                           {QStringLiteral("lists"), QJsonObject{{QStringLiteral("downloading"), downloading}}}};
    const QString file = WriteFile(QStringLiteral("hostile.json"), QJsonDocument(root).toJson());

    const TTaskListImportResult result = ImportTaskLists(file, Songs(), DownDataDM->Downloading(),
                                                         DownDataDM->Downloaded(), DownDataDM->Recycled());
    // Ok speaks for the file as a whole; refused entries are only counted.
    ASSERT_TRUE(result.Ok);
    EXPECT_EQ(result.Refused, int(std::size(refused)));
    EXPECT_EQ(result.Added, 1);
    EXPECT_EQ(Numbers(*DownDataDM->Downloading()), QStringList{QStringLiteral("GOOD")});
    EXPECT_EQ(DownDataDM->Downloading()->FindTask(QStringLiteral("GOOD"))->TargetDir(), Songs() + QStringLiteral("/a/b/"));
    // From the song folder b/songs, both "../outside" and "a/../../outside" would land here; the
    // next check looks one level higher.
    EXPECT_FALSE(QFileInfo::exists(Root() + QStringLiteral("/b/outside")));
    EXPECT_FALSE(QFileInfo::exists(Root() + QStringLiteral("/outside")));

    // Not an export file at all.
    for (const QByteArray &content : {QByteArray("not json"), QByteArray("{\"format\":\"other\",\"version\":1}"),
                                      QByteArray("[1,2]")}) {
        // The contents are wrong in three ways: no JSON, an object with another format name, and
        // JSON whose root is an array.
        const TTaskListImportResult wrong =
            ImportTaskLists(WriteFile(QStringLiteral("wrong.json"), content), Songs(), DownDataDM->Downloading(),
                            DownDataDM->Downloaded(), DownDataDM->Recycled());
        EXPECT_FALSE(wrong.Ok) << content.toStdString();
        EXPECT_FALSE(wrong.Error.isEmpty());
    }
}

} // namespace
