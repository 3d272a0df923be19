// The command client against the service simulator (real HTTP on loopback):
// failover and ordering, refusals, error counts, the session cookie, the
// classification of a total failure, background checks, the exact parameters
// of every command, the decrypted download account and the threaded commands.
#include "NetState.h"
#include "ServiceSimFixture.h"
#include "zantTelnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

namespace {

// True when called on the thread the application object lives in. The event handlers below call it
// to prove that results worked out on other threads are handed over to the main one.
bool OnMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Every test builds its own TPortals, mostly after scripting the simulator, so error counts,
// portal order and current item start fresh. What outlives a test, the limits and the connection
// override, is set and undone here.
class TelnetSimTest : public ServiceSimTest
{
protected:
    void SetUp() override
    {
        // The second limit is the read time-out and the third the time after which an answer
        // counts as late. With 800 and 5000 an answer slow enough to reorder the portals would
        // time out first, so a test of reordering has to set its own limits.
        ServiceSimTest::SetUp();
        // Short limits keep the failing cases quick; the simulator answers in
        // milliseconds. The real limits are exercised by the Slow test below.
        SetPortalTuning({1000, 800, 5000});
        // Pins the connection state, so that a total failure is classified the same way on a
        // machine without a network.
        Platform::SetInternetConnectedOverride(true);
    }

    // nullopt removes the override and an empty tuning brings back the real limits. Without this,
    // tests that run later in the same process would inherit the short ones.
    void TearDown() override
    {
        Platform::SetInternetConnectedOverride(std::nullopt);
        SetPortalTuning({});
        ServiceSimTest::TearDown();
    }

    // Refuse connections on the portals whose flag is true.
    void Refuse(std::initializer_list<bool> Flags)
    {
        // Flags go by position: {true, false, false} makes portal 0 refuse and the other two
        // accept. A refused connection leaves no entry in the simulator's request log.
        QJsonArray portals;
        for (bool flag : Flags)
            portals.append(QJsonObject{{QStringLiteral("refuse"), flag}});
        Sim.Patch({{QStringLiteral("portals"), portals}});
    }

    // The commands the portals received, once there are Count of them; none
    // expected: a short look whether some arrive anyway.
    QJsonArray Commands(const QString &Command = QString(), int Count = 1) const
    {
        // An empty Command matches any command. With Count 0 the call costs the full 200 ms, and a
        // request arriving after that goes unseen.
        return Sim.WaitForRequests(Count, QStringLiteral("portal"), Command, Count > 0 ? 3000 : 200);
    }

    // User 1001 is the one the simulator answers for as "demo".
    static TMyInfoRequest Me() { return {1001}; }
};

} // namespace

// The client uses up its attempts on one portal before it turns to the next, so the first collects
// two errors and the second gets a single request.
TEST_F(TelnetSimTest, FailoverFromARefusingPortalToTheNext)
{
    Refuse({true, false, false});
    TPortals portals;
    ASSERT_EQ(portals.Count(), 3);
    // The pointers are taken before the call because Items() follows the current order. Comparing
    // them afterwards shows whether a portal moved.
    TPortal *first = portals.Items(0);
    TPortal *second = portals.Items(1);

    TMyInfoResult info;
    EXPECT_EQ(portals.GetMyInfo(Me(), info), 1);
    EXPECT_EQ(info.UserName, QStringLiteral("demo"));
    EXPECT_EQ(portals.CurrentItem(), second);
    // A failed connection is reported as the plain errno value. Other tests here show the
    // remaining kinds: 459 for a read time-out, the HTTP status, and -510 for a refusal by the
    // service.
    EXPECT_EQ(first->LastError(), ECONNREFUSED);
    EXPECT_EQ(first->ErrorCount(), 2) << "two attempts (repeat count 2), both refused";
    EXPECT_EQ(portals.Items(0), first) << "a quick answer does not reorder";

    const QJsonArray got = Commands(QStringLiteral("GET_MYINFO"));
    ASSERT_EQ(got.size(), 1);
    // The simulator numbers its portals from 0, so 1 is the second.
    EXPECT_EQ(got[0].toObject().value(QStringLiteral("portal")).toInt(), 1);
}

