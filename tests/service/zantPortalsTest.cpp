// One portal against a scriptable server on loopback: the form it posts, the
// error codes and counts it keeps, the session cookie, the durations and the
// background check.
#include "CookieStore.h"
#include "NetState.h"
#include "TestSupport.h"
#include "zantPortals.h"
#include "zantPortalsTestServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <thread>

namespace {

// Base of the tests on one portal. Server is new for each test; it answers with the pushed replies
// in order and with its default once they are used up.
class PortalTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        SetPortalTuning({400, 400, 5000});
        WriteLanemap(QStringLiteral("http://127.0.0.1:1/portal.php"), 1);
    }

    void TearDown() override
    {
        SetPortalTuning({});
        SandboxTest::TearDown();
    }

    // Rewrites the settings file. RepeatCount is the number of tries RepeatTelnet makes when it is
    // given no count.
    void WriteLanemap(const QString &Urls, int RepeatCount)
    {
        WriteFile(QStringLiteral("program/lanemap.ini"),
                  "[Lanemap]\nProtocolUrls=" + Urls.toUtf8() + "\nDetectUrl=http://127.0.0.1:1/detect.php\n"
                  "CookieDomain=http://127.0.0.1/\nRepeatCount=" + QByteArray::number(RepeatCount) + "\n");
    }

    static QStringList Lines() { return {QStringLiteral("VER=6.0"), QStringLiteral("CMD=GET_MYINFO"), QStringLiteral("PARAMS={\"UserId\":\"12\"}")}; }

    TTinyHttpServer Server;
};

} // namespace

TEST(PortalFormTest, EncodesEachLineAsNameAndValue)
{
    struct Case { QStringList lines; QByteArray form; };
    // Encoding works on UTF-8 bytes, so 名 becomes %E5%90%8D. A space becomes "+", and letters,
    // digits and "*-._" stay as they are, while "~" is escaped.
    const Case cases[] = {
        {{QStringLiteral("VER=6.0"), QStringLiteral("CMD=GET_MYINFO"), QStringLiteral("PARAMS={\"UserId\":\"12\"}")},
         "VER=6.0&CMD=GET_MYINFO&PARAMS=%7B%22UserId%22%3A%2212%22%7D"},
        {{QStringLiteral("a b=c d")}, "a+b=c+d"},
        {{QStringLiteral("k=v=w&x")}, "k=v%3Dw%26x"},          // split at the first "=" only
        {{QStringLiteral("no equals here")}, "no+equals+here"}, // a line without "=" whole
        {{QStringLiteral("keep=*-._"), QStringLiteral("enc=~!+/")}, "keep=*-._&enc=%7E%21%2B%2F"},
        {{QStringLiteral("名=星光KTV")}, "%E5%90%8D=%E6%98%9F%E5%85%89KTV"},
        {{QStringLiteral("=empty name"), QStringLiteral("empty value=")}, "=empty+name&empty+value="},
        {{}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EncodeFormLines(c.lines), c.form) << c.lines.join(u'|').toStdString();
}

TEST(PortalTickTest, DifferencesAreSignedAcrossTheWrap)
{
    // The tick counter wraps at 32 bits: from 0xFFFFFFF0 it takes 16 ticks to reach 0 and 5 more
    // to reach 5, which makes 21. A plain comparison of the two values would get the order wrong.
    EXPECT_EQ(TickDiff(5, 0xFFFFFFF0u), 21);
    // A later start gives a negative result instead of a huge unsigned one.
    EXPECT_EQ(TickDiff(0, 10), -10);
    EXPECT_EQ(TickDiff(1000, 1000), 0);
    EXPECT_NE(TickCount(), 0u);
}

TEST_F(PortalTest, PostsTheFormAndKeepsTheAnswer)
{
    Server.Push(TTinyHttpServer::Answer(200, "{\"UserId\":\"12\",\"UserName\":\"张三\"}"));
    TPortal portal(Server.Url());
    QString answer;
    ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
    EXPECT_EQ(answer, QStringLiteral("{\"UserId\":\"12\",\"UserName\":\"张三\"}"));

    const auto requests = Server.Requests();
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Path, "/portal.php");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // A new portal in a fresh sandbox has no session id yet, so it sends no cookie header at all,
    // not an empty one.
    EXPECT_EQ(requests[0].HeaderCount("Cookie"), 0);
    // With an Expect header the client could hold the body back until the server sends an interim
    // answer.
    EXPECT_EQ(requests[0].HeaderCount("Expect"), 0);
    EXPECT_EQ(requests[0].Body, EncodeFormLines(Lines()));

    EXPECT_EQ(portal.ResponseCode(), 200);
    EXPECT_EQ(portal.LastError(), 0);
    EXPECT_EQ(portal.ErrorCount(), 0);
    // The work count is in bytes of the body, not in characters: this answer has 31 characters but
    // 35 bytes, because each of the two Chinese characters takes three.
    EXPECT_EQ(portal.WorkCount(), answer.toUtf8().size());
    EXPECT_GE(portal.TotalTime(), 0);
    EXPECT_GE(portal.ConnectTime(), 0);
    // The connect time is a part of the total, so it can't exceed it.
    EXPECT_LE(portal.ConnectTime(), portal.TotalTime());
    EXPECT_GE(portal.ReadTime(), 0);
}

