// The road of a batch of songs through the whole engine, in a process of its
// own: added, downloaded under the shared limit, named, imported into a real
// song database through the plug-in and vodbridge, reported, moved to the
// downloaded list; then a restart that must find everything as it was.
#include "EngineHostRun.h"

#include "DownTaskTexts.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

namespace {

// Twenty catalogue files from 4 KiB to 40 MiB.
const QStringList RoadSongs{"100001", "100003", "100004", "100005", "100006", "100007", "100008",
                            "100012", "100013", "100014", "100015", "100016", "100017", "100020",
                            "100022", "100024", "100025", "100029", "100032", "100033"};

std::string Json(const QJsonValue &Value)
{
    return QJsonDocument(Value.toObject()).toJson().toStdString();
}

// The lists as the store keeps them: each sorted by number, without the
// flags that a restart sets afresh.
QJsonObject Stored(const QJsonObject &Lists)
{
    QJsonObject stored;
    for (auto it = Lists.begin(); it != Lists.end(); ++it) {
        QMap<QString, QJsonObject> tasks;
        for (const QJsonValue &value : it.value().toArray()) {
            QJsonObject task = value.toObject();
            task.remove(QStringLiteral("state"));
            task.remove(QStringLiteral("booked"));
            tasks.insert(task.value(QStringLiteral("number")).toString(), task);
        }
        QJsonArray list;
        for (const QJsonObject &task : tasks)
            list.append(task);
        stored.insert(it.key(), list);
    }
    return stored;
}

class EngineRoadTest : public EngineHostTest
{
};

TEST_F(EngineRoadTest, TwentySongsGoTheWholeRoadAndSurviveARestart)
{
    // Fast enough for 60 MB in well under a minute, slow enough to share.
    Sim.Patch(QJsonObject{{"users", QJsonObject{{"demo", QJsonObject{{"TotalDownSpeed", "20971520"}}}}}});
    const QJsonObject catalogue = Sim.Scenario().value(QStringLiteral("catalogue")).toObject();

    QJsonObject first;
    ASSERT_EQ(RunHost({"--add", WriteSongFiles(RoadSongs), "--start", "--until-idle", "--thread-max", "3",
                       "--timeout-ms", "150000"}, first), 0)
        << QJsonDocument(first).toJson().toStdString();
    const QJsonObject lists = first.value(QStringLiteral("lists")).toObject();

    // All downloaded, none left behind, at most three workers at a time.
    EXPECT_EQ(Numbers(first, "downloading"), QStringList());
    EXPECT_EQ(Numbers(first, "recycled"), QStringList());
    QStringList downloaded = Numbers(first, "downloaded");
    downloaded.sort();
    EXPECT_EQ(downloaded, RoadSongs);
    EXPECT_LE(first.value(QStringLiteral("max_running")).toInt(), 3);
    EXPECT_GE(first.value(QStringLiteral("max_running")).toInt(), 2) << "the limit was shared";
    EXPECT_EQ(first.value(QStringLiteral("rated_speed")).toDouble(), 20971520);

    // Named by the formula, whole and right, no partial or task file left.
    QStringList expectedFiles;
    QMap<QString, QString> fileOf;
    for (const QJsonValue &value : lists.value(QStringLiteral("downloaded")).toArray()) {
        const QJsonObject task = value.toObject();
        const QString number = task.value(QStringLiteral("number")).toString();
        SCOPED_TRACE(number.toStdString());
        const QJsonObject entry = catalogue.value(number).toObject();
        EXPECT_EQ(task.value(QStringLiteral("state")).toInt(), 5);
        EXPECT_EQ(task.value(QStringLiteral("error")).toString(), QString());
        // Characters a file name cannot hold are replaced.
        const QString name = CleanFileName(entry.value(QStringLiteral("SingerName")).toString() + u'-' +
                                           entry.value(QStringLiteral("SongName")).toString()) +
                             u'.' + QFileInfo(entry.value(QStringLiteral("FileName")).toString()).suffix();
        EXPECT_EQ(task.value(QStringLiteral("file")).toString(), name);
        const QString path = Songs + u'/' + task.value(QStringLiteral("file")).toString();
        EXPECT_EQ(QFileInfo(path).size(), entry.value(QStringLiteral("FileSize")).toString().toLongLong());
        EXPECT_EQ(FileSha256(path), MediaSha256(number));
        expectedFiles << task.value(QStringLiteral("file")).toString();
        fileOf.insert(number, path);
    }
    expectedFiles.sort();
    const QStringList folder = SongFolderFiles();
    EXPECT_EQ(folder, expectedFiles) << folder.join(u' ').toStdString();

    // Imported into the song database by the plug-in through vodbridge.
    {
        SQLite::Database vod(QString(ProgramDir() + QStringLiteral("/vod.db")).toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement rows(vod, "select SongNumber, SongName, SingerName, FilePath, FileSize from songs");
        QMap<QString, QStringList> songs;
        while (rows.executeStep())
            songs[QString::fromStdString(rows.getColumn(0).getString())]
                << QString::fromStdString(rows.getColumn(1).getString())
                << QString::fromStdString(rows.getColumn(2).getString())
                << QString::fromStdString(rows.getColumn(3).getString())
                << QString::fromStdString(rows.getColumn(4).getString());
        EXPECT_EQ(songs.size(), RoadSongs.size());
        for (const QString &number : RoadSongs) {
            const QJsonObject entry = catalogue.value(number).toObject();
            const QString songNumber = entry.value(QStringLiteral("SongNumber")).toString();
            SCOPED_TRACE(songNumber.toStdString());
            ASSERT_TRUE(songs.contains(songNumber));
            const QStringList row = songs.value(songNumber);
            EXPECT_EQ(row[0], entry.value(QStringLiteral("SongName")).toString());
            EXPECT_EQ(row[1], entry.value(QStringLiteral("SingerName")).toString());
            EXPECT_EQ(QFileInfo(row[2]).fileName(), QFileInfo(fileOf.value(number)).fileName());
        }
    }

    // Each song reported as started, imported and done, in that order.
    QMap<QString, QStringList> actions;
    for (const QJsonValue &request : Sim.Requests(QStringLiteral("portal"), QStringLiteral("NOTIFY_MYACTION"))) {
        const QJsonObject params = request.toObject().value(QStringLiteral("params")).toObject();
        actions[params.value(QStringLiteral("ObjectId")).toString()] << params.value(QStringLiteral("Action")).toString();
    }
    for (const QString &number : RoadSongs)
        EXPECT_EQ(actions.value(number), QStringList({"31", "33", "32"})) << number.toStdString();

    // The page saw one batch come in and every song move over.
    const QStringList events = [&] {
        QStringList texts;
        for (const QJsonValue &event : first.value(QStringLiteral("events")).toArray())
            texts << event.toString();
        return texts;
    }();
    EXPECT_EQ(events.count(QStringLiteral("Downloading.AddTaskItems ") + RoadSongs.join(u',')), 1)
        << events.join(u'\n').toStdString();
    for (const QString &number : RoadSongs) {
        EXPECT_EQ(events.count(QStringLiteral("Downloaded.AddTaskItems ") + number), 1) << number.toStdString();
        EXPECT_EQ(events.count(QStringLiteral("Downloading.DeleteTaskItems ") + number), 1) << number.toStdString();
    }

    // Restart: the three lists, the store and the folder as they were.
    QJsonObject second;
    ASSERT_EQ(RunHost({"--run-ms", "1500"}, second), 0);
    // A finished task comes back paused (it derives dksPausing, not
    // dksCompleted) and unbooked, and the lists come back in the store's
    // order; everything the tasks hold is as it was.
    EXPECT_EQ(Json(Stored(second.value(QStringLiteral("loaded")).toObject())), Json(Stored(lists)));
    EXPECT_EQ(Json(second.value(QStringLiteral("lists"))), Json(second.value(QStringLiteral("loaded"))));
    EXPECT_EQ(Json(second.value(QStringLiteral("store"))), Json(first.value(QStringLiteral("store"))));
    EXPECT_FALSE(first.value(QStringLiteral("store")).toObject().value(QStringLiteral("MyTaskList")).toArray().isEmpty());
    EXPECT_EQ(SongFolderFiles(), folder);
}

} // namespace