// Two cases around the 1000 ms threshold: an immediate answer keeps the order, one after 1500 ms
// brings its portal to the front.
TEST_F(TelnetSimTest, LateAnswerMovesTheAnsweringPortalFirst)
{
    struct Case { int delayMs; bool resorted; };
    // A slow answer takes over 1 s; the prompt one is given as much again, so
    // that a loaded machine does not make it slow.
    for (const Case c : {Case{0, false}, Case{1500, true}}) {
        // Clears the refusals and the delay left by the previous case.
        Sim.Reset();
        // The read limit must lie above the 1500 ms delay. Under the fixture's 800 ms the slow
        // answer would be a time-out and the second portal would fail instead of answering late.
        SetPortalTuning({1000, 3000, 1000});
        TPortals portals;
        TPortal *first = portals.Items(0), *second = portals.Items(1), *third = portals.Items(2);

        // Know every portal first: the third is down when checked.
        Refuse({false, false, true});
        int checked = 0;
        // The check runs in the background and reports through this event, so the test waits for
        // it before it changes what the portals do.
        portals.OnCompletedCheck.Set([&](TPortalList *, int) { ++checked; });
        portals.SyncCheckAll();
        ASSERT_TRUE(WaitUntil([&] { return checked > 0; }, 5000));

        // Then the first goes down and the second answers slowly.
        QJsonObject slow;
        // For the prompt case slow stays an empty object, which changes nothing on the second
        // portal. "times" 1 delays just the one request.
        if (c.delayMs > 0)
            slow = {{QStringLiteral("fault"), QJsonObject{{QStringLiteral("delay_ms"), c.delayMs}, {QStringLiteral("times"), 1}}}};
        // The patch is merged by position. It has no third entry, so the third portal goes on
        // refusing as set above.
        Sim.Patch({{QStringLiteral("portals"), QJsonArray{QJsonObject{{QStringLiteral("refuse"), true}}, slow}}});

        TMyInfoResult info;
        ASSERT_EQ(portals.GetMyInfo(Me(), info), 1) << c.delayMs;
        EXPECT_EQ(portals.CurrentItem(), second) << c.delayMs;
        if (c.resorted) {
            // The answering portal leads; the two that failed follow in the
            // order of how long their failures took, which this test does not
            // control (both are refused connections).
            EXPECT_EQ(portals.Items(0), second) << c.delayMs;
            const QList<TPortal *> rest{portals.Items(1), portals.Items(2)};
            EXPECT_TRUE(rest.contains(first) && rest.contains(third)) << c.delayMs;
        } else {
            // A prompt answer from the second portal leaves even the failed first one in its
            // place.
            const QList<TPortal *> expected{first, second, third};
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(portals.Items(i), expected[i]) << c.delayMs << " at " << i;
        }
    }
}

// An error made of digits, as text or as a number, is a refusal: each portal ends with -510, and
// the detect page then turns the total into -600. An error with letters, such as "abc", passes as
// a successful answer.
TEST_F(TelnetSimTest, RefusalFailsUnlessItsErrorHoldsLetters)
{
    struct Case { QJsonValue error; int result; int lastError; };
    const Case cases[] = {
        {QStringLiteral("7"), -600, -510},  // refused everywhere; the detect page says "enabled"
        {7, -600, -510},
        {QStringLiteral("abc"), 1, 0},
    };
    for (const Case &c : cases) {
        Sim.Patch({{QStringLiteral("commands"), QJsonObject{{QStringLiteral("GET_MYINFO"),
                                                             QJsonObject{{QStringLiteral("error"), c.error}}}}}});
        TPortals portals;
        TMyInfoResult info;
        // A marker that shows whether the call wrote to the record: success replaces it with an
        // empty record, failure must leave it standing.
        info.UserName = QStringLiteral("untouched");
        EXPECT_EQ(portals.GetMyInfo(Me(), info), c.result);
        EXPECT_EQ(portals.Items(0)->LastError(), c.lastError);
        if (c.result == 1)
            EXPECT_EQ(info, TMyInfoResult()) << "an answer without members reads as empty";
        else
            EXPECT_EQ(info.UserName, QStringLiteral("untouched")) << "a failure leaves the record alone";
        // The count of the whole list comes to 3 when all three portals were refused, and to 0
        // after a success.
        EXPECT_EQ(portals.ErrorCount(), c.result == 1 ? 0 : 3);
    }
}

