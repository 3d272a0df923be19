// The main window over the service simulator, in this process: the session,
// the lists and the timer reach the page (the recording page), the close
// question guards running downloads, and the service's upgrade and offline
// commands end the program the way they should.
#include "MainForm.h"
#include "WebDialog.h"
#include "WindowTestSupport.h"

#include "AppWiring.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DesktopServices.h"
#include "DownListDatas.h"
#include "DownResources.h"
#include "MainData.h"
#include "NetState.h"
#include "ScriptBridge.h"
#include "ServiceSimFixture.h"
#include "TelnetData.h"
#include "WindowDesktopServices.h"
#include "TrayIcon.h"
#include "DesktopNotifier.h"
#include "RecordingNotifications.h"
#include "DownSongTasks.h"
#include "zantLiteAppData.h"
#include "zantGlobal_Protocol.h"
#include "zantLiteSongBase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>

#include <functional>
#include <memory>

namespace {

// Calls Seen(dialog, message) with the message of the program's dialog on
// screen, every 50 ms while one is, until Seen answers true or TimeoutMs has
// passed. The message is read without waiting for it: a read that waited here
// would run an event loop under any dialog the program opens meanwhile (a
// message box runs its own modal loop), and so wait for that dialog's answer,
// which the watch itself is to give.
QTimer *WatchDialogs(QObject *Owner, std::function<bool(TWebDialogForm *, const QString &)> Seen,
                     int TimeoutMs = 60000)
{
    struct TWatch
    {
        qint64 AskedAt = -1;  // when the pending read was asked, or -1
        bool InSeen = false;  // Seen runs (and may wait in a dialog of its own)
        int Left = 0;
    };
    auto watch = std::make_shared<TWatch>();
    watch->Left = TimeoutMs / 50;
    auto *timer = new QTimer(Owner);
    QPointer<QTimer> alive(timer);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        if (--watch->Left < 0) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        TWebDialogForm *dialog = WebDialogForm;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A page gone before it answered never calls back.
        if (!dialog || watch->InSeen || (watch->AskedAt >= 0 && now - watch->AskedAt < 2000))
            return;
        watch->AskedAt = now;
        QPointer<TWebDialogForm> shown(dialog);
        dialog->Page()->runJavaScript(
            QStringLiteral("(document.getElementById('message') || {}).textContent || ''"),
            [=](const QVariant &Message) {
                // Seen runs at the UI thread's next turn, not inside the
                // browser's callback: a dialog Seen opens would wait there
                // for browser work that does not run inside a callback.
                QTimer::singleShot(0, alive, [=, text = Message.toString()] {
                    watch->AskedAt = -1;
                    if (!alive || !alive->isActive() || !shown)
                        return;
                    watch->InSeen = true;
                    const bool done = Seen(shown, text);
                    watch->InSeen = false;
                    if (done && alive) {
                        alive->stop();
                        alive->deleteLater();
                    }
                });
            });
    });
    timer->start();
    return timer;
}

// Answers the next dialog that opens (within TimeoutMs) once its page has
// its settings: remembers its message and runs Answer in its page.
// Before, when given, runs first (while the dialog is open).
void AnswerNextDialog(const QString &Answer, QString *Message = nullptr, std::function<void()> Before = {},
                      int TimeoutMs = 60000)
{
    WatchDialogs(
        nullptr,
        [=](TWebDialogForm *Dialog, const QString &Shown) {
            if (Shown.isEmpty())
                return false;
            if (Message)
                *Message = Shown;
            if (Before)
                Before();
            Dialog->Page()->runJavaScript(Answer);
            return true;
        },
        TimeoutMs);
}

class MainFormTest : public ServiceSimTest
{
protected:
    // Heartbeats every second, so that status answers come quickly.
    QJsonObject StartScenario() const override
    {
        // Works on a copy, and inserts the heartbeat last, so it replaces a frequency entry that a
        // derived fixture may have set.
        QJsonObject scenario = Scenario;
        scenario.insert(QStringLiteral("frequency"), QJsonObject{{"Interval", "1000"}});
        return scenario;
    }

    void SetUp() override
    {
        ServiceSimTest::SetUp();
        if (HasFatalFailure())
            return;
        InstallBuiltPages(ProgramDir());
        InstallRecorder(ProgramDir(), QStringLiteral("Index"));
        // The stand-in upgrader beside the program, recording how it starts.
        ASSERT_TRUE(QFile::copy(BuiltProgramDir() + QStringLiteral("/Renewer"), ProgramDir() + QStringLiteral("/Renewer")));
        RenewerRecord = Root() + QStringLiteral("/renewer.txt");
        qputenv("ZANT_RENEWER_RECORD", QFile::encodeName(RenewerRecord));
        Songs = Root() + QStringLiteral("/songs");
        QDir().mkpath(Songs);

        // A dialog the session's first answers bring must find its answer
        // ready, also while SetUp still waits.
        if (!EarlyAnswer.isEmpty())
            AnswerNextDialog(EarlyAnswer, &EarlyShown);
        Platform::SetInternetConnectedOverride(true);
        SetTelnetTiming({200, 500, 2000});
        InitDownloadResources();
        MainData = std::make_unique<TMainDataDM>();
        MainData->SetDownloadPath(Songs);
        TelnetData = std::make_unique<TTelnetDataDM>();
        DownData = std::make_unique<TDownDataDM>();
        Wiring = std::make_unique<TAppWiring>(MainData.get(), TelnetData.get(), DownData.get());
        Form = std::make_unique<TMainForm>();
        TWebWindowForm::SetMainWindow(Form.get());
        Wiring->AttachWindow(Form.get());
        Form->show();
        ASSERT_TRUE(WaitUntil([&] { return Form->PageReady(); }, 20000));
    }