TEST_F(PortalTest, DurationsFollowTheAnswer)
{
    Server.Push(TTinyHttpServer::Answer(200, "{}", {}, 250));
    TPortal portal(Server.Url());
    QString answer;
    ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
    EXPECT_GE(portal.TotalTime(), 240);
    // The server waits 250 ms after the connection is made, so that wait must show in the total
    // and not in the connect time.
    EXPECT_LT(portal.ConnectTime(), 200);
    EXPECT_LT(portal.TotalTime(), 2000);
}

TEST_F(PortalTest, LastErrorTellsWhatWentWrong)
{
    TBlackHole blackHole;
    struct Case { const char *what; TTinyHttpServer::TReply reply; QString url; int error; int status; bool answered; };
    // Errors come from several sources: the system's code for a refused connection, 458 and 459
    // for time-outs while connecting and reading, 450 for a connection closed early, the HTTP
    // status for anything but 200, and -510 for a refusal in the body. A refusal is a top-level
    // Error holding a whole number, also as text; "none", 1.5 or a nested Error is an ordinary
    // answer.
    const Case cases[] = {
        {"refused", {}, RefusingUrl(), ECONNREFUSED, -1, false},
        {"connect time-out", {}, blackHole.Url(), 458, -1, false},
        {"read time-out", TTinyHttpServer::HangUp(), Server.Url(), 459, -1, false},
        {"read time-out after the status",
         TTinyHttpServer::Stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":"), Server.Url(), 459, 200, false},
        {"closed without answer", TTinyHttpServer::CloseAtOnce(), Server.Url(), 450, -1, false},
        {"not found", TTinyHttpServer::Answer(404, "no"), Server.Url(), 404, 404, false},
        {"server error", TTinyHttpServer::Answer(500, "{}"), Server.Url(), 500, 500, false},
        {"redirect not followed", TTinyHttpServer::Answer(302, "", {"Location: /elsewhere"}), Server.Url(), 302, 302, false},
        {"no content is no answer", TTinyHttpServer::Answer(204, ""), Server.Url(), 204, 204, false},
        {"refusal, number", TTinyHttpServer::Answer(200, "{\"Error\":7}"), Server.Url(), -510, 200, false},
        {"refusal, text", TTinyHttpServer::Answer(200, "{\"Error\":\"-3\",\"Reason\":\"x\"}"), Server.Url(), -510, 200, false},
        {"Error with letters", TTinyHttpServer::Answer(200, "{\"Error\":\"none\"}"), Server.Url(), 0, 200, true},
        {"Error with a fraction", TTinyHttpServer::Answer(200, "{\"Error\":1.5}"), Server.Url(), 0, 200, true},
        {"Error nested", TTinyHttpServer::Answer(200, "{\"A\":{\"Error\":1}}"), Server.Url(), 0, 200, true},
        {"not JSON", TTinyHttpServer::Answer(200, "<html>hi</html>"), Server.Url(), 0, 200, true},
    };
    for (const Case &c : cases) {
        // The other rows never reach this server, so a reply pushed for them would stay queued and
        // be given to the next row.
        if (c.url == Server.Url())
            Server.Push(c.reply);
        // A new portal per row starts without an error or status from the row before.
        TPortal portal(c.url);
        QString answer;
        EXPECT_EQ(portal.DoTelnet(Lines(), answer), c.answered) << c.what;
        EXPECT_EQ(portal.LastError(), c.error) << c.what;
        // The status is -1 until a status line has arrived. A body that stalls after "200 OK"
        // therefore gives error 459 together with status 200.
        EXPECT_EQ(portal.ResponseCode(), c.status) << c.what;
        EXPECT_GE(portal.TotalTime(), 0) << c.what;
        if (c.error == -510) {
            EXPECT_FALSE(answer.isEmpty()) << "a refusal's body is handed back: " << c.what;
        }
    }
}