// The count grows only while the same error repeats. Two time-outs give 1 and 2, a 503 starts
// again at 1, a success sets 0, and the last 503 counts 1 although the same code occurred earlier.
TEST_F(TelnetSimTest, ErrorCountFollowsConsecutiveErrors)
{
    TPortals portals;
    TPortal *portal = portals.Items(0);
    auto fault = [](const QJsonObject &Fault) {
        QJsonObject once = Fault;
        // One use per fault, so the step with the empty patch meets a healthy portal. It also
        // shows that DoTelnet makes one attempt: a retry would succeed and clear the error.
        once.insert(QStringLiteral("times"), 1);
        return QJsonObject{{QStringLiteral("portals"), QJsonArray{QJsonObject{{QStringLiteral("fault"), once}}}}};
    };
    struct Step { QJsonObject patch; int lastError; int errorCount; };
    // The 1500 ms delays exceed the fixture's 800 ms read limit, hence 459.
    const Step steps[] = {
        {fault({{QStringLiteral("delay_ms"), 1500}}), 459, 1},  // read time-out
        {fault({{QStringLiteral("delay_ms"), 1500}}), 459, 2},
        {fault({{QStringLiteral("status"), 503}}), 503, 1},
        {fault({{QStringLiteral("error"), QStringLiteral("5")}}), -510, 1},
        {{}, 0, 0},
        {fault({{QStringLiteral("status"), 503}}), 503, 1},
    };
    const QStringList lines = TPortals::CommandLines(QStringLiteral("GET_MYINFO"), QStringLiteral("{\"UserId\":\"1001\"}"));
    for (const Step &step : steps) {
        if (!step.patch.isEmpty())
            Sim.Patch(step.patch);
        QString answer;
        // Called on the portal itself, past the failover of the list, so each step touches the
        // counters of this one portal.
        portal->DoTelnet(lines, answer);
        EXPECT_EQ(portal->LastError(), step.lastError);
        EXPECT_EQ(portal->ErrorCount(), step.errorCount);
    }
}

// Three requests from two clients: the first goes out without a cookie and is given one, the
// second returns it, and the third comes from a new client that never received it.
TEST_F(TelnetSimTest, SessionCookieIsLearnedSentAloneAndFoundAfterARestart)
{
    {
        TPortals portals;
        TMyInfoResult info;
        ASSERT_EQ(portals.GetMyInfo(Me(), info), 1);
        ASSERT_EQ(portals.GetMyInfo(Me(), info), 1);
    }
    // The first client is destroyed by now, so the session has to come from somewhere that
    // outlives the object.
    TPortals restarted;
    TMyInfoResult info;
    ASSERT_EQ(restarted.GetMyInfo(Me(), info), 1);

    const QJsonArray got = Commands(QString(), 3);
    ASSERT_EQ(got.size(), 3);
    const QString session = got[0].toObject().value(QStringLiteral("session")).toString();
    ASSERT_FALSE(session.isEmpty());
    EXPECT_TRUE(got[0].toObject().value(QStringLiteral("set_cookie")).toBool());
    EXPECT_FALSE(got[0].toObject().value(QStringLiteral("headers")).toObject().contains(QStringLiteral("Cookie")));
    for (int i = 1; i < 3; ++i) {
        const QJsonObject entry = got[i].toObject();
        // Equality rather than a search: the header must hold the name and value alone, without
        // attributes from the Set-Cookie line.
        EXPECT_EQ(entry.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Cookie")).toString(),
                  QStringLiteral("PHPSESSID=") + session) << i;
        EXPECT_FALSE(entry.value(QStringLiteral("set_cookie")).toBool()) << i;
    }
}