    void TearDown() override
    {
        if (Form && Form->isVisible() && DownData) {
            // No question: nothing may keep it open at the end.
            DownData->StopAll();
            DownData->WaitAllTaskEnd();
            Form->close();
        }
        Form.reset();
        Wiring.reset();
        ScriptBridge::SetServiceOrigins({});
        DownData.reset();
        TelnetData.reset();
        MainData.reset();
        FreeSharedSongBase();
        FreeDownloadResources();
        SetTelnetTiming({});
        Platform::SetInternetConnectedOverride(std::nullopt);
        qunsetenv("ZANT_RENEWER_RECORD");
        ServiceSimTest::TearDown();
    }

    // Each recorded call is an array with the function's name first and its arguments after it,
    // such as ["UpdateTotalSpeed", "0KB/s"]. The list is read from the page afresh each time.
    QJsonArray Calls() const { return PageEval(Form->Page(), QStringLiteral("window.__calls")).toArray(); }
    QJsonArray CallsNamed(const QString &Name) const
    {
        QJsonArray found;
        for (const QJsonValue &call : Calls())
            if (call.toArray().first() == Name)
                found.append(call);
        return found;
    }
    bool WaitForCall(const QString &Name, int TimeoutMs = 20000) const
    {
        // A call recorded earlier satisfies this at once. To wait for a new one, tests first empty
        // window.__calls.
        return WaitUntil([&] { return !CallsNamed(Name).isEmpty(); }, TimeoutMs);
    }

    void SignIn()
    {
        // Prepare is asked repeatedly until it reports psPrepared; only then is the login sent.
        // The login's result arrives later, and a UserId above 0 marks it.
        ASSERT_TRUE(WaitUntil([&] { return TelnetData->Prepare() == psPrepared; }, 20000));
        TelnetData->DoLogIn(QStringLiteral("demo"), QStringLiteral("demo123"));
        ASSERT_TRUE(WaitUntil([&] { return MainData->MyInfo().UserId > 0; }, 20000));
    }

    void AddSongs(const QStringList &Numbers)
    {
        // Passes on the UserId of the moment, so calling this before SignIn produces the refused
        // work that brings up the login box.
        AddTasks(DownData->Downloading(), Sim.SongFilesJson(Numbers), Songs, MainData->MyInfo().UserId,
                 TelnetData->Portals());
    }

    // The status reports that signed the user out.
    int LogoutCount() const
    {
        // The count is cumulative. Tests that expect one more logout take the number before the
        // close and compare with it.
        int count = 0;
        for (const QJsonValue &request : Sim.Requests(QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS")))
            if (request.toObject()["params"].toObject()["IsOnlne"].toString() == QStringLiteral("0"))
                ++count;
        return count;
    }

    // Each start of the upgrader: its arguments.
    QList<QStringList> RenewerStarts() const
    {
        // The record holds one JSON array per line. Before the first start there is no file, which
        // gives an empty list and lets tests poll for it.
        QList<QStringList> starts;
        QFile file(RenewerRecord);
        if (!file.open(QIODevice::ReadOnly))
            return starts;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // A line break at the end of the file leaves an empty last piece after the split; it
            // is not a start.
            if (line.trimmed().isEmpty())
                continue;
            QStringList arguments;
            for (const QJsonValue &value : QJsonDocument::fromJson(line).array())
                arguments.append(value.toString());
            starts.append(arguments);
        }
        return starts;
    }

    // Signs the account in once more from elsewhere, as a second program would.
    void SignInElsewhere()
    {
        // A manager of its own shares no cookies with the program's session, so the service sees a
        // separate client.
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(Sim.PortalUrls().first()));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("VER"), QStringLiteral("6.0"));
        form.addQueryItem(QStringLiteral("CMD"), QStringLiteral("DO_LOGIN"));
        form.addQueryItem(QStringLiteral("PARAMS"), QStringLiteral("{\"UserName\":\"demo\",\"Password\":\"demo123\"}"));
        // Full encoding turns the quotes and braces of the JSON into percent escapes, so they
        // cannot upset the form body.
        QNetworkReply *reply = manager.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
        ASSERT_TRUE(WaitUntil([&] { return reply->isFinished(); }, 10000));
        EXPECT_TRUE(reply->readAll().contains("\"Code\":\"1\""));
        reply->deleteLater();
    }

    QJsonObject Scenario;
    QString EarlyAnswer;
    QString EarlyShown;
    QString RenewerRecord;
    QString Songs;
    std::unique_ptr<TMainDataDM> MainData;
    std::unique_ptr<TTelnetDataDM> TelnetData;
    std::unique_ptr<TDownDataDM> DownData;
    std::unique_ptr<TAppWiring> Wiring;
    std::unique_ptr<TMainForm> Form;
};

