// The check of finished songs: the streaming SHA-256 against sha256sum, the
// media probe on small videos made here with ffmpeg (good in each container,
// cut short, a damaged header, no media at all), and whole song tasks against
// the simulator's real songs: good files imported, a damaged transfer fetched
// again and imported, a damaged or wrongly sized file failed with its reason.
#include "ServiceSimFixture.h"

#include "../fixtures/RecordingPlugin.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "FileDigest.h"
#include "SongProbe.h"
#include "zantLiteAppData.h"
#include "zantLiteSongBase.h"
#include "zantTelnet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <dlfcn.h>

#include <memory>

namespace {

QString Sha256Sum(const QString &File)
{
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {File});
    if (!process.waitForFinished(30000))
        return QString();
    return QString::fromLatin1(process.readAllStandardOutput()).section(u' ', 0, 0);
}

QByteArray Noise(qint64 Size, quint32 Seed)
{
    QByteArray bytes(Size, Qt::Uninitialized);
    QRandomGenerator random(Seed);
    for (char &byte : bytes)
        byte = char(random.generate() & 0xff);
    return bytes;
}

bool WriteBytes(const QString &Name, const QByteArray &Bytes)
{
    QFile file(Name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(Bytes) == Bytes.size();
}

QByteArray ReadBytes(const QString &Name)
{
    QFile file(Name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A music video of Seconds seconds made by ffmpeg in the container Muxer; empty
// when ffmpeg failed.
QString MakeVideo(const QString &Folder, const QString &Name, const QString &Muxer, int Seconds = 3)
{
    QStringList codecs;
    if (Muxer == QStringLiteral("mpeg"))
        codecs = {"-c:v", "mpeg2video", "-c:a", "mp2"};
    else if (Muxer == QStringLiteral("mpegts"))
        codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3"};
    else if (Muxer == QStringLiteral("mp4"))
        codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags", "+faststart"};
    else
        codecs = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "aac"};
    const QString out = Folder + u'/' + Name;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             QStringLiteral("testsrc2=size=160x120:rate=25:duration=%1").arg(Seconds), "-f", "lavfi",
                             "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(Seconds), "-shortest"}
                     + codecs + QStringList{"-f", Muxer, out});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return QString();
    return out;
}

// An MPEG-4 file whose "moov" box (the header with every track) is overwritten
// after its first bytes: still recognised as MPEG-4, but it cannot be opened.
bool DamageHeader(const QString &File)
{
    QByteArray bytes = ReadBytes(File);
    const qsizetype moov = bytes.indexOf("moov");
    if (moov < 0 || moov + 400 > bytes.size())
        return false;
    for (qsizetype i = moov + 12; i < moov + 400; ++i)
        bytes[i] = char(0xff);
    return WriteBytes(File, bytes);
}

// ------------------------------------------------------------- digest

TEST(FileDigestTest, StreamedResumedAndWrittenDigestsEqualSha256sum)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Around the hash's 64-byte block and the 1 MiB read chunk, and empty.
    for (const qint64 size : {qint64(0), qint64(1), qint64(63), qint64(64), qint64(65), qint64(1 << 20) + 3}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = Noise(size, quint32(size) + 1);
        const QString name = folder.path() + QStringLiteral("/whole-%1").arg(size);
        ASSERT_TRUE(WriteBytes(name, bytes));
        const QString expected = Sha256Sum(name);
        ASSERT_EQ(expected.size(), 64);

        EXPECT_EQ(FileSha256(name), expected);
        // A transfer that resumes at the middle: the head from the file, the rest written.
        const qint64 head = size / 2;
        const QString partial = folder.path() + QStringLiteral("/partial-%1").arg(size);
        ASSERT_TRUE(WriteBytes(partial, bytes.left(head)));
        TFileDigest digest;
        ASSERT_TRUE(digest.AddFile(partial, head));
        {
            TDigestFile file(partial, digest);
            ASSERT_TRUE(file.open(QIODevice::Append | QIODevice::Unbuffered));
            // In uneven pieces, as a network hands them over.
            for (qint64 at = head; at < size; at += 7777)
                ASSERT_EQ(file.write(bytes.constData() + at, std::min<qint64>(7777, size - at)),
                          std::min<qint64>(7777, size - at));
        }
        EXPECT_EQ(digest.Bytes(), size);
        EXPECT_EQ(digest.HexDigest(), expected);
        EXPECT_EQ(ReadBytes(partial), bytes);
    }
    // A head longer than the file is not covered: the caller sees it in Bytes().
    TFileDigest digest;
    const QString shortFile = folder.path() + QStringLiteral("/short");
    ASSERT_TRUE(WriteBytes(shortFile, "abc"));
    EXPECT_FALSE(digest.AddFile(shortFile, 10));
    EXPECT_EQ(digest.Bytes(), 3);
    EXPECT_EQ(FileSha256(folder.path() + QStringLiteral("/missing")), QString());
}