// With all portals down the detect page decides: Status "1" gives -500, "2" gives -600, and no
// page gives -400. Without a connection the result is -100 and the page is not asked for.
TEST_F(TelnetSimTest, TotalFailureIsClassified)
{
    struct Case { const char *what; bool connected; QJsonObject detect; int expected; int detectRequests; };
    const Case cases[] = {
        {"no connection", false, {}, -100, 0},
        {"service disabled", true, {{QStringLiteral("Status"), QStringLiteral("1")}}, -500, 1},
        {"service enabled", true, {{QStringLiteral("Status"), QStringLiteral("2")}}, -600, 1},
        {"detect page unreachable", true, {{QStringLiteral("unreachable"), true}}, -400, 0},
    };
    for (const Case &c : cases) {
        // Also empties the request log. The last case expects no detect request, although the two
        // before it made one each.
        Sim.Reset();
        Refuse({true, true, true});
        if (!c.detect.isEmpty())
            Sim.Patch({{QStringLiteral("detect"), c.detect}});
        Platform::SetInternetConnectedOverride(c.connected);
        TPortals portals;
        TMyInfoResult info;
        EXPECT_EQ(portals.GetMyInfo(Me(), info), c.expected) << c.what;
        EXPECT_EQ(Sim.WaitForRequests(c.detectRequests, QStringLiteral("detect"), QString(), c.detectRequests ? 3000 : 200).size(),
                  c.detectRequests) << c.what;
        EXPECT_EQ(portals.CurrentItem(), nullptr) << c.what;
    }
}

// With no attempts allowed the client skips the portals, which are healthy here, and goes straight
// to the detect page, whose default answer yields -600.
TEST_F(TelnetSimTest, RepeatCountZeroTriesNoPortal)
{
    Sim.Patch({{QStringLiteral("repeat_count"), 0}});
    // The repeat count reaches the client through the installed lanemap. Installing is part of the
    // polled condition, so it is done again until the client reads the new value.
    ASSERT_TRUE(WaitUntil([&] { return Sim.InstallLanemap(ProgramDir()) && LanemapRepeatCount() == 0; }, 5000));
    TPortals portals;
    TAppConfigResult config;
    EXPECT_EQ(portals.GetAppConfig({{QStringLiteral("zantKova"), QStringLiteral("3.0.3.0")}}, config), -600);
    EXPECT_EQ(Sim.WaitForRequests(1, QStringLiteral("detect")).size(), 1);
    EXPECT_EQ(Commands(QString(), 0).size(), 0);
}