TEST_F(PortalTest, ErrorCountCountsTheSameErrorInARow)
{
    TBlackHole blackHole;
    using R = TTinyHttpServer;
    struct Step { R::TReply reply; int error; int count; };
    // The same error again adds one, a different error starts again at 1, and a success sets the
    // count to 0: two time-outs give 1 and 2, then the first 500 gives 1.
    const Step steps[] = {
        {R::HangUp(), 459, 1},
        {R::HangUp(), 459, 2},
        {R::Answer(500, ""), 500, 1},
        {R::Answer(500, ""), 500, 2},
        {R::Answer(500, ""), 500, 3},
        {R::Answer(200, "{\"Error\":1}"), -510, 1},
        {R::Answer(200, "{}"), 0, 0},
        {R::HangUp(), 459, 1},
    };
    // One portal for all the steps, because the count depends on the error it kept from the step
    // before.
    TPortal portal(Server.Url());
    for (const Step &step : steps) {
        Server.Push(step.reply);
        QString answer;
        portal.DoTelnet(Lines(), answer);
        EXPECT_EQ(portal.LastError(), step.error);
        EXPECT_EQ(portal.ErrorCount(), step.count);
    }

    // A connect time-out (the check address is a black hole) then a read
    // time-out: 1 then 1; connect time-outs in a row: 1 then 2.
    TPortal mixed(Server.Url(), blackHole.Url());
    mixed.DoCheck();
    EXPECT_EQ(mixed.LastError(), 458);
    EXPECT_EQ(mixed.ErrorCount(), 1);
    Server.Push(R::HangUp());
    QString answer;
    mixed.DoTelnet(Lines(), answer);
    EXPECT_EQ(mixed.LastError(), 459);
    EXPECT_EQ(mixed.ErrorCount(), 1);
    // The first check differs from the 459 before it and gives 1, the second repeats 458 and gives
    // 2.
    mixed.DoCheck();
    mixed.DoCheck();
    EXPECT_EQ(mixed.LastError(), 458);
    EXPECT_EQ(mixed.ErrorCount(), 2);
}

TEST_F(PortalTest, SessionIdIsLearnedOnceSentAloneAndKeptForTheNextRun)
{
    // Two cookies in one answer: the first is taken as the session id and the other is not sent
    // back.
    Server.Push(TTinyHttpServer::Answer(200, "{}", {"Set-Cookie: PHPSESSID=abc123; path=/; HttpOnly",
                                                    "Set-Cookie: other=zzz"}));
    // Offers a new id once one is known. The third request, answered by the server's default,
    // shows that the first id is kept.
    Server.Push(TTinyHttpServer::Answer(200, "{}", {"Set-Cookie: PHPSESSID=changed; path=/"}));
    {
        TPortal portal(Server.Url());
        QString answer;
        ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
        ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
        ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
    }
    {
        // This portal shares no memory with the first one. Its very first request already carries
        // the id, so the id must have come from the cookie store.
        TPortal restarted(Server.Url());  // as after a restart of the program
        QString answer;
        ASSERT_TRUE(restarted.DoTelnet(Lines(), answer));
    }
    const auto requests = Server.Requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[0].HeaderCount("Cookie"), 0);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].HeaderCount("Cookie"), 1) << i;
        EXPECT_EQ(requests[i].Header("Cookie"), "PHPSESSID=abc123") << i;
    }

    QString stored;
    // The store is asked with the CookieDomain of the settings file, not with the portal's own
    // address.
    ASSERT_TRUE(Platform::InternetGetCookie(QStringLiteral("http://127.0.0.1/"), QStringLiteral("PHPSESSID"), stored));
    EXPECT_EQ(stored, QStringLiteral("PHPSESSID=abc123"));
}

TEST_F(PortalTest, TheFirstCookieSetIsTakenWhateverItsName)
{
    // The id is learned even from an answer that counts as an error, and it goes back under the
    // name PHPSESSID although the server called it SID.
    Server.Push(TTinyHttpServer::Answer(500, "", {"Set-Cookie: SID=fromError; path=/"}));
    TPortal portal(Server.Url());
    QString answer;
    EXPECT_FALSE(portal.DoTelnet(Lines(), answer));
    EXPECT_TRUE(portal.DoTelnet(Lines(), answer));
    EXPECT_EQ(Server.Requests().value(1).Header("Cookie"), "PHPSESSID=fromError");
}

TEST_F(PortalTest, RepeatTriesUpToTheCountAndStopsAtTheFirstAnswer)
{
    struct Case { int count; int failures; int requests; bool answered; };
    // A count of 0 or below sends nothing and fails. Otherwise the tries end at the count or at
    // the first answer: with 3 tries and 5 failures there are 3 requests, with 1 failure there are
    // 2.
    const Case cases[] = {{0, 0, 0, false}, {-1, 0, 0, false}, {3, 5, 3, false}, {3, 1, 2, true}, {1, 0, 1, true}};
    for (const Case &c : cases) {
        // A new server per case, because the case with 5 failures uses just 3 of them and would
        // leave 2 for the next.
        TTinyHttpServer server;
        for (int i = 0; i < c.failures; ++i)
            server.Push(TTinyHttpServer::Answer(503, ""));
        TPortal portal(server.Url());
        QString answer;
        EXPECT_EQ(portal.RepeatTelnet(Lines(), answer, c.count), c.answered) << c.count;
        EXPECT_EQ(server.RequestCount(), c.requests) << c.count;
    }

    // Without a count, Lanemap's.
    WriteLanemap(Server.Url(), 2);
    Server.SetDefault(TTinyHttpServer::Answer(503, ""));
    TPortal portal(Server.Url());
    QString answer;
    EXPECT_FALSE(portal.RepeatTelnet(Lines(), answer));
    EXPECT_EQ(Server.RequestCount(), 2);
}