// -------------------------------------------------------------- probe

TEST(SongProbeTest, VerdictsOnSmallVideos)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    struct Case
    {
        const char *Name;
        QString File;
        TSongProbeResult::TVerdict Verdict;
        const char *Reason;  // part of the reason; null: none expected
    };
    QString cutShort = MakeVideo(dir, QStringLiteral("cut.mp4"), QStringLiteral("mp4"));
    ASSERT_FALSE(cutShort.isEmpty()) << "ffmpeg (scripts/setup-deps)";
    const QByteArray whole = ReadBytes(cutShort);
    ASSERT_TRUE(WriteBytes(cutShort, whole.left(whole.size() * 6 / 10)));
    const QString damaged = MakeVideo(dir, QStringLiteral("damaged.mp4"), QStringLiteral("mp4"));
    ASSERT_TRUE(DamageHeader(damaged));
    // A head of noise longer than the short looks at the start: only the
    // look at the whole head finds the stream behind it.
    const QString lateStart = MakeVideo(dir, QStringLiteral("late.mpg"), QStringLiteral("mpeg"));
    ASSERT_FALSE(lateStart.isEmpty());
    ASSERT_TRUE(WriteBytes(lateStart, Noise(40000, 9) + ReadBytes(lateStart)));
    const QString lateTs = MakeVideo(dir, QStringLiteral("late.ts"), QStringLiteral("mpegts"));
    ASSERT_FALSE(lateTs.isEmpty());
    ASSERT_TRUE(WriteBytes(lateTs, Noise(40001, 10) + ReadBytes(lateTs)));
    const QString noise = dir + QStringLiteral("/noise.mpg");
    ASSERT_TRUE(WriteBytes(noise, Noise(3 << 20, 7)));
    const QString audioOnly = dir + QStringLiteral("/audio.mp4");
    {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                "sine=duration=2", "-c:a", "aac", audioOnly});
        ASSERT_TRUE(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    }
    const Case cases[] = {
        {"MPEG-PS", MakeVideo(dir, QStringLiteral("a.mpg"), QStringLiteral("mpeg")), TSongProbeResult::Good, nullptr},
        {"MPEG-TS", MakeVideo(dir, QStringLiteral("a.ts"), QStringLiteral("mpegts")), TSongProbeResult::Good, nullptr},
        {"MPEG-4", MakeVideo(dir, QStringLiteral("a.mp4"), QStringLiteral("mp4")), TSongProbeResult::Good, nullptr},
        {"Matroska", MakeVideo(dir, QStringLiteral("a.mkv"), QStringLiteral("matroska")), TSongProbeResult::Good, nullptr},
        {"MPEG-PS behind 40 KB of noise", lateStart, TSongProbeResult::Good, nullptr},
        {"MPEG-TS behind 40 KB of noise", lateTs, TSongProbeResult::Good, nullptr},
        // The index says 3 s, the data ends at 1.8 s: the last second does not decode.
        {"cut short", cutShort, TSongProbeResult::Damaged, "末尾"},
        {"damaged header", damaged, TSongProbeResult::Damaged, "mov"},
        {"no video stream", audioOnly, TSongProbeResult::Damaged, "没有视频流"},
        // Bytes no demuxer claims: the probe cannot judge them (whatever the name says).
        {"no known container", noise, TSongProbeResult::Unknown, "无法识别"},
        {"missing file", dir + QStringLiteral("/missing.mp4"), TSongProbeResult::Damaged, "无法读取"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_FALSE(c.File.isEmpty());
        const TSongProbeResult result = ProbeSong(c.File);
        EXPECT_EQ(result.Verdict, c.Verdict) << result.Reason.toStdString();
        if (c.Reason) {
            EXPECT_TRUE(result.Reason.contains(QString::fromUtf8(c.Reason)) || result.Format.contains(QString::fromUtf8(c.Reason)))
                << result.Format.toStdString() << ": " << result.Reason.toStdString();
        }
        if (c.Verdict == TSongProbeResult::Good) {
            EXPECT_NEAR(result.Duration, 3.0, 0.5);
            EXPECT_TRUE(result.Reason.isEmpty());
        }
    }
}