// One answering portal is enough for a result of 1; -600 needs all three to fail. With {true,
// false, true} one check is logged and two portals count as failed.
TEST_F(TelnetSimTest, CheckingAllPortalsReportsOnTheMainThread)
{
    struct Case { std::initializer_list<bool> refused; int expected; int checks; };
    const Case cases[] = {{{true, true, true}, -600, 0}, {{true, false, true}, 1, 1}, {{false, false, false}, 1, 3}};
    for (const Case &c : cases) {
        Sim.Reset();
        Refuse(c.refused);
        TPortals portals;
        QList<int> results;
        bool mainThread = true;
        portals.OnCompletedCheck.Set([&](TPortalList *Sender, int Result) {
            // The flag is only ever narrowed, so a single report from the wrong thread or sender
            // fails the test even if later ones are right.
            mainThread = mainThread && OnMainThread() && Sender == &portals;
            results.append(Result);
        });
        portals.SyncCheckAll();
        ASSERT_TRUE(WaitUntil([&] { return !results.isEmpty(); }, 5000));
        SpinFor(100);  // a pass may report more than once; every report agrees
        for (int result : std::as_const(results))
            EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(mainThread);
        EXPECT_EQ(portals.ErrorCount(), 3 - c.checks);
        const QJsonArray checks = Sim.WaitForRequests(c.checks, QStringLiteral("check"), QString(), c.checks ? 3000 : 200);
        EXPECT_EQ(checks.size(), c.checks);
        for (const QJsonValue &check : checks) {
            EXPECT_EQ(check.toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
            EXPECT_FALSE(check.toObject().value(QStringLiteral("headers")).toObject().contains(QStringLiteral("Cookie")));
        }
    }
}

// Compares the parameters as text, so member order counts too. Numbers and flags travel as strings
// (1001 as "1001", true as "1"), and the key "IsOnlne" is spelled that way on the wire.
TEST_F(TelnetSimTest, EachCommandPostsItsExactParams)
{
    TPortals portals;
    TAppConfigResult config;
    TMyInfoResult info;
    TZantSongFile song;
    TDownSongAddr address;
    TLoginResult login;
    TNotifyMyStatusResult status;
    // run holds the call back until the loop reaches its row. The result records are captured by
    // reference, so the checks after the loop can read them.
    struct Case { QString command; std::function<int()> run; QString params; };
    const QList<Case> cases{
        {QStringLiteral("GET_APPCONFIG"),
         [&] { return portals.GetAppConfig({{QStringLiteral("zantKova"), QStringLiteral("3.0.3.0")}}, config); },
         QStringLiteral(R"({"ExeInfo":{"FileName":"zantKova","FileVersion":"3.0.3.0"}})")},
        {QStringLiteral("GET_MYINFO"), [&] { return portals.GetMyInfo({1001}, info); },
         QStringLiteral(R"({"UserId":"1001"})")},
        {QStringLiteral("GET_SONGINFO_A"), [&] { return portals.GetSongFileInfo({QStringLiteral("F00001")}, song); },
         QStringLiteral(R"({"FileNumber":"F00001"})")},
        {QStringLiteral("GET_DOWNSONGADDR"), [&] { return portals.GetDownSongAddr({QStringLiteral("F00001"), 1001}, address); },
         QStringLiteral(R"({"FileNumber":"F00001","UserId":"1001"})")},
        {QStringLiteral("DO_LOGIN"),
         [&] { return portals.DoLogin({QStringLiteral("demo"), QStringLiteral("demo123"), QStringLiteral("zantKova"),
                                       QStringLiteral("3.0.3.0"), 0, 7}, login); },
         QStringLiteral(R"({"UserName":"demo","Password":"demo123","ExeName":"zantKova","VerInfo":"3.0.3.0","ReferId":"0","UnionId":"7"})")},
        {QStringLiteral("NOTIFY_MYSTATUS"),
         [&] { return portals.NotifyMyStatus({1001, true, 60, 0, 5, 1024, QStringLiteral("1.0MB"), 3}, status); },
         QStringLiteral(R"({"UserId":"1001","IsOnlne":"1","OnlSecond":"60","VipSecond":"0","IdleSecond":"5","ActualSpeed":"1024","Traffic":"1.0MB","Request":"3"})")},
        {QStringLiteral("NOTIFY_MYACTION"), [&] { return portals.NotifyMyAction({1001, 61, QStringLiteral("0")}); },
         QStringLiteral(R"({"UserId":"1001","Action":"61","ObjectId":"0"})")},
        {QStringLiteral("NOTIFY_MYERROR"),
         [&] { return portals.NotifyMyError({1001, QStringLiteral("F00001"), 2, QStringLiteral("E3"), QStringLiteral("下载失败 \"3\" 次")}); },
         QStringLiteral(R"({"UserId":"1001","FileNumber":"F00001","ServerNumber":"2","ErrCode":"E3","ErrDescription":"下载失败 \"3\" 次"})")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.run(), 1) << c.command.toStdString();
        // Filtering by command lets all rows share one client and one request log.
        const QJsonArray got = Commands(c.command);
        ASSERT_EQ(got.size(), 1) << c.command.toStdString();
        const QJsonObject entry = got[0].toObject();
        EXPECT_EQ(entry.value(QStringLiteral("params_raw")).toString(), c.params) << c.command.toStdString();
        // params_raw is the decoded text, body_raw the form as sent, where the opening brace is
        // %7B. The fields must come in the order VER, CMD, PARAMS.
        EXPECT_TRUE(entry.value(QStringLiteral("body_raw")).toString().startsWith(
            QStringLiteral("VER=6.0&CMD=") + c.command + QStringLiteral("&PARAMS=%7B")))
            << entry.value(QStringLiteral("body_raw")).toString().toStdString();
    }
    EXPECT_EQ(config.AppFor, QStringLiteral("SimKey62"));
    EXPECT_EQ(info.UserId, 1001);
    EXPECT_GT(login.Code, 0);
    EXPECT_EQ(login.UserInfo.UserName, QStringLiteral("demo"));
    EXPECT_EQ(status.TotalDownSpeed, 1048576);
}

// The key for the download account arrives as AppFor in the application configuration and must be
// set before the address is requested. Without it the call still returns 1, but the account is
// unreadable.
TEST_F(TelnetSimTest, DownloadAccountIsDecryptedWithTheDesKey)
{
    TPortals portals;
    TAppConfigResult config;
    ASSERT_EQ(portals.GetAppConfig({{QStringLiteral("zantKova"), QStringLiteral("3.0.3.0")}}, config), 1);
    const QString fileNumber = Sim.Scenario().value(QStringLiteral("catalogue")).toObject().keys().value(0);
    ASSERT_FALSE(fileNumber.isEmpty());

    TDownSongAddr withoutKey;
    ASSERT_EQ(portals.GetDownSongAddr({fileNumber, 1001}, withoutKey), 1);
    EXPECT_NE(withoutKey.DownAccount.ServerIP, QStringLiteral("127.0.0.1")) << "no key yet: unusable";

    portals.SetDesKey(config.AppFor);
    TDownSongAddr address;
    ASSERT_EQ(portals.GetDownSongAddr({fileNumber, 1001}, address), 1);
    EXPECT_GT(address.Rights.Code, 0);
    EXPECT_EQ(address.DownAccount.ServerIP, QStringLiteral("127.0.0.1"));
    // Server numbers start at 1 and the simulator's list at 0: number 1 is entry 0. The assertion
    // below stops a 0 from becoming index -1.
    const int server = address.DownAccount.ServerNumber - 1;
    ASSERT_GE(server, 0);
    EXPECT_EQ(address.DownAccount.Port, Sim.FtpPort(server));
    const QJsonObject ftp = Sim.Scenario().value(QStringLiteral("ftp")).toArray().at(server).toObject();
    EXPECT_EQ(address.DownAccount.UserName, ftp.value(QStringLiteral("user")).toString());
    EXPECT_EQ(address.DownAccount.Passwd, ftp.value(QStringLiteral("password")).toString());
    EXPECT_EQ(address.DownAccount.ServerName, ftp.value(QStringLiteral("name")).toString());
    EXPECT_FALSE(address.FileUrl.isEmpty());
}

TEST_F(TelnetSimTest, ThreadedCommandThatNoPortalAnswers)
{
    Refuse({true, true, true});
    // Holds up each total failure by 300 ms, which makes a command run inside the handler
    // measurable. It stays under the 800 ms read limit, so the page still answers and the result
    // is -600, not -400.
    Sim.Patch({{QStringLiteral("detect"), QJsonObject{{QStringLiteral("fault"), QJsonObject{{QStringLiteral("delay_ms"), 300}}}}}});
    TPortals portals;
    QList<int> results;
    QList<TMyInfoResult> records;
    bool mainThread = true;
    // Stays -1 if the handler never starts the second command, which the check for at least 0 then
    // catches.
    qint64 startWithinHandlerMs = -1;
    portals.OnFinishedGetMyInfo.Set([&](int Result, const TMyInfoResult &Record) {
        mainThread = mainThread && OnMainThread();
        results.append(Result);
        records.append(Record);
        // Only the first result starts another command; otherwise each event would trigger the
        // next without end.
        if (results.size() == 1) {
            // A second command from inside the handler runs on a thread of its own.
            QElapsedTimer timer;
            timer.start();
            portals.GetMyInfoInThread(Me());
            startWithinHandlerMs = timer.elapsed();
        }
    });
    portals.GetMyInfoInThread(Me());
    EXPECT_TRUE(results.isEmpty()) << "the event comes later, from the event loop";
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; }, 10000));
    EXPECT_EQ(results, (QList<int>{-600, -600}));
    EXPECT_EQ(records.value(0), TMyInfoResult());
    EXPECT_TRUE(mainThread);
    EXPECT_GE(startWithinHandlerMs, 0);
    EXPECT_LT(startWithinHandlerMs, 250) << "the second command did not run inside the handler";
}

