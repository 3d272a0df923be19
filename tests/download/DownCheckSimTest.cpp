// The check of downloaded songs against the simulator's real songs: songs
// downloaded by the program's own modules, one file deleted and one byte of
// another changed, the check finds both; fetching them again (the service
// asked for the rights once more) restores them byte for byte.
#include "ServiceSimFixture.h"

#include "DownCheckThrd.h"
#include "DownData.h"
#include "DownListDatas.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "MainData.h"
#include "NetState.h"
#include "TelnetData.h"
#include "zantLiteAppData.h"
#include "zantLiteSongBase.h"
#include "zantTelnet.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <map>

namespace {

constexpr int UserDemo = 1001;

class DownCheckSimTest : public ServiceSimTest
{
protected:
    QJsonObject StartScenario() const override
    {
        return QJsonObject{{"media", QJsonObject{{"real_songs", true}}}};
    }

    void SetUp() override
    {
        ServiceSimTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        Platform::SetInternetConnectedOverride(true);
        InitDownloadResources();
        RepeatSpace = 0;
        SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("1"));
        Songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(Songs);
        MainDataDM = new TMainDataDM();
        MainDataDM->SetDownThreadMax(3);
        TZantUser user;
        user.UserId = UserDemo;
        user.UserName = QStringLiteral("demo");
        MainDataDM->SetMyInfo(user);
        new TTelnetDataDM();
        TelnetDataDM->Portals()->SetDesKey(Sim.Scenario().value(QStringLiteral("app_for")).toString());
        new TDownDataDM();
    }

    void TearDown() override
    {
        // Null when SetUp returned before creating the modules. Otherwise the workers must have
        // ended before the modules they use are deleted; EXPECT, unlike ASSERT, lets the cleanup
        // go on after a timeout.
        if (DownDataDM) {
            DownDataDM->StopAll();
            EXPECT_TRUE(WaitUntil([] { return DownDataDM->Downloading()->DownThreadCount() == 0; }, 15000));
        }
        // Deleted in the reverse of the order SetUp created them.
        delete DownDataDM;
        delete TelnetDataDM;
        delete MainDataDM;
        MainDataDM = nullptr;
        FreeSharedSongBase();
        FreeDownloadResources();
        Platform::SetInternetConnectedOverride(std::nullopt);
        ServiceSimTest::TearDown();
    }

    TDownloadedDataList *Downloaded() const { return DownDataDM->Downloaded(); }