// ------------------------------------------------- song tasks, simulated

constexpr int UserDemo = 1001;

class SongVerifySimTest : public ServiceSimTest
{
protected:
    QJsonObject StartScenario() const override
    {
        return QJsonObject{{"media", QJsonObject{{"real_songs", true}}}};
    }

    void SetUp() override
    {
        ServiceSimTest::SetUp();
        if (HasFatalFailure())
            return;
        Songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(ProgramDir() + QStringLiteral("/Plugin"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZANT_FIXTURE_RECORDING_PLUGIN), ProgramDir() + QStringLiteral("/Plugin/XELD.so")));
        InitDownloadResources();
        ASSERT_NE(PluginHandle, nullptr) << ::dlerror();
        RepeatSpace = 0;
        SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("1"));
        Portals = std::make_unique<TPortals>();
        Portals->SetDesKey(Sim.Scenario().value(QStringLiteral("app_for")).toString());
    }

    void TearDown() override
    {
        Tasks.clear();
        Portals.reset();
        FreeSharedSongBase();
        FreeDownloadResources();
        ServiceSimTest::TearDown();
    }

    TDownSongTask &NewTask(const QString &Number)
    {
        auto task = std::make_unique<TDownSongTask>();
        task->SetPortals(Portals.get());
        task->SetUserID(UserDemo);
        task->SetTaskNumber(Number);
        task->SetTargetDir(Songs);
        Tasks.push_back(std::move(task));
        return *Tasks.back();
    }

    bool Run(TDownSongTask &Task)
    {
        Task.Start();
        return WaitUntil([&] { return !Task.HasDownloadThrd(); }, 60000);
    }

    // The song numbers the import plug-in received, in order.
    QStringList Imported() const
    {
        QStringList numbers;
        const auto count = reinterpret_cast<TRecordingCount>(::dlsym(PluginHandle, "zant_recording_count"));
        const auto get = reinterpret_cast<TRecordingGet>(::dlsym(PluginHandle, "zant_recording_get"));
        for (int i = 0; i < count(); ++i) {
            auto song = std::make_unique<TRecordedSong>();
            if (get(i, song.get()) == 1)
                numbers << QString::fromUtf16(song->Texts[0].Units, song->Texts[0].Length);
        }
        return numbers;
    }

    int Transfers(const QString &FtpPath) const
    {
        int count = 0;
        for (const QJsonValue &entry : Sim.Requests(QStringLiteral("ftp"), QStringLiteral("TRANSFER")))
            if (entry.toObject().value(QStringLiteral("file")).toString() == FtpPath)
                ++count;
        return count;
    }

    QJsonObject Entry(const QString &Number) const
    {
        return Sim.Scenario().value(QStringLiteral("catalogue")).toObject().value(Number).toObject();
    }

    QString Songs;
    std::unique_ptr<TPortals> Portals;
    std::vector<std::unique_ptr<TDownSongTask>> Tasks;
};