// Three commands report by event, and the test assumes no order among them. The fourth,
// NotifyMyAction, has no event here and is checked in the request log.
TEST_F(TelnetSimTest, ThreadedCommandsReportOnTheMainThread)
{
    TPortals portals;
    int events = 0;
    bool mainThread = true;
    TLoginResult login;
    TAppConfigResult config;
    TNotifyMyStatusResult status;
    TNotifyMyStatusInfo answered;
    portals.OnFinishedDoLogin.Set([&](int Result, const TLoginResult &Record, int) {
        mainThread = mainThread && OnMainThread() && Result == 1;
        login = Record;
        ++events;
    });
    portals.OnFinishedGetAppConfig.Set([&](int Result, const TAppConfigResult &Record) {
        mainThread = mainThread && OnMainThread() && Result == 1;
        config = Record;
        ++events;
    });
    portals.OnFinishedNotifyStatus.Set([&](int Result, const TNotifyMyStatusResult &Record, const TNotifyMyStatusInfo &Report) {
        mainThread = mainThread && OnMainThread() && Result == 1;
        status = Record;
        answered = Report;
        ++events;
        // Thrown after the counter has been raised, so the wait below still reaches 3. The
        // exception must not escape into the event loop.
        throw std::runtime_error("a failing handler is swallowed");
    });
    portals.DoLoginInThread({QStringLiteral("vip"), QStringLiteral("vip123"), QStringLiteral("zantKova"), QStringLiteral("3.0.3.0"), 0, 0});
    portals.GetAppConfigInThread({{QStringLiteral("zantKova"), QStringLiteral("3.0.3.0")}});
    portals.NotifyMyStatusInThread({1002, true, 20, 20, 0, 0, QString(), 0});
    portals.NotifyMyActionInThread({1002, 31, QStringLiteral("F00001")});
    ASSERT_TRUE(WaitUntil([&] { return events == 3; }, 10000));
    // Waits for the request itself, since the three events say nothing about how far this command
    // has come.
    EXPECT_EQ(Commands(QStringLiteral("NOTIFY_MYACTION")).size(), 1);
    EXPECT_TRUE(mainThread);
    EXPECT_EQ(login.UserInfo.UserId, 1002);
    EXPECT_EQ(config.AppFor, QStringLiteral("SimKey62"));
    EXPECT_EQ(status.VipId, 2);
    // The answer comes with the report it answers.
    EXPECT_EQ(answered.UserId, 1002);
    EXPECT_TRUE(answered.IsOnlne);
}

