// The engine killed at random moments while five downloads run, and started
// again each time: in the end every song is there, whole and right, once,
// and nothing of an unfinished download is left behind.
#include "EngineHostRun.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <iostream>
#include <random>

namespace {

// Ten songs from 64 KB to 2 MB: a few seconds of work at the servers' limit.
const QStringList KillSongs{"100004", "100005", "100006", "100008", "100016",
                            "100017", "100024", "100025", "100028", "100030"};

class EngineKillTest : public EngineHostTest
{
};

TEST_F(EngineKillTest, KilledAtRandomWhileFiveRunNothingIsLostOrDuplicated)
{
    // ZANT_INTEG_SEED repeats a run.
    const QByteArray given = qgetenv("ZANT_INTEG_SEED");
    const unsigned seed = given.isEmpty() ? std::random_device()() : given.toUInt();
    std::cout << "[ SEED     ] ZANT_INTEG_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    // About 300 000 bytes per second for all: the work lasts through most rounds.
    Sim.Patch(QJsonObject{{"ftp", QJsonArray{QJsonObject{{"limit", 150000}}, QJsonObject{{"limit", 150000}}}}});

    QJsonObject report;
    ASSERT_EQ(RunHost({"--add", WriteSongFiles(KillSongs), "--thread-max", "5"}, report), 0);
    ASSERT_EQ(Numbers(report, "downloading").size(), KillSongs.size());

    int killedMidTransfer = 0, resumed = 0;
    for (int round = 0; round < 20; ++round) {
        const int delay = std::uniform_int_distribution<int>(300, 2500)(random);
        Sim.ClearRequests();
        const QString reportFile = Root() + QStringLiteral("/kill-%1.json").arg(round);
        std::unique_ptr<TChildProcess> host =
            StartHost({"--start", "--until-idle", "--thread-max", "5", "--timeout-ms", "60000"}, reportFile);
        // A host with nothing left to do may end before the kill.
        if (host->WaitForFinished(delay)) {
            EXPECT_TRUE(host->NormalExit()) << "round " << round;
            EXPECT_EQ(host->ExitCode(), 0) << "round " << round << " ended on its own";
            continue;
        }
        host->Kill();  // SIGKILL
        ASSERT_TRUE(host->WaitForFinished(5000));
        // The server notes a transfer when its connection ends.
        SpinFor(200);
        bool midTransfer = false;
        for (const QJsonValue &transfer : Sim.Requests(QStringLiteral("ftp"), QStringLiteral("TRANSFER"))) {
            midTransfer |= !transfer.toObject().value(QStringLiteral("completed")).toBool();
            resumed += transfer.toObject().value(QStringLiteral("offset")).toDouble() > 0 ? 1 : 0;
        }
        killedMidTransfer += midTransfer ? 1 : 0;
    }
    std::cout << "[ SEED     ] kills in the middle of a transfer: " << killedMidTransfer
              << ", transfers resumed: " << resumed << std::endl;

    // A last start finishes what is left.
    ASSERT_EQ(RunHost({"--start", "--until-idle", "--thread-max", "5", "--timeout-ms", "120000"}, report), 0)
        << "seed " << seed;
    EXPECT_LE(report.value(QStringLiteral("max_running")).toInt(), 5);

    // Every task in exactly one list: all downloaded.
    EXPECT_EQ(Numbers(report, "downloading"), QStringList()) << "seed " << seed;
    EXPECT_EQ(Numbers(report, "recycled"), QStringList()) << "seed " << seed;
    QStringList downloaded = Numbers(report, "downloaded");
    downloaded.sort();
    EXPECT_EQ(downloaded, KillSongs) << "seed " << seed;

    // Each one whole with the service's content, and only these files.
    QStringList expectedFiles;
    for (const QJsonValue &value : report.value(QStringLiteral("lists")).toObject().value(QStringLiteral("downloaded")).toArray()) {
        const QJsonObject task = value.toObject();
        const QString number = task.value(QStringLiteral("number")).toString();
        const QString file = task.value(QStringLiteral("file")).toString();
        EXPECT_TRUE(task.value(QStringLiteral("completed")).toBool()) << number.toStdString();
        EXPECT_EQ(FileSha256(Songs + u'/' + file), MediaSha256(number)) << number.toStdString() << " seed " << seed;
        expectedFiles << file;
    }
    expectedFiles.sort();
    // Anything else in the folder fails: a ".td" or ".cf" of a finished task,
    // a task file's temporary copy, a song downloaded twice ("<name>(1)").
    const QStringList files = SongFolderFiles();
    EXPECT_EQ(files.join(u'\n').toStdString(), expectedFiles.join(u'\n').toStdString())
        << "no .td, .cf or stray file; seed " << seed;

    // The store holds each task once.
    QMap<QString, int> rows;
    for (const QJsonValue &row :
         report.value(QStringLiteral("store")).toObject().value(QStringLiteral("MyTaskList")).toArray())
        ++rows[row.toObject().value(QStringLiteral("TaskNumber")).toString()];
    EXPECT_EQ(rows.keys(), KillSongs);
    for (auto it = rows.begin(); it != rows.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " seed " << seed;
}

} // namespace
