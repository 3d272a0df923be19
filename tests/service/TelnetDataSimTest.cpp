// The session controller against the service simulator, with the three
// modules created as the program creates them: the network check, the
// configuration, the heartbeat schedule on the wire, sign-in and sign-out,
// user information, action reports, the service's commands and a portal
// outage with its recovery. Intervals are shortened through the scenario's
// schedule and SetTelnetTiming.
#include "ServiceSimFixture.h"

#include "DownData.h"
#include "DownTaste.h"
#include "EngineLinks.h"
#include "IdleTime.h"
#include "MainData.h"
#include "MainThread.h"
#include "NetState.h"
#include "Paths.h"
#include "TelnetData.h"
#include "zantTelnet.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <memory>
#include <thread>

namespace {

constexpr int UserDemo = 1001;  // the simulator's user "demo" (no VIP level)
constexpr int UserVip = 1002;   // "vip": VIP level 2

// Spelling out the pair type lets a nested brace list at a call site be read as names and values,
// so a whole scenario patch can be written in place.
QJsonObject Object(std::initializer_list<QPair<QString, QJsonValue>> Members)
{
    return QJsonObject(Members);
}

// The values go in as strings. The default periods 1/2/10 are those the controller falls back to,
// so Frequency("150") changes only the interval, while an Interval of "0" makes the controller use
// its own 20000.
QJsonObject Frequency(const char *Interval, const char *Offline = "1", const char *Speed = "2", const char *Mail = "10")
{
    return Object({{"frequency", Object({{"Interval", Interval}, {"OfflineDetect", Offline}, {"SpeedDetect", Speed},
                                         {"MailDetect", Mail}, {"RepeatHit", "30000"}})}});
}

// A request without params gives an empty object, so a lookup in it yields an empty value and the
// comparison fails instead of the test crashing.
QJsonObject Params(const QJsonValue &Request)
{
    return Request.toObject().value(QStringLiteral("params")).toObject();
}

// toString gives an empty string for a JSON number, so expecting "0" or "1001" also checks that
// the value was sent as a string.
QString Param(const QJsonValue &Request, const char *Name)
{
    return Params(Request).value(QString::fromLatin1(Name)).toString();
}

// Runs the real modules on the test's own thread against the simulator. Network and idle state
// come from overrides, so results do not depend on the machine. Tests that loop over cases rebuild
// the modules with DestroyModules and CreateModules and then reset the simulator, in that order.
class TelnetDataSimTest : public ServiceSimTest
{
protected:
    void SetUp() override
    {
        ServiceSimTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be asked for
        // here before modules are built on a simulator that did not start.
        if (HasFatalFailure())
            return;
        // The second value is the read time-out: an answer delayed by less than 2000 ms still
        // counts as an answer, which the tests with delays of 600, 1200 and 1800 ms rely on.
        SetPortalTuning({1000, 2000, 5000});
        // In order: the wait of 1000 ms while the machine has no network, the first wait of 300 ms
        // after a failed pass, and the interval of 10000 ms in force until the configuration
        // brings a schedule. The cap on growing waits is left at its default.
        SetTelnetTiming({1000, 300, 10000});
        Platform::SetInternetConnectedOverride(true);
        Platform::SetIdleMillisecondsOverride(0);
        CreateModules();
    }

    // The modules go first, while the overrides and short timings still hold, so that nothing they
    // do on the way out sees the real network or the default intervals. The simulator has to
    // outlive them too, as their last reports go to it.
    void TearDown() override
    {
        DestroyModules();
        Platform::SetIdleMillisecondsOverride(std::nullopt);
        Platform::SetInternetConnectedOverride(std::nullopt);
        SetTelnetTiming({});
        SetPortalTuning({});
        ServiceSimTest::TearDown();
    }

    // As the program does: main data, session controller, download data.
    void CreateModules()
    {
        // Only this pointer is assigned by hand. The other two modules set TelnetDataDM and
        // DownDataDM themselves when constructed, which is why the results of new are not kept,
        // and clear them again when deleted.
        MainDataDM = new TMainDataDM();
        new TTelnetDataDM();
        new TDownDataDM();
        // Needs both modules to exist, so it comes after them and is released before either is
        // deleted.
        Links = std::make_unique<TEngineLinks>(TelnetDataDM, DownDataDM);
        // Collects the hints in the order raised, so tests can compare the whole sequence and not
        // just the last one.
        TelnetDataDM->OnTelnetHint.Set([this](const QString &Hint) {
            EXPECT_TRUE(Platform::IsMainThread());
            Hints << Hint;
        });
    }

    std::unique_ptr<TEngineLinks> Links;

    // The other way round.
    void DestroyModules()
    {
        // The links refer to both modules and so go first; the main data, which the others use,
        // goes last. Hints are cleared only after the modules are gone, so a hint raised during
        // shutdown cannot leak into the next case.
        Links.reset();
        delete DownDataDM;
        delete TelnetDataDM;
        delete MainDataDM;
        MainDataDM = nullptr;
        Hints.clear();
    }