class SlowStartTest : public MainFormTest
{
protected:
    // The configuration answers late, after the page has loaded.
    SlowStartTest()
    {
        // The 6 second delay stays well below the 20 seconds WaitForCall allows.
        Scenario = QJsonObject{
            {"commands", QJsonObject{{"GET_APPCONFIG", QJsonObject{{"delay_ms", 6000}, {"times", 1}}}}}};
    }
};

// Limits the transfer so that a song is still downloading when a test closes the window. If it
// finished first, the close question would not appear.
class SlowFtpTest : public MainFormTest
{
protected:
    SlowFtpTest()
    {
        const QJsonObject slow{{"limit", 100000}};
        Scenario = QJsonObject{{"ftp", QJsonArray{slow, slow}}};
    }
};

// The parameter is the Necessary value the service sends. With 1 the upgrader starts and the
// program goes on; with 2 a message comes first, and the program ends.
class UpgradeTest : public MainFormTest, public ::testing::WithParamInterface<int>
{
protected:
    UpgradeTest()
    {
        // The address has spaces and Chinese letters to show that it reaches the upgrader whole,
        // as a single argument.
        Scenario = QJsonObject{{"upgrade", QJsonObject{{"Necessary", QString::number(GetParam())},

                                                       {"Url", "http://127.0.0.1:9/升级 包/zantKova update.bin"}}}};
        if (GetParam() == 2)
            EarlyAnswer = QStringLiteral("Dialog.DoOk(false)");
    }
};

} // namespace

TEST(MainFormTexts, SpeedTextRoundsHalfToEvenAndRenewerArguments)
{
    const std::pair<double, const char *> speeds[] = {
        {0, "0KB/s"}, {511, "0KB/s"}, {512, "0KB/s"}, {1536, "2KB/s"}, {2560, "2KB/s"}, {2561, "3KB/s"},
        {1048576, "1024KB/s"}, {-1, "0KB/s"},
    };
    for (const auto &[speed, text] : speeds)
        EXPECT_EQ(TMainForm::SpeedText(speed), QString::fromLatin1(text)) << speed;

    TUpgradeInfo info;
    info.Url = QStringLiteral("http://h/a b.bin");
    info.Necessary = 1;
    EXPECT_EQ(TMainForm::RenewerArguments(info), (QStringList{info.Url, "/s"}));
    info.Necessary = 2;
    EXPECT_EQ(TMainForm::RenewerArguments(info), (QStringList{info.Url, "/i"}));
    info.Necessary = 5;
    EXPECT_EQ(TMainForm::RenewerArguments(info), (QStringList{info.Url}));
}

class ListNameTest : public SandboxTest
{
};

