// The page calls of TWebUiForm as the page receives them: every text arrives
// with its value (nothing in it runs), calls of one thread keep their order,
// calls before the page has loaded are dropped, and a window destroyed while
// workers call it is never touched after it has gone.
#include "WebUi.h"
#include "WindowTestSupport.h"

#include "DownSongTasks.h"
#include "Event.h"
#include "zantGlobal_Protocol.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QCoreApplication>
#include <QThread>
#include <QWebEnginePage>

#include <QJsonDocument>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

class WebUiTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        InstallRecorder(ProgramDir(), QStringLiteral("index"));
    }

    // A shown window whose recording page has loaded.
    std::unique_ptr<TWebUiForm> LoadedForm()
    {
        auto form = std::make_unique<TWebUiForm>();
        form->show();
        // EXPECT rather than ASSERT, because ASSERT cannot leave a function that returns a value.
        // After a timeout the form is still returned, with its page not ready.
        EXPECT_TRUE(WaitUntil([&] { return form->PageReady(); }, 20000));
        return form;
    }

    // The calls the page has received, those made in this turn of the UI
    // thread included (they go into the page as the turn ends).
    static QJsonArray Calls(TWebUiForm *Form)
    {
        QCoreApplication::processEvents();
        return PageEval(Form->Page(), QStringLiteral("window.__calls")).toArray();
    }
    // The calls after the two SetEnabled of the load end.
    static QJsonArray CallsAfterLoad(TWebUiForm *Form)
    {
        QJsonArray calls = Calls(Form);
        while (!calls.isEmpty() && calls.first().toArray().first() == QStringLiteral("SetEnabled"))
            calls.removeFirst();
        return calls;
    }
};

// The caller owns the task. The tests hand the form bare pointers from get(), so the task has to
// live through those calls.
std::unique_ptr<TDownSongTask> SongTask(const QString &Number, const QString &SongName)
{
    auto task = std::make_unique<TDownSongTask>();
    task->SetTaskNumber(Number);
    TZantSongFile file;
    file.SongInfo.SongName = SongName;
    task->SetSongFileInfo(file);
    return task;
}

} // namespace