    // Puts the user straight into the main data without a DO_LOGIN request, which keeps the
    // request log empty. VipId is only the local level and may differ from the simulator's:
    // UserVip signed in with 0 lets a test watch an answer raise it to 2.
    void SignIn(int UserId, int VipId = 0)
    {
        TZantUser user;
        user.UserId = UserId;
        user.UserName = QStringLiteral("user%1").arg(UserId);
        user.VipId = VipId;
        MainDataDM->SetMyInfo(user);
    }

    // Starts the controller and waits for its configuration.
    bool StartPrepared()
    {
        // Handlers that should see the first hints or the configuration must be set before this
        // call, since Start already raises a hint before it returns. The 8000 ms leave room for a
        // failed first pass and its retry.
        TelnetDataDM->Start();
        return WaitUntil([] { return TelnetDataDM->Prepare() == psPrepared; }, 8000);
    }

    // Without a command it returns the portal requests of every kind, which the tests use to show
    // that nothing at all was sent.
    QJsonArray Portal(const QString &Command = QString()) const { return Sim.Requests(QStringLiteral("portal"), Command); }

    QStringList Hints;
};

// ------------------------------------------------------------ check and configuration

TEST_F(TelnetDataSimTest, StartWithoutNetworkHintsAtOnceAndContactsNoPortal)
{
    Platform::SetInternetConnectedOverride(false);
    TelnetDataDM->Start();
    // The hint carries {n} unfilled; RetryAt gives the moment from which the remaining seconds can
    // be worked out.
    const QString offline = QStringLiteral("本机没有连接网络，{n} 秒后重试");
    EXPECT_EQ(Hints, QStringList{offline}) << "at once, inside Start";
    // With a wait of 1000 ms the hints fall at about 0, 1000 and 2000 ms, so 2300 ms is enough for
    // three of them.
    SpinFor(2300);
    EXPECT_GE(Hints.size(), 3) << "again every second";
    for (const QString &hint : Hints)
        EXPECT_EQ(hint, offline);
    // The retry may be due at this very moment, hence 100 ms of slack instead of a strict
    // comparison with now.
    EXPECT_GT(TelnetDataDM->RetryAt(), QDateTime::currentMSecsSinceEpoch() - 100);
    EXPECT_TRUE(Sim.Requests().isEmpty()) << "no portal, check or detect request";
    EXPECT_FALSE(TelnetDataDM->IsOk());
    EXPECT_EQ(TelnetDataDM->Interval(), 1000);
}

TEST_F(TelnetDataSimTest, FirstCheckPassThenTheConfiguration)
{
    // The schedule without Interval; the configuration answers late enough to
    // see the interval in force before it.
    Sim.Patch(Frequency("0"));
    Sim.Patch(Object({{"commands", Object({{"GET_APPCONFIG", Object({{"delay_ms", 600}})}})}}));
    QList<TUpgradeInfo> upgrades;
    int prepared = 0;
    // Set before Start, so that an arrival during the first pass cannot be missed.
    TelnetDataDM->ReceivedUpgradeCommand.Set([&](const TUpgradeInfo &Info) { upgrades << Info; });
    TelnetDataDM->SuccessedPrepare.Set([&] { ++prepared; });

    TelnetDataDM->Start();
    EXPECT_EQ(Hints, QStringList{QStringLiteral("正在检查网络......")});
    // The check has passed but the configuration is held back for 600 ms. In that window Interval
    // still shows the 10000 ms of the fixture's timing, not the schedule's value.
    ASSERT_TRUE(WaitUntil([] { return TelnetDataDM->Prepare() == psPreparing; }));
    EXPECT_EQ(TelnetDataDM->Interval(), 10000) << "no schedule yet";
    EXPECT_EQ(TelnetDataDM->TelnetResult(), trOk);
    ASSERT_TRUE(WaitUntil([&] { return prepared == 1; }));

    // Each of the two steps raises its own pair of hints, one when it begins and one when it
    // succeeds, so the "normal" text appears twice.
    EXPECT_EQ(Hints, QStringList({"正在检查网络......", "通讯正常.", "正在获取程序配置......", "通讯正常."}));
    EXPECT_EQ(TelnetDataDM->Interval(), 20000) << "the default Interval";
    // Interval "0" counts as not given and is replaced by 20000, while the periods 1, 2 and 10 are
    // taken as sent. Their least common multiple is 10, the length of one counter cycle.
    EXPECT_EQ(TelnetDataDM->AppFrequency(), (TAppFrequency{20000, 1, 2, 10, 30000}));
    EXPECT_EQ(TelnetDataDM->FrequncyLCM(), 10);
    EXPECT_EQ(TelnetDataDM->Portals()->DesKey(), Sim.Scenario().value(QStringLiteral("app_for")).toString());
    QStringList names;
    for (const TAppUrl &url : TelnetDataDM->AppUrls())
        names << url.UrlName;
    EXPECT_EQ(names, QStringList({"Home", "Catalogue", "Help"}));
    ASSERT_EQ(upgrades.size(), 1) << "raised whatever Necessary holds";
    EXPECT_EQ(upgrades[0].Necessary, 0);

    EXPECT_EQ(Sim.Requests(QStringLiteral("check")).size(), 3) << "every portal checked once";
    const QJsonArray config = Portal(QStringLiteral("GET_APPCONFIG"));
    // One request only: a configuration that arrived is not asked for a second time within the
    // same start.
    ASSERT_EQ(config.size(), 1);
    const QJsonObject exeInfo = Params(config[0]).value(QStringLiteral("ExeInfo")).toObject();
    EXPECT_EQ(exeInfo.value(QStringLiteral("FileName")).toString(), MainDataDM->ExeName());
    EXPECT_EQ(exeInfo.value(QStringLiteral("FileVersion")).toString(), MainDataDM->ExeVersion());
    EXPECT_TRUE(Portal(QStringLiteral("NOTIFY_MYSTATUS")).isEmpty()) << "nobody is signed in";
}

TEST_F(TelnetDataSimTest, ScheduleCyclesTheCounterAndPutsRequestBitsOnTheWire)
{
    // Periods 3, 4 and 6 have the least common multiple 12, so the counter starts over after
    // twelve beats. At 150 ms a beat, thirteen of them take about two seconds.
    Sim.Patch(Frequency("150", "3", "4", "6"));
    SignIn(UserDemo);
    ASSERT_TRUE(StartPrepared());
    EXPECT_EQ(TelnetDataDM->FrequncyLCM(), 12);
    const QJsonArray beats = Sim.WaitForRequests(13, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"), 15000);
    ASSERT_GE(beats.size(), 13);

    QList<int> requests;
    for (int i = 0; i < 13; ++i)
        requests << Param(beats[i], "Request").toInt();
    // Bit 1 is set when the count is a multiple of 3, bit 2 for 4 and bit 4 for 6. Beat 6 gives 1
    // + 4 = 5 and beat 12 gives 1 + 2 + 4 = 7. The thirteenth value is 0 because the counter is
    // back at 1; that beat shows the cycle closing.
    EXPECT_EQ(requests, QList<int>({0, 0, 1, 2, 0, 5, 0, 2, 1, 0, 0, 7, 0}));
    const QJsonObject first = Params(beats[0]);
    EXPECT_EQ(first.value(QStringLiteral("UserId")).toString(), QStringLiteral("1001"));
    EXPECT_EQ(first.value(QStringLiteral("IsOnlne")).toString(), QStringLiteral("1"));
    EXPECT_EQ(first.value(QStringLiteral("OnlSecond")).toString(), QStringLiteral("0")) << "150 ms";
    EXPECT_EQ(first.value(QStringLiteral("ActualSpeed")).toString(), QStringLiteral("0"));
    EXPECT_EQ(first.value(QStringLiteral("Traffic")).toString(), QStringLiteral("-")) << "no worker: as before";

    // Answers with the Request bit 2 offered a trial; nothing was downloading.
    EXPECT_EQ(DownDataDM->DownTaste()->Status(), tdsNone);
    // The limit starts at 50000, so this value can only have come in with the answers.
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 1048576) << "the user's speed from the answers";
}

TEST_F(TelnetDataSimTest, HeartbeatBeforeTheConfigurationUsesItsDefaults)
{
    // The third value makes the heartbeat beat every 200 ms before there is a configuration. Two
    // beats are then out after about 400 ms, well before the configuration is answered at 1800 ms.
    SetTelnetTiming({1000, 300, 200});
    // Late, but within the read time-out.
    Sim.Patch(Object({{"commands", Object({{"GET_APPCONFIG", Object({{"delay_ms", 1800}})}})}}));
    SignIn(UserDemo, 1);
    TelnetDataDM->Start();
    const QJsonArray beats = Sim.WaitForRequests(2, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"), 1500);
    ASSERT_GE(beats.size(), 2);
    // Still preparing, which proves that both beats were sent without the service's schedule.
    EXPECT_EQ(TelnetDataDM->Prepare(), psPreparing);
    EXPECT_EQ(Param(beats[0], "Request"), QStringLiteral("1")) << "count 1 of the schedule 1/2/10";
    // Count 2 is a multiple of both 1 and 2, so bits 1 and 2 add up to 3.
    EXPECT_EQ(Param(beats[1], "Request"), QStringLiteral("3"));
    // The seconds reported come from the default schedule, 20000 ms, and not from the 200 ms the
    // timer really runs at.
    EXPECT_EQ(Param(beats[0], "OnlSecond"), QStringLiteral("20")) << "Interval 20000";
    EXPECT_EQ(Param(beats[0], "VipSecond"), QStringLiteral("20"));
}

// ------------------------------------------------------------ sign-in, sign-out, reports

TEST_F(TelnetDataSimTest, LoginStoresTheAnswerOnlyWhenItsCodeIsPositive)
{
    // Patch is merged into the answer to DO_LOGIN; an empty one leaves the simulator's own answer
    // as it is.
    struct Case { const char *Name; const char *User; const char *Password; QJsonObject Patch; bool Stored; };
    const Case cases[] = {
        {"success", "demo", "demo123", {}, true},
        {"Code 0", "demo", "demo123", Object({{"Code", "0"}}), false},
        {"wrong password", "demo", "nope", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // New modules for each case, because the user, key and speed limit stored by the first one
        // would otherwise still be there when the failing cases check for empty values. The reset
        // follows, so requests of the old modules are wiped from the log as well.
        DestroyModules();
        CreateModules();
        Sim.Reset();
        if (!c.Patch.isEmpty())
            Sim.Patch(Object({{"commands", Object({{"DO_LOGIN", Object({{"patch", c.Patch}})}})}}));
        QList<TLoginResult> results;
        TelnetDataDM->AfterLogIn.Set([&](const TLoginResult &Result) {
            EXPECT_TRUE(Platform::IsMainThread());
            results << Result;
        });

        TelnetDataDM->DoLogIn(QString(), QStringLiteral("x"));  // no name: nothing
        TelnetDataDM->DoLogIn(QString::fromLatin1(c.User), QString::fromLatin1(c.Password));
        ASSERT_TRUE(WaitUntil([&] { return !results.isEmpty(); }));
        // Time for a second, unwanted AfterLogIn to show up before the results are counted.
        SpinFor(100);
        EXPECT_EQ(results.size(), 1);
        // A refused password raises the same hint as a success: the service answered, so the
        // connection itself is fine.
        EXPECT_EQ(Hints, QStringList{QStringLiteral("通讯正常.")});
        EXPECT_EQ(TelnetDataDM->TelnetResult(), trOk);

        const TZantUser me = MainDataDM->MyInfo();
        if (c.Stored) {
            EXPECT_EQ(results[0].Code, 1);
            EXPECT_EQ(me.UserId, UserDemo);
            EXPECT_EQ(me.UserName, QStringLiteral("demo"));
            EXPECT_EQ(MainDataDM->UnionInfo().UnionId, 501);
            EXPECT_EQ(MainDataDM->UnionInfo().UnionName, QStringLiteral("星光KTV"));
            EXPECT_EQ(TelnetDataDM->AppKey(), QStringLiteral("sim-appkey-1001"));
            EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 1048576);
        } else {
            EXPECT_LE(results[0].Code, 0);
            EXPECT_EQ(me, TZantUser{});
            EXPECT_EQ(MainDataDM->UnionInfo(), TZantUnion{});
            EXPECT_EQ(TelnetDataDM->AppKey(), QString());
            EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 50000) << "the limit before any grant";
        }

        const QJsonArray logins = Portal(QStringLiteral("DO_LOGIN"));
        // Exactly one request, which also proves that the call with the empty name sent nothing.
        ASSERT_EQ(logins.size(), 1);
        const QJsonObject params = Params(logins[0]);
        EXPECT_EQ(params.value(QStringLiteral("UserName")).toString(), QString::fromLatin1(c.User));
        EXPECT_EQ(params.value(QStringLiteral("ExeName")).toString(), Platform::ExecutableName());
        EXPECT_EQ(params.value(QStringLiteral("VerInfo")).toString(), MainDataDM->ExeMultiInfo());
        EXPECT_EQ(params.value(QStringLiteral("ReferId")).toString(), QStringLiteral("0"));
        EXPECT_EQ(params.value(QStringLiteral("UnionId")).toString(), QStringLiteral("0"));
    }
}

// A sign-in that no portal answers, or that the service refuses as a
// command, checked no password: the result the page reads says why.
TEST_F(TelnetDataSimTest, SignInWithoutTheServiceIsNotAWrongPassword)
{
    // Either the connection or the service's answer fails here; the password itself is the right
    // one in both cases.
    struct Case { const char *Name; QJsonObject Patch; };
    const Case cases[] = {
        {"portals refuse", Object({{"portals", QJsonArray{Object({{"refuse", true}}), Object({{"refuse", true}}),
                                                          Object({{"refuse", true}})}}})},
        {"the service answers with an error",
         Object({{"commands", Object({{"DO_LOGIN", Object({{"patch", Object({{"Error", "3"}})}})}})}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DestroyModules();
        CreateModules();
        Sim.Reset();
        Sim.Patch(c.Patch);
        QList<TLoginResult> results;
        TelnetDataDM->AfterLogIn.Set([&](const TLoginResult &Result) { results << Result; });
        TelnetDataDM->DoLogIn(QStringLiteral("demo"), QStringLiteral("demo123"));
        // The bound is generous because a sign-in fails only after the refusing portals have been
        // tried.
        ASSERT_TRUE(WaitUntil([&] { return !results.isEmpty(); }, 20000));
        EXPECT_LE(results[0].Code, 0);
        // Both phrases have to be there: one names the service, the other says that account and
        // password have not been checked yet.
        EXPECT_TRUE(results[0].Reason.contains(QStringLiteral("曲库服务"))) << results[0].Reason.toStdString();
        EXPECT_TRUE(results[0].Reason.contains(QStringLiteral("账号和密码尚未核对"))) << results[0].Reason.toStdString();
        EXPECT_EQ(MainDataDM->MyInfo(), TZantUser{});
    }
}

TEST_F(TelnetDataSimTest, UserInformationRefreshesVipAndSpeed)
{
    QList<TMyInfoResult> results;
    TelnetDataDM->AfterGetMyInfo.Set([&](const TMyInfoResult &Result) { results << Result; });
    TelnetDataDM->StartGetMyInfo();  // nobody signed in: nothing
    SpinFor(200);
    EXPECT_TRUE(Portal(QStringLiteral("GET_MYINFO")).isEmpty());

    // The local level 0 is deliberately out of date. The simulator knows this user with level 2,
    // so the answer must raise OnVipChanged exactly once, with 2.
    SignIn(UserVip, 0);
    QList<int> vipChanges;
    MainDataDM->OnVipChanged.Set([&](int VipId) { vipChanges << VipId; });
    TelnetDataDM->StartGetMyInfo();
    ASSERT_TRUE(WaitUntil([&] { return !results.isEmpty(); }));
    EXPECT_EQ(results[0].UserName, QStringLiteral("vip"));
    EXPECT_EQ(vipChanges, QList<int>{2});
    EXPECT_EQ(MainDataDM->MyInfo().VipIds, QStringLiteral("1,2"));
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), 4194304);
    EXPECT_EQ(Param(Portal(QStringLiteral("GET_MYINFO"))[0], "UserId"), QStringLiteral("1002"));
}

TEST_F(TelnetDataSimTest, LogoutAndActionReportsSendExactly)
{
    // Nobody signed in: no logout.
    TelnetDataDM->DoLogOut(false);
    // Both ways of sending must check for a signed-in user; the empty log below covers the two
    // together.
    TelnetDataDM->DoLogOut(true);
    SpinFor(200);
    EXPECT_TRUE(Portal().isEmpty());

    SignIn(UserDemo, 1);
    // Compared as raw text, so the order of the members, the spelling IsOnlne and the quotes
    // around the numbers all count. A sign-out reports zero seconds and an empty Traffic.
    const QString offline = QStringLiteral(
        R"({"UserId":"1001","IsOnlne":"0","OnlSecond":"0","VipSecond":"0","IdleSecond":"0","ActualSpeed":"0","Traffic":"","Request":"0"})");
    // With false the request is made on the calling thread and is in the log when the call
    // returns, so no wait is needed. With true it runs on another thread and has to be waited for.
    TelnetDataDM->DoLogOut(false);
    ASSERT_EQ(Portal(QStringLiteral("NOTIFY_MYSTATUS")).size(), 1) << "sent on this thread";
    TelnetDataDM->DoLogOut(true);
    const QJsonArray logouts = Sim.WaitForRequests(2, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"));
    ASSERT_EQ(logouts.size(), 2);
    for (const QJsonValue &logout : logouts)
        EXPECT_EQ(logout.toObject().value(QStringLiteral("params_raw")).toString(), offline);
    EXPECT_EQ(MainDataDM->MyInfo().UserId, UserDemo) << "the user is kept";

    // Actions: nothing for action 0 or an empty object; direct, threaded,
    // and threaded from another thread.
    TelnetDataDM->AddObjectCount(0, QStringLiteral("1"), false);
    // A negative action is dropped just like 0. Of the four calls up to the direct one with
    // "100001" only that last one may reach the portal.
    TelnetDataDM->AddObjectCount(-3, QStringLiteral("1"), true);
    TelnetDataDM->AddObjectCount(33, QString(), false);
    TelnetDataDM->AddObjectCount(33, QStringLiteral("100001"), false);
    ASSERT_EQ(Portal(QStringLiteral("NOTIFY_MYACTION")).size(), 1);
    TelnetDataDM->AddObjectCount(61, QStringLiteral("0"), true);
    // Joined with a standard thread: race checkers see that join, not QThread::wait.
    std::thread([] { TelnetDataDM->AddObjectCount(62, QStringLiteral("123456.5"), true); }).join();
    // The thread that reported action 62 has already ended here, so the delivery of a threaded
    // report must not depend on its caller staying alive.
    const QJsonArray actions = Sim.WaitForRequests(3, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYACTION"));
    ASSERT_EQ(actions.size(), 3);
    QStringList sent;
    for (const QJsonValue &action : actions)
        sent << action.toObject().value(QStringLiteral("params_raw")).toString();
    // Threaded reports can arrive in any order; sorting makes the comparison independent of it.
    sent.sort();
    EXPECT_EQ(sent, QStringList({R"({"UserId":"1001","Action":"33","ObjectId":"100001"})",
                                 R"({"UserId":"1001","Action":"61","ObjectId":"0"})",
                                 R"({"UserId":"1001","Action":"62","ObjectId":"123456.5"})"}));
}

TEST_F(TelnetDataSimTest, CloseSendsTheSignOutAndTheLastActionsWithinABound)
{
    // The window's close: timer off, downloads stopped (a worker's last action
    // 32, the trial's last report from its own thread), sign-out, then the
    // modules go at once.
    SignIn(UserDemo);
    // Started before Stop and never waited for, so it may still be under way when the modules are
    // destroyed.
    std::thread([] { TelnetDataDM->AddObjectCount(62, QStringLiteral("5.5"), true); }).join();
    TelnetDataDM->Stop();
    // Goes to the portals directly with the user id written in, the way a report arrives after the
    // timer has been stopped.
    TelnetDataDM->Portals()->NotifyMyActionInThread({UserDemo, 32, QStringLiteral("100001")});
    TelnetDataDM->DoLogOut(true);
    QElapsedTimer clock;
    clock.start();
    DestroyModules();
    // SetUp gave only three values, so the grace in force is the default one that a fresh
    // TPortalTuning holds. The requests are read without waiting: destroying the modules must
    // already have let them out.
    EXPECT_LT(clock.elapsed(), TPortalTuning().CloseGraceMs);
    const QJsonArray logouts = Portal(QStringLiteral("NOTIFY_MYSTATUS"));
    ASSERT_EQ(logouts.size(), 1);
    EXPECT_EQ(Param(logouts.at(0), "IsOnlne"), QStringLiteral("0"));
    QStringList actions;
    for (const QJsonValue &action : Portal(QStringLiteral("NOTIFY_MYACTION")))
        actions << Param(action, "Action");
    actions.sort();
    EXPECT_EQ(actions, QStringList({"32", "62"}));

    // A service that holds every answer holds the close for the grace only.
    CreateModules();
    SignIn(UserDemo);
    // All three portals get the same fault, so moving on to another one does not bring an answer
    // sooner.
    const QJsonObject silent{{QStringLiteral("fault"), QJsonObject{{QStringLiteral("delay_ms"), 60000}}}};
    Sim.Patch({{QStringLiteral("portals"), QJsonArray{silent, silent, silent}}});
    // The read time-out is raised to 60000 ms so that it cannot end the request first. Only the
    // fourth value, the close grace of 600 ms, is left to stop the waiting.
    SetPortalTuning({1000, 60000, 5000, 600});
    TelnetDataDM->DoLogOut(true);
    // Gives the request time to get on its way; otherwise there might be nothing for the close to
    // wait for.
    QThread::msleep(50);
    clock.restart();
    DestroyModules();
    // The lower bound shows that the close did wait for the sign-out, with 100 ms of slack for
    // timing. The upper bound shows that it gave up long before the 60000 ms.
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_LT(clock.elapsed(), 600 + 1000);
}

// ------------------------------------------------------------ the service's commands

TEST_F(TelnetDataSimTest, DisableOnlineFiresTheOfflineCommandBeforeTheVipValues)
{
    Sim.Patch(Frequency("150"));
    // With times 1 only the first heartbeat's answer carries the order; later answers are the
    // simulator's ordinary ones.
    Sim.Patch(Object({{"commands", Object({{"NOTIFY_MYSTATUS", Object({{"patch", Object({{"DisableOnline", "1"}, {"VipId", "2"}})},
                                                                      {"times", 1}})}})}}));
    SignIn(UserDemo, 0);
    QStringList order;
    TelnetDataDM->ReceivedOfflineCommand.Set([&] {
        EXPECT_TRUE(Platform::IsMainThread());
        // Records the level held at the moment the command fires. "VIP 0" here proves that the
        // handler ran before the answer's VipId 2 was stored.
        order << QStringLiteral("offline, VIP %1").arg(MainDataDM->MyInfo().VipId);
    });
    MainDataDM->OnVipChanged.Set([&](int VipId) { order << QStringLiteral("VIP %1").arg(VipId); });
    ASSERT_TRUE(StartPrepared());
    ASSERT_TRUE(WaitUntil([&] { return order.size() >= 2; }));
    // Only the first two entries are compared, since later answers may change the level again and
    // add more.
    EXPECT_EQ(order.mid(0, 2), QStringList({"offline, VIP 0", "VIP 2"}));
    // Later answers do not order it again.
    Sim.WaitForRequests(3, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"));
    SpinFor(200);
    EXPECT_EQ(order.count(QStringLiteral("offline, VIP 0")), 1);
}

// A sign-out's report is answered with the level, grant and orders of the
// user who left: the one signed in by the time the answer comes keeps his.
TEST_F(TelnetDataSimTest, TheAnswerToASignOutLeavesTheNextUserAlone)
{
    Sim.Patch(Object({{"commands", Object({{"NOTIFY_MYSTATUS", Object({{"patch", Object({{"DisableOnline", "1"}, {"VipId", "0"},
                                                                                        {"TotalDownSpeed", "1000"}})},
                                                                      {"times", 1}})}})}}));
    SignIn(UserDemo, 0);
    // Remembered because the patched answer would set 1000; an unchanged limit shows that the
    // grant was ignored.
    const double grant = DownDataDM->RatedTotalDownSpeed();
    bool offline = false;
    TelnetDataDM->ReceivedOfflineCommand.Set([&] { offline = true; });
    QList<int> vipChanges;
    MainDataDM->OnVipChanged.Set([&](int VipId) { vipChanges << VipId; });
    // The answer is handled by this thread's event loop, so it cannot be processed before the
    // SignIn that follows. That makes the order of the two certain without any delay.
    TelnetDataDM->DoLogOut(true);
    // Signed in again before the answer is handled (it comes on this thread).
    SignIn(UserVip, 2);
    // The request being logged does not mean that its answer has been handled, so the loop runs
    // for another 500 ms before the checks.
    ASSERT_TRUE(WaitUntil([&] { return Portal(QStringLiteral("NOTIFY_MYSTATUS")).size() == 1; }));
    SpinFor(500);
    EXPECT_FALSE(offline);
    EXPECT_EQ(MainDataDM->MyInfo().VipId, 2);
    // Signing in through SetMyInfo raises no OnVipChanged, so any entry would come from the late
    // answer, whose VipId 0 differs from the current 2.
    EXPECT_TRUE(vipChanges.isEmpty());
    EXPECT_EQ(DownDataDM->RatedTotalDownSpeed(), grant);
}

// The configuration is fetched again only after it failed; every arrival
// raises the upgrade command. Run twice with new modules: they can be
// created and destroyed again in the same process.
TEST_F(TelnetDataSimTest, UpgradeCommandEachTimeTheConfigurationArrives)
{
    for (const char *necessary : {"1", "2"}) {
        SCOPED_TRACE(necessary);
        DestroyModules();
        // Deleting a module clears its global pointer; without that the next CreateModules could
        // not be told apart from a leftover.
        EXPECT_EQ(TelnetDataDM, nullptr);
        EXPECT_EQ(DownDataDM, nullptr);
        CreateModules();
        EXPECT_NE(TelnetDataDM, nullptr);
        EXPECT_NE(DownDataDM, nullptr);
        Sim.Reset();
        // The first request is refused on every portal, each tried twice.
        Sim.Patch(Object({{"upgrade", Object({{"Necessary", necessary}})},
                          {"commands", Object({{"GET_APPCONFIG", Object({{"error", "7"}, {"times", 6}})}})}}));
        QList<TUpgradeInfo> upgrades;
        TelnetDataDM->ReceivedUpgradeCommand.Set([&](const TUpgradeInfo &Info) { upgrades << Info; });

        ASSERT_TRUE(StartPrepared());
        // The refused pass shows as an ordinary outage; the retry 300 ms later then fetches the
        // configuration.
        EXPECT_TRUE(Hints.contains(QStringLiteral("无法连接曲库服务，{n} 秒后重试")));
        ASSERT_EQ(upgrades.size(), 1);
        EXPECT_EQ(upgrades[0].Necessary, QByteArray(necessary).toInt());
        EXPECT_TRUE(upgrades[0].Url.endsWith(QStringLiteral("/upgrade/zantKova-update.bin")));
        // Three portals with two tries each make the six refusals, and the seventh request is the
        // one answered. A successful arrival is therefore not followed by another fetch.
        EXPECT_EQ(Portal(QStringLiteral("GET_APPCONFIG")).size(), 7);
    }
}

TEST_F(TelnetDataSimTest, PortalOutageShowsItsCauseAndRecoversByItself)
{
    // Signed in the heartbeat finds the outage, signed out the detect page's
    // read does; either way the status says the service is away and when
    // the next try is, never a guess at the operator's firewall or proxy.
    const QString away = QStringLiteral("无法连接曲库服务，{n} 秒后重试");
    // Detect is what the detect page says during the outage, and Hint and Result are what the
    // controller must make of it. The portals refuse in every case, so only the page's content
    // tells the cases apart.
    struct Case { const char *Name; QJsonObject Detect; QString Hint; TTelnetResult Result; };
    const Case cases[] = {
        {"route fault", Object({{"Status", "2"}}), away, trRoutFail},
        {"service switched off", Object({{"Status", "1"}, {"Notice", "系统升级中，预计 22:00 恢复"}}),
         away + QStringLiteral("。服务公告：系统升级中，预计 22:00 恢复"), trServerFail},
        {"service switched off, no notice", Object({{"Status", "1"}, {"Notice", ""}}),
         QStringLiteral("无法连接曲库服务（服务正在维护），{n} 秒后重试"), trServerFail},
        {"detect page unreachable", Object({{"unreachable", true}}), away, trClientFail},
    };
    for (const bool signedIn : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (signedIn ? ", signed in" : ", signed out"));
            DestroyModules();
            CreateModules();
            Sim.Reset();
            Sim.Patch(Frequency("150"));
            if (signedIn)
                SignIn(UserDemo);
            // The outage begins only after a normal start, so these cases cover losing a working
            // service and not a failing first check.
            ASSERT_TRUE(StartPrepared());
            if (signedIn) {
                // Makes sure the schedule is really running before the portals are switched to
                // refusing.
                ASSERT_EQ(Sim.WaitForRequests(1, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS")).size(), 1);
            } else {
                ASSERT_GE(Sim.WaitForRequests(1, QStringLiteral("detect")).size(), 1) << "read while signed out";
            }

            Sim.Patch(Object({{"detect", c.Detect},
                              {"portals", QJsonArray{Object({{"refuse", true}}), Object({{"refuse", true}}),
                                                     Object({{"refuse", true}})}}}));
            // Taken after the patch, so that RetryAt must lie between this moment and 300 ms from
            // now.
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            ASSERT_TRUE(WaitUntil([&] { return TelnetDataDM->TelnetResult() == c.Result; }, 8000));
            EXPECT_EQ(Hints.last(), c.Hint);
            EXPECT_FALSE(TelnetDataDM->IsOk());
            // Read right after the first failure. Each further failed pass doubles the wait, 300,
            // 600, 1200, so the wait for 1200 below needs three failures.
            EXPECT_EQ(TelnetDataDM->Interval(), 300) << "the first retry interval";
            EXPECT_GT(TelnetDataDM->RetryAt(), before);
            EXPECT_LE(TelnetDataDM->RetryAt(), QDateTime::currentMSecsSinceEpoch() + 300);
            // An outage does not undo the preparation, so no new configuration is needed once the
            // service is back.
            EXPECT_EQ(TelnetDataDM->Prepare(), psPrepared);
            // Each further failed pass waits longer.
            ASSERT_TRUE(WaitUntil([] { return TelnetDataDM->Interval() >= 1200; }, 8000));

            // Back up: the next pass finds the portals and the heartbeat goes on.
            // A pass under way as the service comes back may still fail and
            // double the wait once more (4.8 s here): the bound leaves room
            // for that on a loaded machine.
            Sim.Reset();
            // The reset has emptied the request log too, so every request counted below was made
            // after the recovery began.
            Sim.Patch(Frequency("150"));
            ASSERT_TRUE(WaitUntil([] { return TelnetDataDM->TelnetResult() == trOk; }, 20000));
            EXPECT_EQ(Hints.last(), QStringLiteral("通讯正常."));
            // Zero means that no retry is pending.
            EXPECT_EQ(TelnetDataDM->RetryAt(), 0);
            if (signedIn) {
                EXPECT_GE(Sim.WaitForRequests(1, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS")).size(), 1);
            }
            EXPECT_TRUE(Portal(QStringLiteral("GET_APPCONFIG")).isEmpty()) << "the configuration stays";
        }
    }
}

TEST_F(TelnetDataSimTest, SignedOutTheDetectPageAloneAwayIsNoOutage)
{
    // The portals answer though the detect page does not: a pass of checks
    // finds them, and the status stays as it was.
    Sim.Patch(Frequency("150"));
    ASSERT_TRUE(StartPrepared());
    Sim.Patch(Object({{"detect", Object({{"unreachable", true}})}}));
    // About ten intervals of 150 ms, enough for the unreachable page to be tried and for a false
    // alarm to appear.
    SpinFor(1500);
    EXPECT_EQ(TelnetDataDM->TelnetResult(), trOk);
    for (const QString &hint : Hints)
        EXPECT_FALSE(hint.contains(QStringLiteral("无法连接"))) << hint.toStdString();
    EXPECT_TRUE(Portal(QStringLiteral("NOTIFY_MYSTATUS")).isEmpty()) << "no heartbeat while signed out";
}

TEST_F(TelnetDataSimTest, ACancelledSignInLeavesNothingAndTheNextOneWorks)
{
    // AgainAtOnce decides whether the second sign-in goes out before or after the late answer to
    // the first.
    struct Case { const char *Name; bool AgainAtOnce; };
    const Case cases[] = {
        {"signed in again after the given-up answer", false},
        {"signed in again while the given-up one is out", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        DestroyModules();
        CreateModules();
        Sim.Reset();
        // The first sign-in answers late.
        Sim.Patch(Object({{"commands", Object({{"DO_LOGIN", Object({{"delay_ms", 1200}, {"times", 1}})}})}}));
        QList<TLoginResult> results;
        TelnetDataDM->AfterLogIn.Set([&](const TLoginResult &Result) { results << Result; });
        TelnetDataDM->DoLogIn(QStringLiteral("demo"), QStringLiteral("demo123"));
        // The first answer is held for 1200 ms, so the sign-in is certain to be pending here.
        ASSERT_TRUE(TelnetDataDM->LoginPending());
        // Cancelling only once the service has the request matters: the service then goes on to
        // accept it, and there is a session to close.
        ASSERT_GE(Sim.WaitForRequests(1, QStringLiteral("portal"), QStringLiteral("DO_LOGIN")).size(), 1);
        TelnetDataDM->CancelLogIn();
        EXPECT_FALSE(TelnetDataDM->LoginPending());
        if (!c.AgainAtOnce) {
            // The service accepted it: that session is closed again.
            const QJsonArray closed = Sim.WaitForRequests(1, QStringLiteral("portal"), QStringLiteral("NOTIFY_MYSTATUS"));
            ASSERT_GE(closed.size(), 1);
            EXPECT_EQ(Param(closed[0], "UserId"), QStringLiteral("1001"));
            EXPECT_EQ(Param(closed[0], "IsOnlne"), QStringLiteral("0"));
            SpinFor(200);
            EXPECT_TRUE(results.isEmpty());
            // The late answer was positive, yet neither the handler nor the main data may learn of
            // it.
            EXPECT_EQ(MainDataDM->MyInfo(), TZantUser{});
        }

        TelnetDataDM->DoLogIn(QStringLiteral("demo"), QStringLiteral("demo123"));
        ASSERT_TRUE(WaitUntil([&] { return !results.isEmpty(); }, 8000));
        // 1500 ms is longer than the 1200 ms delay, so the first answer has certainly come by the
        // time the results are counted. A single result shows that it was not taken for the second
        // one.
        SpinFor(c.AgainAtOnce ? 1500 : 200);  // the late answer of the first, if still out, comes meanwhile
        ASSERT_EQ(results.size(), 1);
        EXPECT_GT(results[0].Code, 0);
        EXPECT_EQ(MainDataDM->MyInfo().UserId, UserDemo);
        EXPECT_FALSE(TelnetDataDM->LoginPending());
        if (c.AgainAtOnce) {
            // Both sign-ins belong to user 1001, so closing the abandoned session would report the
            // user who has just signed in as offline.
            EXPECT_TRUE(Portal(QStringLiteral("NOTIFY_MYSTATUS")).isEmpty()) << "the user signed in stays online";
        }
    }
}

} // namespace