TEST_F(ListNameTest, ThePageKnowsEachListByItsClass)
{
    // The three lists over one task file.
    const QString file = Root() + QStringLiteral("/tasklist.dat");
    TDownloadingDataList downloading(file);
    TDownloadedDataList downloaded(file);
    TRecycledDataList recycled(file);
    const struct
    {
        const TDownSongTaskList *List;
        const char *Name;
    } cases[] = {
        {&downloading, "Downloading"},
        {&downloaded, "Downloaded"},
        {&recycled, "Recycled"},
        {nullptr, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TMainForm::ListName(c.List), QString::fromLatin1(c.Name)) << c.Name;
}

TEST_F(MainFormTest, AWindowThatGoesFirstTakesItsHandlersAlong)
{
    // The engine is connected in itself: a grant of the session is the
    // downloads' limit, the trial reports to the session.
    TelnetData->OnGrantedSpeed(123456);
    EXPECT_EQ(DownData->RatedTotalDownSpeed(), 123456);
    EXPECT_TRUE(DownData->DownTaste()->OnReport.Assigned());
    EXPECT_TRUE(DownData->Downloading()->AfterTaskAdd.Assigned());
    EXPECT_EQ(Wiring->Window(), Form.get());

    // The window goes before the wiring (as a failing start-up may have it):
    // no module keeps a handler into it, the engine stays connected.
    DownData->StopAll();
    DownData->WaitAllTaskEnd();
    Form->close();
    Form.reset();
    EXPECT_EQ(Wiring->Window(), nullptr);
    for (TDownSongTaskList *list : {static_cast<TDownSongTaskList *>(DownData->Downloading()),
                                    static_cast<TDownSongTaskList *>(DownData->Downloaded()),
                                    static_cast<TDownSongTaskList *>(DownData->Recycled())}) {
        EXPECT_FALSE(list->AfterTaskAdd.Assigned());
        EXPECT_FALSE(list->AfterTaskDelete.Assigned());
        EXPECT_FALSE(list->AfterTaskClear.Assigned());
    }
    EXPECT_FALSE(DownData->Downloading()->OnTaskUpdated.Assigned());
    EXPECT_FALSE(DownData->DownTaste()->OnStatusChanged.Assigned());
    EXPECT_FALSE(TelnetData->AfterLogIn.Assigned());
    EXPECT_FALSE(TelnetData->ReceivedOfflineCommand.Assigned());
    EXPECT_FALSE(MainData->OnVipChanged.Assigned());
    EXPECT_TRUE(TelnetData->OnGrantedSpeed.Assigned());

    // A list event now reaches nobody instead of a window that is gone.
    AddSongs({QStringLiteral("100001")});
    SpinFor(200);

    // The wiring gone, nothing of it is left in the modules.
    Wiring.reset();
    EXPECT_FALSE(TelnetData->OnGrantedSpeed.Assigned());
    EXPECT_FALSE(TelnetData->OnTasteOffer.Assigned());
    EXPECT_FALSE(TelnetData->OnReadTraffic.Assigned());
    EXPECT_FALSE(DownData->DownTaste()->OnReport.Assigned());
    ScriptBridge::SetServiceOrigins({});
    EXPECT_TRUE(ScriptBridge::ServiceOrigins().isEmpty()) << "the session's addresses still trusted";
}

// Follows one session from start to close. The steps build on each other: the downloaded list used
// for the removal is filled by the downloads before it, and the speed check relies on nothing
// running any more.
TEST_F(SlowStartTest, SessionListsAndTimerReachThePage)
{
    ASSERT_TRUE(WaitForCall(QStringLiteral("InitWeb")));
    ASSERT_TRUE(WaitForCall(QStringLiteral("ShowDebugHint")));
    // The service's own pages may now use the catalogue's functions.
    EXPECT_TRUE(ScriptBridge::ServiceOrigins().contains(Sim.Ready()["web"].toString()))
        << ScriptBridge::ServiceOrigins().join(u' ').toStdString();

    // Work refused without a signed-in user: the page shows its login box.
    AddSongs({QStringLiteral("100001")});
    ASSERT_TRUE(WaitForCall(QStringLiteral("ShowLoginBox")));

    SignIn();
    ASSERT_TRUE(WaitForCall(QStringLiteral("DoLogInResult")));
    const QJsonObject login = CallsNamed(QStringLiteral("DoLogInResult"))[0].toArray()[1].toObject();
    EXPECT_EQ(login["Code"], "1");

    // Two songs at once: one AddTaskItems with both, one UpdateSongItem.
    PageEval(Form->Page(), QStringLiteral("window.__calls = []"));
    AddSongs({QStringLiteral("100001"), QStringLiteral("100003")});
    ASSERT_TRUE(WaitForCall(QStringLiteral("AddTaskItems")));
    const QJsonArray added = CallsNamed(QStringLiteral("AddTaskItems"))[0].toArray();
    EXPECT_EQ(added[1], "Downloading");
    ASSERT_EQ(added[2].toArray().size(), 2);
    EXPECT_EQ(added[2].toArray()[0].toObject()["TaskNumber"], "100001");
    EXPECT_EQ(added[2].toArray()[1].toObject()["TaskNumber"], "100003");
    const QJsonArray songs = CallsNamed(QStringLiteral("UpdateSongItem"));
    ASSERT_GE(songs.size(), 1);
    // Comparing the whole call proves that one update names both songs; two separate updates would
    // fail here. Later updates are allowed.
    EXPECT_EQ(songs[0].toArray(), (QJsonArray{"UpdateSongItem", "100001,100003", 1}));

    // Both finish: progress reports, then each moves to the downloaded list.
    ASSERT_TRUE(WaitUntil([&] { return DownData->Downloaded()->Count() == 2; }, 60000));
    // Counts items, not calls, because the songs finish separately and may reach the page in one
    // AddTaskItems or in two.
    ASSERT_TRUE(WaitUntil([&] {
        int downloaded = 0;
        for (const QJsonValue &call : CallsNamed(QStringLiteral("AddTaskItems")))
            if (call.toArray()[1] == QStringLiteral("Downloaded"))
                downloaded += call.toArray()[2].toArray().size();
        return downloaded == 2;
    }));
    const QJsonArray updates = CallsNamed(QStringLiteral("UpdateTaskItem"));
    ASSERT_FALSE(updates.isEmpty());
    EXPECT_EQ(updates[0].toArray()[1], "Downloading");

    // A removal from the downloaded list: DeleteTaskItems, no UpdateSongItem.
    PageEval(Form->Page(), QStringLiteral("window.__calls = []"));
    TDownloadedDataList *downloaded = DownData->Downloaded();
    downloaded->Delete(downloaded->FindTask(QStringLiteral("100003")));
    ASSERT_TRUE(WaitForCall(QStringLiteral("DeleteTaskItems")));
    EXPECT_EQ(CallsNamed(QStringLiteral("DeleteTaskItems"))[0].toArray(),
              (QJsonArray{"DeleteTaskItems", "Downloaded", "100003"}));
    // The absence of a call cannot be waited for, so a wrong one gets 300 ms to show up.
    SpinFor(300);
    EXPECT_TRUE(CallsNamed(QStringLiteral("UpdateSongItem")).isEmpty());

    // The timer: the total speed every second.
    PageEval(Form->Page(), QStringLiteral("window.__calls = []"));
    // In 2300 ms a one-second timer fires two or three times, depending on where in its second the
    // wait begins: first at 0.2 s means also 1.2 and 2.2, first at 0.5 s means only 1.5 as well.
    SpinFor(2300);
    const QJsonArray ticks = CallsNamed(QStringLiteral("UpdateTotalSpeed"));
    EXPECT_GE(ticks.size(), 2);
    EXPECT_LE(ticks.size(), 3);
    for (const QJsonValue &tick : ticks)
        EXPECT_EQ(tick.toArray()[1], "0KB/s");

    // An ordinary close: no question, the user is signed out.
    const int before = LogoutCount();
    Form->close();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(WebDialogForm, nullptr);
    // The logout report reaches the simulator after the window has closed, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return LogoutCount() == before + 1; }, 10000));
}

// Closes the same window twice, first answering No and then Yes, so the second half also shows
// that a refused close leaves the window able to ask again.
TEST_F(SlowFtpTest, CloseQuestionOnlyDuringADownloadAndNoKeepsItRunning)
{
    SignIn();
    AddSongs({QStringLiteral("100009")});
    // A speed above zero proves that data is flowing; closing earlier could find no running
    // download and skip the question.
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));
    // The page hears the speed only with the next tick, so the first text other than 0KB/s is
    // awaited and its form checked.
    ASSERT_TRUE(WaitUntil([&] {
        for (const QJsonValue &tick : CallsNamed(QStringLiteral("UpdateTotalSpeed")))
            if (tick.toArray()[1] != QStringLiteral("0KB/s"))
                return QRegularExpression(QStringLiteral("^[0-9]+KB/s$")).match(tick.toArray()[1].toString()).hasMatch();
        return false;
    }, 10000));

    QString asked;
    // Has to be armed before close, which returns only when the question has been answered; that
    // is why the checks after it need no wait.
    AnswerNextDialog(QStringLiteral("Dialog.DoNo()"), &asked);
    Form->close();
    EXPECT_EQ(asked, TMainForm::CloseQuestion);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(TelnetData->Active());
    // Gives a download that was wrongly stopped the time to end before the two checks.
    SpinFor(1500);
    EXPECT_GT(DownData->Downloading()->DownThreadCount(), 0);
    EXPECT_GT(DownData->ActualTotalDownSpeed(), 0);

    AnswerNextDialog(QStringLiteral("Dialog.DoYes(false)"));
    Form->close();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_FALSE(TelnetData->Active());
    // The workers were told to stop; their ends are handled on this thread.
    EXPECT_TRUE(WaitUntil([&] { return DownData->Downloading()->DownThreadCount() == 0; }, 5000));
    // Exactly one logout: the close answered with No must not have sent any.
    EXPECT_TRUE(WaitUntil([&] { return LogoutCount() == 1; }, 10000));
}

