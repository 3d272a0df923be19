// The whole engine when the service fails it: portals gone in the middle of
// the downloads, and answers that are broken.
#include "EngineHostRun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace {

// A value that is not an array gives an empty list, and an element that is not a string gives an
// empty text, so a missing report key shows up in the checks and not as a crash here.
QStringList Texts(const QJsonValue &Array)
{
    QStringList texts;
    for (const QJsonValue &value : Array.toArray())
        texts << value.toString();
    return texts;
}

class EngineFaultTest : public EngineHostTest
{
};

TEST_F(EngineFaultTest, PortalsGoneMidRunDownloadsGoOnAndTheSessionRecovers)
{
    // A heartbeat every 300 ms, downloads of some seconds.
    Sim.Patch(QJsonObject{{"frequency", QJsonObject{{"Interval", "300"}, {"OfflineDetect", "1"}, {"SpeedDetect", "2"},
                                                    {"MailDetect", "10"}, {"RepeatHit", "30000"}}},
                          {"ftp", QJsonArray{QJsonObject{{"limit", 300000}}, QJsonObject{{"limit", 300000}}}}});
    const QStringList songs{"100006", "100016", "100028"};
    const QString reportFile = Root() + QStringLiteral("/portals.json");
    std::unique_ptr<TChildProcess> host = StartHost({"--add", WriteSongFiles(songs), "--start", "--until-idle",
                                                "--thread-max", "3", "--run-ms", "14000", "--timeout-ms", "60000"},
                                               reportFile);
    // All three have their addresses (each asked once as it was added, for
    // its rights, and once by its worker) and are transferring: then every
    // portal goes.
    ASSERT_EQ(Sim.WaitForRequests(6, QStringLiteral("portal"), QStringLiteral("GET_DOWNSONGADDR"), 15000).size(), 6);
    SpinFor(500);
    Sim.Patch(QJsonObject{{"detect", QJsonObject{{"Status", "1"}}},
                          {"portals", QJsonArray{QJsonObject{{"refuse", true}}, QJsonObject{{"refuse", true}},
                                                 QJsonObject{{"refuse", true}}}}});
    SpinFor(3000);
    Sim.Patch(QJsonObject{{"detect", QJsonObject{{"Status", "2"}}},
                          {"portals", QJsonArray{QJsonObject{{"refuse", false}}, QJsonObject{{"refuse", false}},
                                                 QJsonObject{{"refuse", false}}}}});
    Sim.ClearRequests();
    ASSERT_TRUE(host->WaitForFinished(60000));
    EXPECT_EQ(host->ExitCode(), 0);

    QFile file(reportFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QStringList downloaded = Numbers(report, "downloaded");
    downloaded.sort();
    EXPECT_EQ(downloaded, songs) << "the transfers went on without the portals";
    for (const QString &number : songs) {
        const QJsonArray tasks = report.value(QStringLiteral("lists")).toObject().value(QStringLiteral("downloaded")).toArray();
        for (const QJsonValue &task : tasks) {
            if (task.toObject().value(QStringLiteral("number")).toString() == number) {
                EXPECT_EQ(FileSha256(Songs + u'/' + task.toObject().value(QStringLiteral("file")).toString()),
                          MediaSha256(number)) << number.toStdString();
            }
        }
    }
    const QStringList hints = Texts(report.value(QStringLiteral("hints")));
    EXPECT_TRUE(std::any_of(hints.cbegin(), hints.cend(), [](const QString &Hint) {
        return Hint.startsWith(QStringLiteral("无法连接曲库服务"));
    })) << hints.join(u' ').toStdString();
    ASSERT_FALSE(hints.isEmpty());
    EXPECT_EQ(hints.last(), QStringLiteral("通讯正常.")) << hints.join(u' ').toStdString();
    EXPECT_FALSE(Sim.Requests(QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS")).isEmpty())
        << "the heartbeat went on after the portals came back";
}

// Broken answers of the service end the task in an error text, and the
// engine goes on (the host ends normally).
TEST_F(EngineFaultTest, BrokenServiceAnswersEndInClearErrors)
{
    struct Case
    {
        const char *Name;
        const char *Command;
        // Goes into the simulator's scenario under the name in Command, so each case breaks the
        // answer to one command.
        QJsonObject Fault;
        const char *ErrorText;  // null: the song completes, whole and right
        const char *PageSize = nullptr;  // the size the page sends, when not the catalogue's
    };
    const Case cases[] = {
        // An answer that cannot be read has no refusal in it: what is missing
        // first is the account.
        {"address not JSON", "GET_DOWNSONGADDR", QJsonObject{{"body", "{\"Rights\":"}}, "下载帐号获取失败！"},
        {"address without rights", "GET_DOWNSONGADDR", QJsonObject{{"drop", QJsonArray{"Rights"}}}, "下载帐号获取失败！"},
        {"address without account", "GET_DOWNSONGADDR", QJsonObject{{"drop", QJsonArray{"DownAccount"}}}, "下载帐号获取失败！"},
        {"account not hexadecimal", "GET_DOWNSONGADDR",
         QJsonObject{{"patch", QJsonObject{{"DownAccount", QJsonObject{{"ServerIp", "XYZ"}, {"Port", "Q1"}}}}}}, "下载帐号获取失败！"},
        // The server's SIZE tells the truth.
        {"negative size", "GET_SONGINFO_A", QJsonObject{{"patch", QJsonObject{{"FileSize", "-5"}}}}, nullptr, "-5"},
        {"address ending in ..", "GET_DOWNSONGADDR", QJsonObject{{"patch", QJsonObject{{"FileUrl", "/mv/.."}}}},
         "未取得目标文件名！"},
    };
    // Each case on a song of its own: the store and the song cache stay.
    const QStringList numbers{"100003", "100004", "100012", "100015", "100020", "100029"};
    // Pairs the cases with the numbers by position, so a new case needs a further number in the
    // list above.
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const QString number = numbers[index++];
        // Both commands are set to null first, so that the fault of the case before does not stay
        // beside the new one. It takes two patches, as one JSON object cannot hold both null and
        // the fault for the same command.
        Sim.Patch(QJsonObject{{"commands", QJsonObject{{"GET_SONGINFO_A", QJsonValue::Null}, {"GET_DOWNSONGADDR", QJsonValue::Null}}}});
        Sim.Patch(QJsonObject{{"commands", QJsonObject{{QString::fromLatin1(c.Command), c.Fault}}}});
        QString songFiles = Sim.SongFilesJson({number});
        // Swaps the catalogue's size for the case's own in the text the page would send. The match
        // is literal, without spaces around the colon, so it relies on the way SongFilesJson
        // writes the field.
        if (c.PageSize)
            songFiles.replace(QStringLiteral("\"FileSize\":\"%1\"").arg(Sim.Scenario().value(QStringLiteral("catalogue")).toObject().value(number).toObject().value(QStringLiteral("FileSize")).toString()),
                              QStringLiteral("\"FileSize\":\"%1\"").arg(QLatin1String(c.PageSize)));
        const QString songFilesFile = WriteFile(QStringLiteral("songfiles-%1.json").arg(number), songFiles.toUtf8());
        QJsonObject report;
        // Exit code 0 is expected for the failing songs too, since the host counts a failed task
        // as idle. Any other code ends the whole test, not just this case.
        ASSERT_EQ(RunHost({"--add", songFilesFile, "--start", "--until-idle", "--timeout-ms", "30000"}, report), 0)
            << QJsonDocument(report.value(QStringLiteral("lists")).toObject()).toJson(QJsonDocument::Compact).toStdString();
        QString error, file;
        // Stays -1 when the song is in neither list, which fails both state checks below.
        int state = -1;
        // A completed song and a failed one need not be in the same list, so both are searched.
        for (const QString list : {"downloading", "downloaded"})
            for (const QJsonValue &task : report.value(QStringLiteral("lists")).toObject().value(list).toArray())
                if (task.toObject().value(QStringLiteral("number")).toString() == number) {
                    error = task.toObject().value(QStringLiteral("error")).toString();
                    state = task.toObject().value(QStringLiteral("state")).toInt();
                    file = task.toObject().value(QStringLiteral("file")).toString();
                }
        // Here the wrong size must do no harm: the task ends in state 5 and the file has the hash
        // of the whole song.
        if (!c.ErrorText) {
            EXPECT_EQ(state, 5);
            EXPECT_EQ(FileSha256(Songs + u'/' + file), MediaSha256(number));
            continue;
        }
        EXPECT_EQ(state, 6) << QJsonDocument(report.value(QStringLiteral("lists")).toObject()).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(error.toStdString(), c.ErrorText);
    }
}

} // namespace