TEST_F(WebUiTest, EveryCallDeliversItsTextsAsValuesAndNothingInThemRuns)
{
    auto form = LoadedForm();
    // After the first load: both history flags 0.
    const QJsonArray loadCalls = Calls(form.get());
    ASSERT_EQ(loadCalls.size(), 2);
    EXPECT_EQ(loadCalls[0].toArray(), (QJsonArray{"SetEnabled", "GoBack", 0}));
    EXPECT_EQ(loadCalls[1].toArray(), (QJsonArray{"SetEnabled", "GoForward", 0}));

    const QStringList texts{
        QStringLiteral("通讯正常."),
        QStringLiteral("他说\"你好\""),
        QStringLiteral("C:\\歌曲\\新建\\"),
        QStringLiteral("第一行\n第二行\r\n\t缩进"),
        QStringLiteral("</script><script>window.__ran=1</script>"),
        QStringLiteral("\");window.__ran=1;(\""),
        QStringLiteral("'单引号'`反引号${window.__ran=1}`"),
        QString(QChar(0x2028)) + QStringLiteral("分隔") + QChar(0x2029),
        QStringLiteral("\\u0041 \x01 \U0001F3A4"),
        QString(),
    };

    QJsonArray expected;
    for (const QString &text : texts) {
        form->ShowDebugHint(text);
        expected.append(QJsonArray{"ShowDebugHint", text});
        form->UpdateTotalSpeed(text);
        expected.append(QJsonArray{"UpdateTotalSpeed", text});
        form->DeleteTaskItems(QStringLiteral("Downloaded"), text);
        expected.append(QJsonArray{"DeleteTaskItems", "Downloaded", text});
        form->ClearTaskItems(text);
        expected.append(QJsonArray{"ClearTaskItems", text});
        form->UpdateSongItem(text, 2);
        expected.append(QJsonArray{"UpdateSongItem", text, 2});
        form->UpdateTaste(4, text);
        expected.append(QJsonArray{"UpdateTaste", 4, text});
    }
    form->InitWeb();
    expected.append(QJsonArray{"InitWeb"});
    form->ShowLoginBox();
    expected.append(QJsonArray{"ShowLoginBox"});
    form->UpdateMyVip(3);
    expected.append(QJsonArray{"UpdateMyVip", 3});
    form->UpdateMyVip(-1);
    expected.append(QJsonArray{"UpdateMyVip", -1});

    QJsonArray calls = CallsAfterLoad(form.get());
    EXPECT_EQ(calls, expected);

    // The JSON objects go in as objects, their texts intact.
    PageEval(form->Page(), QStringLiteral("window.__calls = []"));
    const QString nasty = texts[4] + texts[1] + texts[3] + texts[7];
    TLoginResult login;
    login.Code = -1;
    login.Reason = nasty;
    form->DoLogInResult(login);
    auto first = SongTask(QStringLiteral("100001"), nasty);
    auto second = SongTask(QStringLiteral("100033"), QStringLiteral("说\"再见\"之前"));
    form->UpdateTaskItem(QStringLiteral("Downloading"), first.get(), QStringLiteral("State,ErrorText"));
    // A line of the status log alone shows nowhere in the page: no call.
    form->UpdateTaskItem(QStringLiteral("Downloading"), first.get(), QStringLiteral("Infomation"));
    form->AddTaskItems(QStringLiteral("Downloading"), {first.get(), second.get()});
    form->UpdateSongItems({first.get(), second.get()}, 1);
    calls = Calls(form.get());
    ASSERT_EQ(calls.size(), 4) << QJsonDocument(calls).toJson().toStdString();
    const QJsonArray loginCall = calls[0].toArray();
    EXPECT_EQ(loginCall[0], "DoLogInResult");
    EXPECT_EQ(loginCall[1].toObject()["Reason"], nasty);
    const QJsonArray update = calls[1].toArray();
    EXPECT_EQ(update[0], "UpdateTaskItem");
    EXPECT_EQ(update[1], "Downloading");
    EXPECT_EQ(update[2].toObject()["TaskNumber"], "100001");
    EXPECT_EQ(update[2].toObject()["SongName"], nasty);
    EXPECT_EQ(update[3], "State,ErrorText");
    const QJsonArray added = calls[2].toArray();
    EXPECT_EQ(added[0], "AddTaskItems");
    EXPECT_EQ(added[1], "Downloading");
    ASSERT_EQ(added[2].toArray().size(), 2);
    EXPECT_EQ(added[2].toArray()[1].toObject()["SongName"], "说\"再见\"之前");
    EXPECT_EQ(calls[3].toArray(), (QJsonArray{"UpdateSongItem", "100001,100033", 1}));

    EXPECT_EQ(PageEval(form->Page(), QStringLiteral("window.__ran")), QJsonValue(0));
}