// The service's order comes with a status answer after the second login, and the heartbeat of one
// second makes that quick. Before the message is answered, two further orders are given directly
// to the form.
TEST_F(MainFormTest, SignedInElsewhereClosesWithoutLoggingOut)
{
    SignIn();
    QString shown;
    bool openWhileShown = false;
    AnswerNextDialog(QStringLiteral("Dialog.DoOk(false)"), &shown, [&] {
        // A second order (another status answer) while the message is up
        // leaves the window open until the message is answered.
        Form->DoOfflineCommand();
        TUpgradeInfo upgrade;
        upgrade.Necessary = 2;
        Form->DoUpgradeCommand(upgrade);
        openWhileShown = Form->isVisible();
    });
    SignInElsewhere();
    ASSERT_TRUE(WaitUntil([&] { return !Form->isVisible(); }, 30000));
    EXPECT_EQ(shown, TMainForm::OfflineMessage);
    EXPECT_TRUE(openWhileShown);
    EXPECT_TRUE(Form->ForcedExit());
    EXPECT_FALSE(TelnetData->Active());
    // Longer than one heartbeat, so a logout sent late would still be counted.
    SpinFor(1500);
    EXPECT_EQ(LogoutCount(), 0);
}

TEST_P(UpgradeTest, StartsTheUpgraderWithTheAddressAndItsSwitch)
{
    // Must stay the same text as the address in the fixture's constructor.
    const QString url = QStringLiteral("http://127.0.0.1:9/升级 包/zantKova update.bin");
    if (GetParam() == 1) {
        ASSERT_TRUE(WaitUntil([&] { return !RenewerStarts().isEmpty(); }, 20000));
        EXPECT_EQ(RenewerStarts().first(), (QStringList{url, "/s"}));
        // The program goes on.
        SpinFor(500);
        EXPECT_TRUE(Form->isVisible());
        EXPECT_TRUE(TelnetData->Active());
        EXPECT_FALSE(Form->ForcedExit());
        return;
    }
    // The upgrader's start is the last step awaited. The checks below do not wait, so the message
    // must have been answered, the window closed and the session stopped by then.
    ASSERT_TRUE(WaitUntil([&] { return !RenewerStarts().isEmpty(); }, 30000));
    EXPECT_EQ(EarlyShown, TMainForm::UpgradeMessage);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(Form->ForcedExit());
    EXPECT_FALSE(TelnetData->Active());
    EXPECT_EQ(RenewerStarts().first(), (QStringList{url, "/i"}));
}