TEST_F(SongVerifySimTest, FinishedSongsAreVerifiedBeforeTheImport)
{
    // A damaged MPEG-4 file the service hands out as song 100013 (and says so in its size).
    const QString media = Sim.Ready().value(QStringLiteral("media_root")).toString();
    const QString damagedPath = Entry(QStringLiteral("100013")).value(QStringLiteral("FtpPath")).toString();
    const QString made = MakeVideo(Root(), QStringLiteral("damaged.mp4"), QStringLiteral("mp4"));
    ASSERT_FALSE(made.isEmpty()) << "ffmpeg (scripts/setup-deps)";
    ASSERT_TRUE(DamageHeader(made));
    QDir().mkpath(QFileInfo(media + damagedPath).path());
    ASSERT_TRUE(QFile::copy(made, media + damagedPath));
    const QString damagedSize = QString::number(QFileInfo(made).size());

    struct Case
    {
        const char *Name;
        const char *Number;
        QJsonObject Patch;     // scenario patch before the run
        bool Completed;
        int Transfers;         // of the file, in the run
        const char *Log;       // in the task's log
        const char *Error;     // part of the error text when not completed
    };
    const auto corruptOnce = [](int Server) {
        QJsonArray ftp{QJsonObject(), QJsonObject()};
        ftp[Server] = QJsonObject{{"corrupt_count", 1}, {"corrupt_at", 40}, {"corrupt_length", 400}};
        return QJsonObject{{"ftp", ftp}};
    };
    const Case cases[] = {
        {"MPEG-PS", "100001", {}, true, 1, "校验通过：mpeg", nullptr},
        {"MPEG-TS", "100006", {}, true, 1, "校验通过：mpegts", nullptr},
        {"MPEG-4", "100004", {}, true, 1, "校验通过：mov", nullptr},
        {"Matroska", "100002", {}, true, 1, "校验通过：matroska", nullptr},
        // The first transfer's header is damaged on the way: fetched again from zero.
        {"damaged once", "100007", corruptOnce(0), true, 2, "重新从头下载", nullptr},
        // Damaged at the service: fetched twice, then the task fails with the reason.
        {"damaged header", "100013", QJsonObject{{"catalogue", QJsonObject{{"100013", QJsonObject{{"FileSize", damagedSize}}}}}},
         false, 2, "重新从头下载", "文件已损坏："},
        // The service's song information names another size than the file has.
        {"wrong size", "100016", QJsonObject{{"catalogue", QJsonObject{{"100016", QJsonObject{{"MediaSize", "1000"}}}}}},
         false, 2, "大小不符", "文件已损坏：大小不符（应为 "},
        // Synthetic bytes of a bulk song: no container to judge, the size decides.
        {"unknown container", "100040", {}, true, 1, "仅按大小校验", nullptr},
    };
    QStringList imported;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const QString number = QString::fromLatin1(c.Number);
        if (!c.Patch.isEmpty())
            Sim.Patch(c.Patch);
        const QString ftpPath = Entry(number).value(QStringLiteral("FtpPath")).toString();
        TDownSongTask &task = NewTask(number);
        ASSERT_TRUE(Run(task));
        EXPECT_EQ(task.State() == dksCompleted, c.Completed) << task.ErrorText().toStdString();
        EXPECT_EQ(Transfers(ftpPath), c.Transfers);
        EXPECT_TRUE(task.Infomation().contains(QString::fromUtf8(c.Log))) << task.Infomation().toStdString();
        if (c.Completed) {
            imported << Entry(number).value(QStringLiteral("SongNumber")).toString();
            const QString file = Songs + u'/' + task.TargetFile();
            EXPECT_EQ(task.FileSha256(), Sha256Sum(file));
            EXPECT_EQ(task.FileSha256(), Sim.ControlGet(QStringLiteral("/media/") + number).toObject()
                                             .value(QStringLiteral("Sha256")).toString());
        } else {
            EXPECT_TRUE(task.ErrorText().startsWith(QString::fromUtf8(c.Error))) << task.ErrorText().toStdString();
            EXPECT_TRUE(task.FileSha256().isEmpty());
            EXPECT_FALSE(QFileInfo::exists(Songs + u'/' + ftpPath.section(u'/', -1)));
        }
        EXPECT_EQ(Imported().join(u','), imported.join(u',')) << "only verified songs reach the import";
    }
}

}  // namespace