TEST_F(PortalTest, CheckGetsTheCheckAddressWithoutCookie)
{
    Server.SetDefault(TTinyHttpServer::Answer(200, "{}", {"Set-Cookie: PHPSESSID=fromPost"}));
    TPortal portal(Server.Url(), Server.Url(QStringLiteral("/check.html")));
    QString answer;
    // Gives the portal a session id first; without one, the missing cookie in the check would
    // prove nothing.
    ASSERT_TRUE(portal.DoTelnet(Lines(), answer));
    // The same 204 is an error for DoTelnet, which needs an answer, but a success for DoCheck.
    Server.SetDefault(TTinyHttpServer::Answer(204, ""));
    portal.DoCheck();
    EXPECT_EQ(portal.LastError(), 0) << "a check needs no body";
    EXPECT_EQ(portal.ResponseCode(), 204);

    Server.SetDefault(TTinyHttpServer::Answer(404, ""));
    portal.DoCheck();
    EXPECT_EQ(portal.LastError(), 404);

    const auto requests = Server.Requests();
    // One request and two checks, in that order, so index 1 is the first check.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].Method, "GET");
    EXPECT_EQ(requests[1].Path, "/check.html");
    EXPECT_EQ(requests[1].HeaderCount("Cookie"), 0);
    EXPECT_EQ(TPortal(Server.Url()).CheckUrl(), Server.Url()) << "no check address: the portal's own";
}

TEST_F(PortalTest, BackgroundCheckRunsNegativeUntilItEndsOnTheMainThread)
{
    Server.Push(TTinyHttpServer::Answer(200, "ok", {}, 200));
    TPortal portal(Server.Url());
    // Plain flags are enough, because the handler runs on this same thread, inside WaitUntil.
    bool fired = false;
    bool onMainThread = false;
    // Set before the check starts, so its end can't come before there is a handler.
    portal.OnFinishedCheck.Set([&](TPortal *Sender) {
        fired = Sender == &portal;
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    portal.DoCheckInThread();
    // A negative total time marks a check that is still running. The server's 200 ms delay keeps
    // it running long enough to be seen here.
    EXPECT_LT(portal.TotalTime(), 0);
    ASSERT_TRUE(WaitUntil([&] { return fired; }, 5000));
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(portal.LastError(), 0);
    EXPECT_GE(portal.TotalTime(), 190);
}

TEST_F(PortalTest, PortalGoingAwayWaitsForItsCheck)
{
    Server.Push(TTinyHttpServer::HangUp());
    // Declared outside the block, so a report that came late would still write to a living
    // variable and be noticed.
    bool fired = false;
    {
        TPortal portal(Server.Url());
        portal.OnFinishedCheck.Set([&](TPortal *) { fired = true; });
        portal.DoCheckInThread();
        // Gives the background thread time to get its request under way, so the portal is
        // destroyed in the middle of it.
        QThread::msleep(50);
    }  // waits for the read time-out, no crash
    // Handles events a while longer, because a report left in the queue would be delivered only
    // now.
    SpinFor(100);
    EXPECT_FALSE(fired) << "the check of a portal that is gone reports nothing";
}

TEST_F(PortalTest, SeveralThreadsShareOnePortal)
{
    // The 5 ms delay makes requests of different threads overlap, and each answer offers the id
    // again.
    Server.SetDefault(TTinyHttpServer::Answer(200, "{}", {"Set-Cookie: PHPSESSID=shared"}, 5));
    TPortal portal(Server.Url());
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The threads read the results while others are still writing them, and each thread
            // has its own answer string. The portal is the one thing they share.
            for (int i = 0; i < 5; ++i) {
                QString answer;
                if (portal.DoTelnet(Lines(), answer))
                    ++answered;
                (void)portal.TotalTime();
                (void)portal.LastError();
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    // 4 threads with 5 requests each make 20; a lower number means that a request failed because
    // of another one.
    EXPECT_EQ(answered.load(), 20);
    EXPECT_EQ(portal.LastError(), 0);
    QString answer;
    portal.DoTelnet(Lines(), answer);
    // One more request after the joins shows that the id survived being learned by several threads
    // at once.
    EXPECT_EQ(Server.Requests().last().Header("Cookie"), "PHPSESSID=shared");
}