INSTANTIATE_TEST_SUITE_P(Necessary, UpgradeTest, ::testing::Values(1, 2));

TEST_F(MainFormTest, OfflineOrderDuringADeleteQuestionIsShownAndEndsTheProgram)
{
    const QString deleteQuestion = QStringLiteral("确实要删除选中的任务吗？");
    SignIn();
    // The order comes with the next status answer once the session runs
    // again, which it does only when the question is on screen.
    TelnetData->Stop();
    SignInElsewhere();
    QString message;
    bool questionGone = false;
    const char *waitingFor = "the delete question on screen";
    QPointer<TWebDialogForm> question;
    QPointer<QTimer> watch = WatchDialogs(Form.get(), [&](TWebDialogForm *Dialog, const QString &Shown) {
        if (Shown == deleteQuestion && !question) {
            question = Dialog;
            waitingFor = "the offline message in the question's place";
            TelnetData->Start();
        } else if (Shown == TMainForm::OfflineMessage) {
            message = Shown;
            questionGone = question && !question->isVisible();
            Dialog->Page()->runJavaScript(QStringLiteral("Dialog.DoOk(false)"));
            return true;
        }
        return false;
    });
    // A step that never comes fails the test, naming it, instead of leaving
    // the question open until the test's time is up.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        ADD_FAILURE() << "nothing for 60 s; waiting for " << waitingFor;
        if (watch)
            watch->stop();
        if (TWebDialogForm *dialog = WebDialogForm)
            dialog->Page()->runJavaScript(QStringLiteral("Dialog.DoOk(false)"));
    });
    limit.start(60000);
    // As the list's delete asks it.
    EXPECT_EQ(WebConfirmDlg(deleteQuestion, QStringLiteral("同时删除文件"), QString()), 2);
    limit.stop();
    if (message.isEmpty())
        return;
    EXPECT_EQ(message, TMainForm::OfflineMessage);
    EXPECT_TRUE(questionGone);
    ASSERT_TRUE(WaitUntil([&] { return !Form->isVisible(); }, 10000));
    EXPECT_TRUE(Form->ForcedExit());
    SpinFor(1500);
    EXPECT_EQ(LogoutCount(), 0);
}

TEST_F(SlowFtpTest, AnEndWithoutQuestionTakesTheOpenCloseQuestionsPlace)
{
    SignIn();
    AddSongs({QStringLiteral("100009")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));
    const int before = LogoutCount();
    // The close question is up when the end is asked from outside (a
    // termination signal): it gives way, and the window closes as after Yes.
    QString asked;
    // The empty answer presses nothing; only CloseWithoutQuestion, called while the question is
    // up, can end it.
    AnswerNextDialog(QString(), &asked, [&] { Form->CloseWithoutQuestion(); });
    Form->close();
    EXPECT_EQ(asked, TMainForm::CloseQuestion);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(WebDialogForm, nullptr);
    EXPECT_FALSE(TelnetData->Active());
    EXPECT_TRUE(WaitUntil([&] { return DownData->Downloading()->DownThreadCount() == 0; }, 5000));
    // Unlike the offline order, this end signs the user out, so the count rises by one.
    EXPECT_TRUE(WaitUntil([&] { return LogoutCount() == before + 1; }, 10000));
}

TEST_F(SlowFtpTest, OfflineOrderDuringTheCloseQuestionIsShownAndCloses)
{
    SignIn();
    AddSongs({QStringLiteral("100009")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));
    const int before = LogoutCount();
    QString asked, shown;
    AnswerNextDialog(QString(), &asked, [&] {
        // The order's message takes the question's place; the close that
        // follows it is the one the question was asked for.
        AnswerNextDialog(QStringLiteral("Dialog.DoOk(false)"), &shown);
        Form->DoOfflineCommand();
    });
    Form->close();
    EXPECT_EQ(asked, TMainForm::CloseQuestion);
    EXPECT_EQ(shown, TMainForm::OfflineText(1));
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(WebDialogForm, nullptr);
    EXPECT_TRUE(Form->ForcedExit());
    SpinFor(1500);
    EXPECT_EQ(LogoutCount(), before);
}