TEST_F(WebUiTest, OnlyTheStatusLogAloneIsKeptFromThePage)
{
    const struct { const char *fields; bool shows; } cases[] = {
        {"Infomation", false},          {" Infomation ", false},       {"Infomation,Infomation", false},
        {"Infomation,State", true},     {"State,Infomation", true},    {"Progress,UsedTime,Speed", true},
        {"", true},  // no field named: the page refreshes the whole row
        {"Informationx", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TWebUiForm::PageShowsChange(QString::fromLatin1(c.fields)), c.shows) << c.fields;
}

TEST_F(WebUiTest, AProgressReportWaitsForTheNextCallAndGoesBeforeIt)
{
    const struct { const char *fields; bool progress; } kinds[] = {
        {"Progress,UsedTime,Speed", true}, {"Progress", true},        {" Speed ", true},
        {"Progress,State", false},        {"State,Progress", false},  {"", false},
        {"Progress,Infomation", false},   {"Progressx", false},
    };
    for (const auto &c : kinds)
        EXPECT_EQ(TWebUiForm::IsProgressOnly(QString::fromLatin1(c.fields)), c.progress) << c.fields;

    auto form = LoadedForm();
    PageEval(form->Page(), QStringLiteral("window.__calls = []"));
    const QString progress = QStringLiteral("Progress,UsedTime,Speed");
    auto a = SongTask(QStringLiteral("100001"), QStringLiteral("甲"));
    auto b = SongTask(QStringLiteral("100002"), QStringLiteral("乙"));
    form->UpdateTaskItem(QStringLiteral("Downloading"), a.get(), progress);
    form->UpdateTaskItem(QStringLiteral("Downloading"), b.get(), progress);
    // A newer report of a task stands for its held one, in its place.
    a = SongTask(QStringLiteral("100001"), QStringLiteral("甲，新的"));
    form->UpdateTaskItem(QStringLiteral("Downloading"), a.get(), progress);
    // The same task of another list is another row.
    form->UpdateTaskItem(QStringLiteral("Downloaded"), a.get(), progress);
    EXPECT_EQ(Calls(form.get()).size(), 0);
    // Any other call sends them first, in the order they came.
    form->UpdateTaskItem(QStringLiteral("Downloading"), b.get(), QStringLiteral("State"));
    QJsonArray calls = Calls(form.get());
    ASSERT_EQ(calls.size(), 4) << QJsonDocument(calls).toJson().toStdString();
    const auto row = [&](int I) {
        const QJsonArray call = calls[I].toArray();
        return QStringList{call[1].toString(), call[2].toObject()["SongName"].toString(), call[3].toString()};
    };
    EXPECT_EQ(row(0), (QStringList{"Downloading", "甲，新的", progress}));
    EXPECT_EQ(row(1), (QStringList{"Downloading", "乙", progress}));
    EXPECT_EQ(row(2), (QStringList{"Downloaded", "甲，新的", progress}));
    EXPECT_EQ(row(3), (QStringList{"Downloading", "乙", "State"}));

    // From a worker: held behind what the thread sent before, sent before
    // what it sends after.
    PageEval(form->Page(), QStringLiteral("window.__calls = []"));
    std::thread worker([&] {
        form->ShowDebugHint(QStringLiteral("前"));
        form->UpdateTaskItem(QStringLiteral("Downloading"), a.get(), progress);
        form->ShowDebugHint(QStringLiteral("后"));
    });
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return Calls(form.get()).size() >= 3; }, 10000));
    calls = Calls(form.get());
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].toArray(), (QJsonArray{"ShowDebugHint", "前"}));
    EXPECT_EQ(calls[1].toArray()[0], "UpdateTaskItem");
    EXPECT_EQ(calls[2].toArray(), (QJsonArray{"ShowDebugHint", "后"}));

    // Alone, a report still comes.
    PageEval(form->Page(), QStringLiteral("window.__calls = []"));
    form->UpdateTaskItem(QStringLiteral("Downloading"), b.get(), progress);
    ASSERT_TRUE(WaitUntil([&] { return Calls(form.get()).size() == 1; }, 10000));
    EXPECT_EQ(Calls(form.get())[0].toArray()[3], progress);
}

TEST_F(WebUiTest, TheLimitGoesOnlyWhenItChangesAndAgainAfterALoad)
{
    auto form = LoadedForm();
    const QString grant = QStringLiteral(R"({"Rate":1048576,"Paused":false,"Reason":"grant","Until":"","UntilDay":-1})");
    const QString hour = QStringLiteral(R"({"Rate":0,"Paused":true,"Reason":"hour","Until":"22:00","UntilDay":0})");
    // Once a second the same limit: one call; a change: one more; back: one more.
    for (const QString &limit : {grant, grant, grant, hour, hour, grant})
        form->UpdateSpeedLimit(limit);
    form->UpdateSpeedLimit(QString());  // no view: nothing to send
    const auto sent = [&] {
        QJsonArray out;
        for (const QJsonValue &call : CallsAfterLoad(form.get()))
            if (call.toArray().first() == QStringLiteral("UpdateSpeedLimit"))
                out.append(call.toArray()[1].toObject()["Reason"]);
        return out;
    };
    EXPECT_EQ(sent(), (QJsonArray{"grant", "hour", "grant"}));

    // A page that loads again has forgotten it: the same limit goes again.
    PageEval(form->Page(), QStringLiteral("window.__before = 1"));
    form->Page()->triggerAction(QWebEnginePage::Reload);
    // The new page's load end has come once its SetEnabled calls are there.
    ASSERT_TRUE(WaitUntil([&] {
        return PageEval(form->Page(), QStringLiteral("window.__before === undefined && window.__calls.length >= 2"))
            == QJsonValue(true);
    }, 20000));
    form->UpdateSpeedLimit(grant);
    EXPECT_EQ(sent(), (QJsonArray{"grant"}));
}

