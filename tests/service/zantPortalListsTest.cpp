// The portal list's own rules against scriptable servers: the order after
// SortBySpeed and how FindErrReason reads the detect page. Failover, checks and
// commands against the service simulator are in zantTelnetTest.cpp.
#include "NetState.h"
#include "TestSupport.h"
#include "zantPortalLists.h"
#include "zantPortalsTestServer.h"

namespace {

// Base of the portal list tests. Portal tuning and the connection override are shared by the
// process, so SetUp sets both and TearDown resets them before the sandbox goes.
class PortalListTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        SetPortalTuning({400, 400, 5000});
        Platform::SetInternetConnectedOverride(true);
    }

    void TearDown() override
    {
        Platform::SetInternetConnectedOverride(std::nullopt);
        SetPortalTuning({});
        SandboxTest::TearDown();
    }

    // Writes the settings that name the detect page. Call it before FindErrReason; a second call
    // replaces the file. ProtocolUrls is empty because the tests add their portals themselves.
    void WriteLanemap(const QString &DetectUrl)
    {
        WriteFile(QStringLiteral("program/lanemap.ini"),
                  "[Lanemap]\nProtocolUrls=\nDetectUrl=" + DetectUrl.toUtf8() + "\nCookieDomain=http://127.0.0.1/\nRepeatCount=1\n");
    }

    static QStringList Lines() { return {QStringLiteral("VER=6.0"), QStringLiteral("CMD=X"), QStringLiteral("PARAMS={}")}; }
};

} // namespace

TEST_F(PortalListTest, SortPutsWorkingPortalsFirstFastestFirst)
{
    TTinyHttpServer slow, fast, failingLate;
    slow.SetDefault(TTinyHttpServer::Answer(200, "{}", {}, 150));
    // This failure takes 100 ms, less than the 150 ms of the slow but working server, so sorting
    // by time alone would put it in the wrong place.
    failingLate.SetDefault(TTinyHttpServer::Answer(500, "", {}, 100));
    TPortalList list;
    // Never asked anything, so it has neither an error nor a measured time and sorts ahead of the
    // portals that have been tried.
    auto *untried = new TPortal(QStringLiteral("http://127.0.0.1:1/untried"));
    auto *a = new TPortal(slow.Url());
    auto *b = new TPortal(fast.Url());
    auto *c = new TPortal(RefusingUrl());
    auto *d = new TPortal(failingLate.Url());
    // Added with d before c and a before b, so both pairs have to change places.
    for (TPortal *portal : {untried, d, c, a, b})
        list.Add(portal);
    // Called on the portals directly and not through the list, so that each one gets exactly one
    // result to sort by.
    for (TPortal *portal : {a, b, c, d}) {
        QString answer;
        portal->DoTelnet(Lines(), answer);
    }
    EXPECT_EQ(list.ErrorCount(), 2);

    list.SortBySpeed();
    // Portals without an error come first, then the failed ones, and within both groups the
    // shorter time leads: the refused connection ends before the late 500.
    const QList<TPortal *> expected{untried, b, a, c, d};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(list.Items(i), expected[i]) << i;
    // An index past the end gives a null pointer instead of failing.
    EXPECT_EQ(list.Items(5), nullptr);
}

TEST_F(PortalListTest, ClassificationReadsTheDetectPage)
{
    using R = TTinyHttpServer;
    struct Case { const char *what; R::TReply reply; int expected; };
    // Status 1 gives -500 and 2 gives -600, written as text or as a number and even without the
    // other fields. Everything else gives -400, including an error page whose body has a valid
    // Status.
    const Case cases[] = {
        {"disabled", R::Answer(200, "{\"Status\":\"1\",\"Notice\":\"维护中\",\"Portals\":[]}"), -500},
        {"enabled, number", R::Answer(200, "{\"Status\":2,\"Notice\":\"\",\"Portals\":[]}"), -600},
        {"disabled, rest missing", R::Answer(200, "{\"Status\":\"1\"}"), -500},
        {"none", R::Answer(200, "{\"Status\":\"0\",\"Notice\":\"\",\"Portals\":[]}"), -400},
        {"no status", R::Answer(200, "{\"Notice\":\"\",\"Portals\":[]}"), -400},
        {"not JSON", R::Answer(200, "<html>proxy login</html>"), -400},
        {"error status", R::Answer(404, "{\"Status\":\"1\",\"Notice\":\"\",\"Portals\":[]}"), -400},
        {"silent", R::HangUp(), -400},
    };
    for (const Case &c : cases) {
        // A new server per case, so the request count below belongs to this case alone: one GET,
        // also when the page fails.
        TTinyHttpServer detect;
        detect.Push(c.reply);
        WriteLanemap(detect.Url(QStringLiteral("/detect.php")));
        TPortalList list;
        EXPECT_EQ(list.FindErrReason(), c.expected) << c.what;
        EXPECT_EQ(detect.RequestCount(), 1) << c.what;
        EXPECT_EQ(detect.Requests().value(0).Method, "GET") << c.what;
    }

    WriteLanemap(RefusingUrl());
    EXPECT_EQ(TPortalList().FindErrReason(), -400) << "unreachable";
}

TEST_F(PortalListTest, NoConnectionIsToldWithoutAskingTheDetectPage)
{
    TTinyHttpServer detect;
    WriteLanemap(detect.Url(QStringLiteral("/detect.php")));
    Platform::SetInternetConnectedOverride(false);
    // The missing connection is found first and has its own code, -100, so the detect page gets no
    // request.
    EXPECT_EQ(TPortalList().FindErrReason(), -100);
    EXPECT_EQ(detect.RequestCount(), 0);
}

TEST_F(PortalListTest, ListOwnsAndFreesItsPortals)
{
    TTinyHttpServer server;
    WriteLanemap(RefusingUrl());
    TPortalList list;
    auto *first = new TPortal(server.Url());
    auto *second = new TPortal(RefusingUrl());
    list.Add(first);
    list.Add(second);
    QString answer;
    ASSERT_EQ(list.ExcuteTelnet(Lines(), answer), 1);
    EXPECT_EQ(list.CurrentItem(), first);
    // Removing also frees the portal, so first must not be used after this line, and the list has
    // to forget it as its current item.
    list.Remove(first);
    EXPECT_EQ(list.CurrentItem(), nullptr) << "no pointer to a freed portal";
    EXPECT_EQ(list.Count(), 1);
    list.Delete(0);
    EXPECT_EQ(list.Count(), 0);
    list.Add(new TPortal(server.Url()));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}