TEST_F(SlowFtpTest, DownloadsAnOfflineOrderStoppedGoOnAtTheNextStart)
{
    SignIn();
    AddSongs({QStringLiteral("100009")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));
    QString shown;
    AnswerNextDialog(QStringLiteral("Dialog.DoOk(false)"), &shown);
    Form->DoOfflineCommand();
    ASSERT_TRUE(WaitUntil([&] { return !Form->isVisible(); }, 10000));
    // The message says what happens to the download, and it is remembered.
    EXPECT_TRUE(shown.startsWith(TMainForm::OfflineMessage + u'\n'));
    EXPECT_TRUE(shown.contains(QStringLiteral("1 个下载任务将停止")));
    EXPECT_TRUE(shown.contains(QStringLiteral("下次启动程序并登录后会自动继续")));
    EXPECT_EQ(MainData->AppData()->GetSetting(TMainForm::ResumeSettingKey), QStringLiteral("100009"));
    ASSERT_TRUE(WaitUntil([&] { return DownData->Downloading()->DownThreadCount() == 0; }, 5000));

    // The next start: the lists from the store, nothing booked until a user signs in.
    Form.reset();
    Wiring.reset();
    DownData.reset();
    TelnetData.reset();
    MainData.reset();
    MainData = std::make_unique<TMainDataDM>();
    MainData->SetDownloadPath(Songs);
    TelnetData = std::make_unique<TTelnetDataDM>();
    DownData = std::make_unique<TDownDataDM>();
    Wiring = std::make_unique<TAppWiring>(MainData.get(), TelnetData.get(), DownData.get());
    Form = std::make_unique<TMainForm>();
    TWebWindowForm::SetMainWindow(Form.get());
    Wiring->AttachWindow(Form.get());
    Form->show();
    ASSERT_TRUE(WaitUntil([&] { return Form->PageReady(); }, 20000));
    TDownSongTask *task = DownData->Downloading()->FindTask(QStringLiteral("100009"));
    ASSERT_TRUE(task);
    SpinFor(1500);
    EXPECT_FALSE(task->Booked());
    SignIn();
    // Booked again (and soon running, or even done: the server is quick now).
    EXPECT_TRUE(WaitUntil([&] { return task->Booked() || task->Completed(); }, 30000));
    EXPECT_EQ(MainData->AppData()->GetSetting(TMainForm::ResumeSettingKey), QString());
}

TEST_F(MainFormTest, DeferredCallsOfTwoListsEachAskTheirOwnQuestionInCallOrder)
{
    // A finished task and one in the bin: each list has something to ask about.
    SignIn();
    AddSongs({QStringLiteral("100001"), QStringLiteral("100015")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->Downloaded()->Count() == 2; }, 60000));
    DownData->Downloaded()->Recycle(DownData->Downloaded()->FindTask(QStringLiteral("100015")));
    // The questions through the program's own dialog, as in the program.
    Platform::SetDesktopServices(std::make_shared<TWindowDesktopServices>());
    QStringList asked;
    QPointer<TWebDialogForm> answered;
    QPointer<QTimer> watch = WatchDialogs(Form.get(), [&](TWebDialogForm *Dialog, const QString &Shown) {
        if (Dialog != answered && !Shown.isEmpty()) {
            answered = Dialog;
            asked << Shown;
            Dialog->Page()->runJavaScript(QStringLiteral("Dialog.DoNo()"));
        }
        return false;
    });
    // The second is reached while the first one's question is up: it waits
    // for it, and then asks its own question, not the first one's again.
    Form->Page()->runJavaScript(QStringLiteral("Downloaded.DeleteTasks('100001'); Recycled.CleanTasks()"));
    EXPECT_TRUE(WaitUntil([&] { return asked.size() >= 2; }, 30000));
    SpinFor(1000);
    if (watch)
        watch->stop();
    Platform::SetDesktopServices(nullptr);
    ASSERT_EQ(asked.size(), 2);
    EXPECT_TRUE(asked[0].startsWith(DeleteTasksQuestion + u'\n')) << asked[0].toStdString();
    EXPECT_TRUE(asked[1].startsWith(CleanTasksQuestion + u'\n')) << asked[1].toStdString();
}