// Events before the first load end are dropped; the status line is a state,
// and the page that loads shows the latest one.
TEST_F(WebUiTest, CallsBeforeTheFirstLoadEndAreDroppedButTheStatusLineIsShown)
{
    auto form = std::make_unique<TWebUiForm>();
    form->show();
    form->ShowDebugHint(QStringLiteral("early, UI thread"));
    form->UpdateTotalSpeed(QStringLiteral("early speed"));
    std::thread worker([&] { form->ShowDebugHint(QStringLiteral("early, worker"), 1234); });
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return form->PageReady(); }, 20000));
    form->ShowDebugHint(QStringLiteral("late"));
    const QJsonArray calls = Calls(form.get());
    ASSERT_EQ(calls.size(), 4) << QJsonDocument(calls).toJson().toStdString();
    EXPECT_EQ(calls[0].toArray()[0], "SetEnabled");
    EXPECT_EQ(calls[1].toArray()[0], "SetEnabled");
    EXPECT_EQ(calls[2].toArray(), (QJsonArray{"ShowDebugHint", "early, worker", 1234}));
    EXPECT_EQ(calls[3].toArray(), (QJsonArray{"ShowDebugHint", "late"}));

    // A page loaded again shows it again.
    PageEval(form->Page(), QStringLiteral("window.__before = 1"));
    form->Page()->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(WaitUntil([&] {
        return PageEval(form->Page(), QStringLiteral("window.__before === undefined && window.__calls.length >= 3"))
            == QJsonValue(true);
    }, 20000));
    EXPECT_EQ(Calls(form.get())[2].toArray(), (QJsonArray{"ShowDebugHint", "late"}));
}

TEST_F(WebUiTest, CallsOfEachThreadArriveInTheOrderMade)
{
    auto form = LoadedForm();
    PageEval(form->Page(), QStringLiteral("window.__calls = []"));
    constexpr int Threads = 4;
    constexpr int PerThread = 150;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        // The thread's number travels as the first argument: 0 to 3 for the workers, 4 for the UI
        // thread. It is captured by value because the loop goes on changing t.
        workers.emplace_back([&form, t] {
            for (int n = 0; n < PerThread; ++n)
                form->UpdateTaste(t, QString::number(n));
        });
    }
    // The UI thread calls meanwhile too.
    for (int n = 0; n < PerThread; ++n) {
        form->UpdateTaste(Threads, QString::number(n));
        // Handling events now and then lets worker calls mix with the UI thread's own instead of
        // all arriving after them.
        if (n % 10 == 0)
            QCoreApplication::processEvents();
    }
    for (auto &worker : workers)
        worker.join();
    const int total = (Threads + 1) * PerThread;
    QJsonArray calls;
    // The UI thread handled no events while joining, so calls may still be on their way. With >=,
    // a surplus call ends the wait at once and fails the exact check that follows.
    ASSERT_TRUE(WaitUntil([&] {
        calls = Calls(form.get());
        return calls.size() >= total;
    }, 20000)) << calls.size();
    ASSERT_EQ(calls.size(), total);
    // Holds the number due next from each thread; how threads interleave is left free. Thread 2
    // sending 0, the UI thread 0, then thread 2 sending 1 passes, while a 1 from thread 2 before
    // its 0 fails, as does a gap or a repeat.
    std::vector<int> next(Threads + 1, 0);
    for (const QJsonValue &call : calls) {
        const int thread = call.toArray()[1].toInt();
        const int n = call.toArray()[2].toString().toInt();
        ASSERT_EQ(n, next[thread]) << "thread " << thread;
        ++next[thread];
    }
}

// Workers fire an event whose handler makes page calls while the UI thread
// removes the handler and destroys the window, the way the main window goes.
// Run under ThreadSanitizer and AddressSanitizer.
TEST_F(WebUiTest, DestroyingTheWindowWhileWorkersCallIsSafe)
{
    for (int round = 0; round < 3; ++round) {
        // The first round uses a window that is never shown or waited for, the others one whose
        // page has loaded, so destruction is tried in both states.
        auto form = round == 0 ? std::make_unique<TWebUiForm>() : LoadedForm();
        TEvent<int, const QString &> event;
        TWebUiForm *target = form.get();
        // The handler holds a bare pointer and does not keep the window alive.
        event.Set([target](int N, const QString &Text) {
            target->UpdateTaste(N, Text);
            target->ShowDebugHint(Text);
        });
        std::atomic<bool> stop{false};
        std::atomic<int> fired{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; ++t) {
            workers.emplace_back([&] {
                while (!stop.load()) {
                    event.FireQuietly(fired.fetch_add(1), QStringLiteral("进度"));
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return fired.load() > 600; }, 20000));
        SpinFor(50);
        // The handler has to be removed before the window is destroyed; the other way round, a
        // worker could fire into a dangling target.
        event.Clear();
        form.reset();
        // The calls still queued for the window find it gone.
        SpinFor(200);
        // The workers are stopped only now, so they go on firing the event, without a handler,
        // through the destruction and the wait after it.
        stop = true;
        for (auto &worker : workers)
            worker.join();
        SpinFor(50);
    }
}
