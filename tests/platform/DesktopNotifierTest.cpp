// Desktop notifications on a private session bus, against a notification
// service of the test's own that records what it is asked to show.
#include "TestSupport.h"

#include "DesktopNotifier.h"
#include "RecordingNotifications.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class DesktopNotifierTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_TRUE(Recorder.Start(Root() + QStringLiteral("/bus")));
    }

    TRecordingNotifications Recorder;
};

} // namespace

// Twelve songs finishing on the workers' threads make one notification; a
// failure after them waits for the group's interval and comes alone, with
// its reason and the song's name made harmless for the server's markup;
// a click on ours shows the window, a bystander's forged click does not;
// switched off, nothing is shown.
TEST_F(DesktopNotifierTest, GroupsBatchesShowsFailuresAndObeysTheSwitch)
{
    TDesktopNotifier notifier;
    notifier.SetTiming(300, 1500);
    std::atomic<bool> enabled{true};
    notifier.SetEnabled([&] { return enabled.load(); });
    int activated = 0;
    notifier.OnActivated.Set([&] { ++activated; });

    std::vector<std::thread> workers;
    for (int i = 0; i < 12; ++i)
        workers.emplace_back([&notifier, i] { notifier.SongReady(QStringLiteral("歌曲 %1").arg(i)); });
    for (std::thread &worker : workers)
        worker.join();
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Shown.size() == 1; }, 5000));
    EXPECT_EQ(Recorder.Shown[0].App, QStringLiteral("zantKova"));
    EXPECT_EQ(Recorder.Shown[0].Body, QStringLiteral("12 首歌曲已下载并入库"));
    EXPECT_TRUE(Recorder.Shown[0].Actions.contains(QStringLiteral("default")));

    QElapsedTimer clock;
    clock.start();
    notifier.TaskFailed(QStringLiteral("<b>黑&白</b>"), QStringLiteral("访问服务器失败."));
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Shown.size() == 2; }, 5000));
    EXPECT_GE(clock.elapsed(), 1000) << "at most one per interval";
    EXPECT_EQ(Recorder.Shown[1].Summary, QStringLiteral("歌曲下载失败"));
    EXPECT_EQ(Recorder.Shown[1].Body, QStringLiteral("&lt;b&gt;黑&amp;白&lt;/b&gt; 下载失败：访问服务器失败."));

    Recorder.Click(1, QStringLiteral("bystander"));
    SpinFor(300);
    EXPECT_EQ(activated, 0) << "a click not sent by the service";
    Recorder.Click(99);
    SpinFor(300);
    EXPECT_EQ(activated, 0) << "a notification that is not ours";
    Recorder.Click(2);
    EXPECT_TRUE(WaitUntil([&] { return activated == 1; }, 3000));

    enabled = false;
    notifier.SongReady(QStringLiteral("x"));
    notifier.TaskFailed(QStringLiteral("y"), QStringLiteral("z"));
    SpinFor(2500);
    EXPECT_EQ(Recorder.Shown.size(), 2u);
    notifier.OnActivated.Clear();
}

// Without a session bus the reports go nowhere, quietly.
TEST(DesktopNotifierNoBus, NothingAndNoError)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zant-no-bus");
    {
        TDesktopNotifier notifier;
        notifier.SetTiming(0, 0);
        notifier.SongReady(QStringLiteral("a"));
        notifier.TaskFailed(QStringLiteral("b"), QStringLiteral("c"));
        SpinFor(300);
    }
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DesktopNotifierTexts, Compose)
{
    struct TCase
    {
        int Ready;
        int Failed;
        const char *Summary;
        const char *Body;
    } cases[] = {
        {1, 0, "歌曲已入库", "茶山情歌 已下载并入库"},
        {12, 0, "歌曲已入库", "12 首歌曲已下载并入库"},
        {0, 1, "歌曲下载失败", "黄美玲 下载失败：磁盘空间不足！"},
        {0, 3, "歌曲下载失败", "3 首歌曲下载失败，最近一首 黄美玲：磁盘空间不足！"},
        {5, 2, "5 首已入库，2 首下载失败", "5 首歌曲已下载并入库\n2 首歌曲下载失败，最近一首 黄美玲：磁盘空间不足！"},
    };
    for (const TCase &c : cases) {
        const auto note = TDesktopNotifier::Compose(c.Ready, QStringLiteral("茶山情歌"), c.Failed, QStringLiteral("黄美玲"),
                                                    QStringLiteral("磁盘空间不足！"));
        EXPECT_EQ(note.Summary, QString::fromUtf8(c.Summary));
        EXPECT_EQ(note.Body, QString::fromUtf8(c.Body));
    }
}