// The client is destroyed while its request is still held up for 300 ms. fired is declared outside
// the block so that a late event would still have somewhere to write.
TEST_F(TelnetSimTest, ClientGoingAwayWaitsForItsThreadsAndSilencesTheirEvents)
{
    Sim.Patch({{QStringLiteral("portals"), QJsonArray{QJsonObject{{QStringLiteral("fault"),
        QJsonObject{{QStringLiteral("delay_ms"), 300}}}}}}});
    bool fired = false;
    {
        TPortals portals;
        portals.OnFinishedGetMyInfo.Set([&](int, const TMyInfoResult &) { fired = true; });
        portals.GetMyInfoInThread(Me());
        // Gives the thread time to get its request under way. Sleeping does not run the event
        // loop, so no event can be delivered before the destructor.
        QThread::msleep(50);
    }
    // Runs the event loop well past the 300 ms delay, so an event left in the queue would show up
    // now.
    SpinFor(500);
    EXPECT_FALSE(fired);
}

// Uses the real limits (3500 ms to connect, 12000 ms per read): about 12 s.
TEST_F(TelnetSimTest, Slow_SilentServiceReturnsWithinTheBound)
{
    // Drops the fixture's short limits in favour of the real ones.
    SetPortalTuning({});
    // One attempt per portal: with two, the silent portal alone would take 24 s.
    Sim.Patch({{QStringLiteral("repeat_count"), 1}});
    ASSERT_TRUE(WaitUntil([&] { return Sim.InstallLanemap(ProgramDir()) && LanemapRepeatCount() == 1; }, 5000));
    // The delay of 60 s lies far beyond the 12 s read limit, so the first portal accepts the
    // connection and then seems silent.
    Sim.Patch({{QStringLiteral("portals"), QJsonArray{
        QJsonObject{{QStringLiteral("fault"), QJsonObject{{QStringLiteral("delay_ms"), 60000}}}},
        QJsonObject{{QStringLiteral("refuse"), true}}, QJsonObject{{QStringLiteral("refuse"), true}}}}});
    TPortals portals;
    TMyInfoResult info;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(portals.GetMyInfo(Me(), info), -600);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(portals.Items(0)->LastError(), 459);
    // The 50 ms allow for a timer that fires slightly early.
    EXPECT_GE(elapsed, 12000 - 50);
    // N portals x R attempts x (connect + read), plus one detect page.
    EXPECT_LT(elapsed, 3 * 1 * (3500 + 12000) + (3500 + 12000));
    // The bound above works out at 62 s. Here the single read time-out of 12 s leaves 2 s for two
    // refused connections and the detect page.
    EXPECT_LT(elapsed, 14000) << "only the silent portal should have taken long";
}
