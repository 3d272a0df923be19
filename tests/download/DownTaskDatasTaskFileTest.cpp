// The task file (".cf"): its value texts, the in-place update of an existing
// file, and the replacement that never leaves a half-written file.
#include "TestSupport.h"

#include "DateTime.h"
#include "TaskFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

TEST(TaskFileTexts, RealsDatesAndBooleans)
{
    const struct
    {
        double Value;
        const char *Text;
    } reals[] = {{0, "0"}, {-0.0, "0"}, {12.5, "12.5"}, {12.3456789, "12.3457"}, {1.0 / 3, "0.333333"},
                 {100, "100"}, {1234567, "1.23457e+06"}, {0.000012345, "1.2345e-05"}};
    for (const auto &r : reals)
        EXPECT_EQ(TaskFileRealText(r.Value), QString::fromLatin1(r.Text)) << r.Value;

    EXPECT_EQ(TaskFileDateText(0), QStringLiteral("1899-12-30T00:00:00Z"));
    const double moment = Platform::FromQDateTime(QDateTime(QDate(2020, 3, 26), QTime(9, 20, 4, 999)));
    EXPECT_EQ(TaskFileDateText(moment), QStringLiteral("2020-03-26T09:20:04Z"));
    EXPECT_EQ(TaskFileDateValue(QStringLiteral("2020-03-26T09:20:04Z")),
              Platform::FromQDateTime(QDateTime(QDate(2020, 3, 26), QTime(9, 20, 4))));
    EXPECT_EQ(TaskFileDateValue(QStringLiteral("1899-12-30T00:00:00Z")), 0);

    for (const char *yes : {"true", "TRUE", "True", "1", "-2", "0.5", " true "})
        EXPECT_TRUE(TaskFileBoolean(QString::fromLatin1(yes))) << yes;
    for (const char *no : {"false", "FALSE", "0", "0.0", "", "yes", "abc"})
        EXPECT_FALSE(TaskFileBoolean(QString::fromLatin1(no))) << no;
}