// The tray's verbs: pause all stops the running download, resume all starts
// it again; with "close to tray" the window's close only hides it and the
// download goes on; quitting from the tray asks the close question while a
// download runs, and No keeps everything running.
TEST_F(SlowFtpTest, TrayVerbsAndClosingToTheTray)
{
    TTrayIcon *tray = Form->TrayIcon();
    ASSERT_NE(tray, nullptr);
    SignIn();
    AddSongs({QStringLiteral("100009")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));
    ASSERT_EQ(DownData->Downloading()->Count(), 1);
    TDownSongTask *task = DownData->Downloading()->Items(0);
    EXPECT_TRUE(WaitUntil([&] { return tray->ToolTip().contains(QStringLiteral("下载速度 ")); }, 3000))
        << tray->ToolTip().toStdString();

    tray->Action(TTrayIcon::tvPauseAll)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return DownData->Downloading()->DownThreadCount() == 0; }, 10000));
    EXPECT_EQ(task->State(), dksPausing);
    SpinFor(1500);
    EXPECT_EQ(DownData->Downloading()->DownThreadCount(), 0) << "the scheduler leaves paused tasks alone";
    tray->Action(TTrayIcon::tvResumeAll)->trigger();
    ASSERT_TRUE(WaitUntil([&] { return DownData->ActualTotalDownSpeed() > 0; }, 30000));

    MainData->AppData()->SetSetting(QStringLiteral("CloseToTray"), QStringLiteral("1"));
    tray->SetAvailableForTest(true);
    Form->close();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(WebDialogForm, nullptr) << "no question when only hiding";
    SpinFor(1500);
    EXPECT_TRUE(TelnetData->Active());
    EXPECT_GT(DownData->Downloading()->DownThreadCount(), 0);
    tray->Action(TTrayIcon::tvShow)->trigger();
    EXPECT_TRUE(Form->isVisible());

    QString asked;
    AnswerNextDialog(QStringLiteral("Dialog.DoNo()"), &asked);
    tray->Action(TTrayIcon::tvQuit)->trigger();
    EXPECT_EQ(asked, TMainForm::CloseQuestion);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_GT(DownData->Downloading()->DownThreadCount(), 0);

    AnswerNextDialog(QStringLiteral("Dialog.DoYes(false)"));
    tray->Action(TTrayIcon::tvQuit)->trigger();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_FALSE(TelnetData->Active());
    EXPECT_TRUE(WaitUntil([&] { return DownData->Downloading()->DownThreadCount() == 0; }, 5000));
}

TEST(MainFormTexts, TrayToolTip)
{
    const QString app = QCoreApplication::applicationName();
    EXPECT_EQ(TMainForm::TrayToolTip(QStringLiteral("120KB/s"), false, QString(), false), app + QStringLiteral("\n下载速度 120KB/s"));
    EXPECT_EQ(TMainForm::TrayToolTip(QStringLiteral("0KB/s"), true, QStringLiteral("22:00"), false),
              app + QStringLiteral("\n下载速度 0KB/s\n营业时间暂停下载，22:00 恢复"));
    EXPECT_EQ(TMainForm::TrayToolTip(QStringLiteral("200KB/s"), false, QStringLiteral("18:00"), true),
              app + QStringLiteral("\n下载速度 200KB/s\n下载时段限速中"));
}

// Finished songs and a task that fails for good reach the desktop through
// the window's wiring: every finished song counted once, the failure with
// the service's reason, and a click on a notification brings the hidden
// window back.
TEST_F(MainFormTest, FinishedAndFailedTasksAreNotified)
{
    TRecordingNotifications notes;
    ASSERT_TRUE(notes.Start(Root() + QStringLiteral("/bus")));
    Form->Notifier()->SetTiming(500, 2000);
    // The last song is refused by the service for a reason of its own (one
    // for the user's level would keep it from being added at all).
    Sim.Patch(QJsonObject{{"catalogue", QJsonObject{{"100011", QJsonObject{{"RightsRefused", "该歌曲暂停下载！"}}}}}});
    SignIn();
    const QStringList small{QStringLiteral("100001"), QStringLiteral("100015"), QStringLiteral("100012")};
    AddSongs(small + QStringList{QStringLiteral("100011")});
    ASSERT_TRUE(WaitUntil([&] { return DownData->Downloaded()->Count() == small.size(); }, 60000));
    // The refused song ends in error at its own pace (a slow build takes
    // longer than the small downloads): then the last group goes out.
    ASSERT_TRUE(WaitUntil([&] {
        TDownloadingDataList *list = DownData->Downloading();
        for (int i = 0; i < list->Count(); ++i)
            if (list->Items(i)->State() == dksError)
                return true;
        return false;
    }, 30000));
    SpinFor(2500);

    int ready = 0;
    int failed = 0;
    static const QRegularExpression many(QStringLiteral("^(\\d+) 首歌曲已下载并入库$"));
    static const QRegularExpression manyFailed(QStringLiteral("^(\\d+) 首歌曲下载失败，"));
    for (const auto &shown : notes.Shown) {
        EXPECT_EQ(shown.App, QStringLiteral("zantKova"));
        for (const QString &line : shown.Body.split(u'\n')) {
            const QRegularExpressionMatch match = many.match(line);
            if (match.hasMatch())
                ready += match.captured(1).toInt();
            else if (line.endsWith(QStringLiteral(" 已下载并入库")))
                ++ready;
            else if (const QRegularExpressionMatch failures = manyFailed.match(line); failures.hasMatch())
                failed += failures.captured(1).toInt();
            else if (line.contains(QStringLiteral(" 下载失败：")))
                ++failed;
            else
                ADD_FAILURE() << line.toStdString();
        }
    }
    EXPECT_EQ(ready, small.size());
    EXPECT_EQ(failed, 1);
    EXPECT_LE(notes.Shown.size(), 3u) << "grouped";

    Form->hide();
    notes.Click(1);
    EXPECT_TRUE(WaitUntil([&] { return Form->isVisible(); }, 3000));
}