    // The downloaded task of Number and its file; null when not downloaded (yet).
    TDownSongTask *Finished(const QString &Number) const
    {
        // The lock covers the search only, so a caller may use the returned pointer just as long
        // as nothing takes the task out of the list.
        TDownSongTaskList::TLocker hold(*Downloaded());
        return Downloaded()->FindTask(Number);
    }
    QString FileOf(const QString &Number) const
    {
        const TDownSongTask *task = Finished(Number);
        // Joined without a separator because TargetDir() already ends in a slash.
        return task ? task->TargetDir() + task->TargetFile() : QString();
    }
    static QByteArray Bytes(const QString &Name)
    {
        QFile file(Name);
        // A file that cannot be opened reads like an empty one, so callers must rule out an empty
        // result before they trust a comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString Songs;
};

TEST_F(DownCheckSimTest, DeletedAndChangedFilesAreFoundAndFetchedAgainByteForByte)
{
    const QStringList numbers{"100001", "100004", "100006"};
    for (const QString &number : numbers) {
        auto *task = new TDownSongTask();
        task->SetTaskNumber(number);
        task->SetTargetDir(Songs);
        // The task goes into the list first and is booked after that; booking is what lets the
        // scheduler give it a worker.
        DownDataDM->Downloading()->AddNew(task);
        task->Book();
    }
    ASSERT_TRUE(WaitUntil([&] { return Downloaded()->Count() == 3; }, 60000));
    std::map<QString, QByteArray> original;
    for (const QString &number : numbers) {
        // Kept from before the damage, as the reference for the byte comparison at the end.
        original[number] = Bytes(FileOf(number));
        ASSERT_FALSE(original[number].isEmpty()) << number.toStdString();
        // A SHA-256 is 32 bytes, so 64 hexadecimal digits: the finished task carries a full
        // checksum.
        ASSERT_EQ(Finished(number)->FileSha256().size(), 64);
    }

    ASSERT_TRUE(QFile::remove(FileOf(QStringLiteral("100001"))));
    {
        QFile file(FileOf(QStringLiteral("100004")));
        // ReadWrite keeps the content; WriteOnly alone would truncate the file. The enclosing
        // block closes it, which flushes the byte before the check reads the file.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 middle = file.size() / 2;
        file.seek(middle);
        // Flipping the lowest bit gives a different byte whatever was there (0x41 becomes 0x40).
        // The size stays the same, so only the content can give the change away.
        const char byte = char(original["100004"].at(middle) ^ 0x01);
        file.write(&byte, 1);
    }

    TDownCheckThrd check;
    ASSERT_TRUE(check.Start(DownCheckItems(Downloaded(), QStringLiteral("*"))));
    // The snapshot is taken after the thread has ended, so its results are final.
    check.Wait();
    TDownCheckProgress progress = check.Snapshot();
    EXPECT_FALSE(progress.Running);
    EXPECT_EQ(progress.Done, 3);
    // Keyed by song number, so the test does not depend on the order of the results.
    std::map<QString, TDownCheckState> found;
    TDownCheckItem good;
    for (const TDownCheckResult &result : progress.Results) {
        found[result.Item.TaskNumber] = result.State;
        if (result.Item.TaskNumber == QStringLiteral("100006"))
            good = result.Item;
    }
    EXPECT_EQ(found["100001"], dcsMissing);
    EXPECT_EQ(found["100004"], dcsChanged);
    EXPECT_EQ(found["100006"], dcsGood);
    // A cancelled check stops before the files it has not reached.
    std::atomic<bool> cancelled{true};
    // The flag is set before the call and the file is the one just found good, so dcsWaiting can
    // only come from the cancellation.
    EXPECT_EQ(TDownCheckThrd::CheckFile(good, &cancelled, {}), dcsWaiting);

    // Nobody signed in: the sign-in box is asked for, nothing moves.
    int validations = 0;
    DownDataDM->Downloading()->OnValidate.Set([&](int) { ++validations; });
    // User id 0 stands for nobody signed in. The refusal shows in three ways: a false result, one
    // OnValidate event and a downloaded list that still holds 3 tasks.
    EXPECT_FALSE(FetchAgain(Downloaded(), DownDataDM->Downloading(), QStringLiteral("100001,100004"), 0,
                            TelnetDataDM->Portals()));
    EXPECT_EQ(validations, 1);
    EXPECT_EQ(Downloaded()->Count(), 3);

    // The simulator's log already holds the requests of the first downloads, so the test compares
    // against this count: two songs fetched again must add exactly 2.
    const int rightsBefore = int(Sim.Requests(QStringLiteral("portal"), QStringLiteral("GET_DOWNSONGADDR")).size());
    EXPECT_TRUE(FetchAgain(Downloaded(), DownDataDM->Downloading(), QStringLiteral("100001,100004"), UserDemo,
                           TelnetDataDM->Portals()));
    // Finished is null while a song is out of the downloaded list. This waits for the new files
    // only because FetchAgain has taken both tasks out of that list by the time it returns.
    ASSERT_TRUE(WaitUntil([&] { return Finished(QStringLiteral("100001")) && Finished(QStringLiteral("100004")); }, 60000));
    EXPECT_EQ(int(Sim.Requests(QStringLiteral("portal"), QStringLiteral("GET_DOWNSONGADDR")).size()), rightsBefore + 2);
    // Includes 100006, which was not fetched again and must be untouched. Comparing inside
    // EXPECT_TRUE keeps whole songs out of the failure message.
    for (const QString &number : numbers)
        EXPECT_TRUE(Bytes(FileOf(number)) == original[number]) << number.toStdString();

    // Reuses the finished check object. Its results must start afresh: the 3 of the first run
    // added to these would make 5, not 2.
    ASSERT_TRUE(check.Start(DownCheckItems(Downloaded(), QStringLiteral("100001,100004"))));
    check.Wait();
    progress = check.Snapshot();
    // Fatal on a mismatch, because the loop below would pass without checking anything if the
    // results were empty.
    ASSERT_EQ(progress.Results.size(), 2);
    for (const TDownCheckResult &result : progress.Results)
        EXPECT_EQ(result.State, dcsGood) << result.Item.TaskNumber.toStdString();
}

}  // namespace