class TaskFileTest : public SandboxTest
{
protected:
    QString Path() const { return Root() + QStringLiteral("/task.cf"); }
    QString Text() const
    {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    static TTaskFileData Progress()
    {
        TTaskFileData data;
        data.TaskName = QStringLiteral("名");
        data.TaskNumber = QStringLiteral("7");
        data.TargetDir = QStringLiteral("/songs/");
        data.TargetFile = QStringLiteral("7.mpg");
        data.DownDataFile = QStringLiteral("名.td");
        data.WorkSize = 300;
        data.UsedTime = 2.5;
        data.Prepared = true;
        return data;
    }
};

TEST_F(TaskFileTest, UpdateKeepsTheFilesOrderAndAppendsWhatIsMissing)
{
    WriteFile(QStringLiteral("task.cf"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DownTask>\n"
              "<SongNumber>S7</SongNumber><WorkSize>1</WorkSize><Extra>kept</Extra><TaskName>old</TaskName>"
              "<Prepared>TRUE</Prepared></DownTask>");
    TTaskFileData before;
    ASSERT_TRUE(ReadTaskFile(Path(), before));
    EXPECT_TRUE(before.Prepared);
    EXPECT_EQ(before.WorkSize, 1);

    ASSERT_TRUE(UpdateTaskFile(Path(), Progress()));
    EXPECT_EQ(Text(), QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DownTask>\n"
                                     "  <SongNumber>S7</SongNumber>\n  <WorkSize>300</WorkSize>\n"
                                     "  <Extra>kept</Extra>\n  <TaskName>名</TaskName>\n  <Prepared>true</Prepared>\n"
                                     "  <TaskNumber>7</TaskNumber>\n  <TargetDir>/songs/</TargetDir>\n"
                                     "  <TargetFile>7.mpg</TargetFile>\n  <DownDataFile>名.td</DownDataFile>\n"
                                     "  <UsedTime>2.5</UsedTime>\n  <StartTime>1899-12-30T00:00:00Z</StartTime>\n"
                                     "  <EndTime>1899-12-30T00:00:00Z</EndTime>\n</DownTask>\n"));

    // A file that is not there is started with the ten elements only.
    QFile::remove(Path());
    ASSERT_TRUE(UpdateTaskFile(Path(), Progress()));
    TTaskFileData after;
    ASSERT_TRUE(ReadTaskFile(Path(), after));
    EXPECT_EQ(after.TaskName, QStringLiteral("名"));
    EXPECT_EQ(after.UsedTime, 2.5);
    EXPECT_EQ(Text().count(QStringLiteral("\n  <")), 10);

    // Renaming touches two elements and nothing else.
    ASSERT_TRUE(RenameInTaskFile(Path(), QStringLiteral("新"), QStringLiteral("新.td")));
    ASSERT_TRUE(ReadTaskFile(Path(), after));
    EXPECT_EQ(after.TaskName, QStringLiteral("新"));
    EXPECT_EQ(after.DownDataFile, QStringLiteral("新.td"));
    EXPECT_EQ(after.WorkSize, 300);
    EXPECT_FALSE(RenameInTaskFile(Root() + QStringLiteral("/none.cf"), QStringLiteral("x"), QStringLiteral("x.td")));
}

TEST_F(TaskFileTest, ReplacedWholeNeverHalfWritten)
{
    TTaskFileData data = Progress();
    ASSERT_TRUE(WriteTaskFile(Path(), data));
    const QString before = Text();

    // A reader that has the file open keeps reading the complete old file
    // while it is replaced.
    QFile reader(Path());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    data.WorkSize = 123456789;
    ASSERT_TRUE(UpdateTaskFile(Path(), data));
    EXPECT_EQ(QString::fromUtf8(reader.readAll()), before);
    EXPECT_TRUE(Text().contains(QStringLiteral("<WorkSize>123456789</WorkSize>")));
    EXPECT_EQ(QDir(Root()).entryList(QDir::Files | QDir::Hidden), QStringList({"task.cf"}));

    // A folder that cannot be written keeps the old file.
    QFile::setPermissions(Root(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    data.WorkSize = 1;
    const bool written = UpdateTaskFile(Path(), data);
    QFile::setPermissions(Root(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!written) {  // (root may write anyway)
        EXPECT_TRUE(Text().contains(QStringLiteral("<WorkSize>123456789</WorkSize>")));
    }
}

TEST_F(TaskFileTest, CopiesLeftByAKilledWriterGoAtTheStartOrWithTheirFile)
{
    TTaskFileData data = Progress();
    ASSERT_TRUE(WriteTaskFile(Path(), data));
    // A process killed between writing its copy and renaming it leaves this
    // (no process has the number 999999); a running writer's copy looks alike.
    const QString stale = WriteFile(QStringLiteral(".task.cf.999999-3.tmp"), "<DownTask/>");
    const QString otherTask = WriteFile(QStringLiteral(".other.cf.999999-4.tmp"), "<DownTask/>");
    const QString running = WriteFile(QStringLiteral(".other.cf.1-4.tmp"), "<DownTask/>");
    const QString notACopy = WriteFile(QStringLiteral(".hidden.tmp"), "x");

    // A save does not look for them: that would list the whole folder with
    // every progress report.
    data.WorkSize = 7;
    ASSERT_TRUE(UpdateTaskFile(Path(), data));
    EXPECT_TRUE(QFile::exists(stale));

    // The start removes the copies of writers that are gone, once per folder.
    EXPECT_EQ(RemoveLeftTemporaries(Root()), 2);
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_FALSE(QFile::exists(otherTask));
    EXPECT_TRUE(QFile::exists(running));
    EXPECT_TRUE(QFile::exists(notACopy));

    // Removing a task file takes every copy of it along.
    WriteFile(QStringLiteral(".task.cf.999999-5.tmp"), "<DownTask/>");
    EXPECT_TRUE(RemoveTaskFile(Path()));
    EXPECT_EQ(QDir(Root()).entryList(QDir::Files | QDir::Hidden),
              QStringList({".hidden.tmp", ".other.cf.1-4.tmp"}));
}
