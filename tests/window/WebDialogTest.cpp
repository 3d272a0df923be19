// The message dialog through its real page: every result code, the types'
// default titles, buttons and icons, closing, a page that never answers, a
// second dialog while one is open, where the dialog appears, and which
// window answers the Window and Dialog calls of each page.
#include "WebDialog.h"
#include "WebUi.h"
#include "WindowTestSupport.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>

#include <functional>
#include <memory>

namespace {

// Fixture for the tests that open real dialogs; CentredPosition is plain arithmetic and does
// without it. A test that wants a recording page in place of a built one calls InstallRecorder
// after this SetUp has put the built pages in ProgramDir().
class WebDialogTest : public SandboxTest
{
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base's, so it has to be called by hand, and before the
        // pages are installed.
        SandboxTest::SetUp();
        InstallBuiltPages(ProgramDir());
    }
};

// Waits (from the dialog's modal loop) until the open dialog's page shows
// its settings, then calls Act with it. Ready tells when the page is there.
void WhenDialogShown(const std::function<bool(TWebDialogForm *)> &Ready,
                     const std::function<void(TWebDialogForm *)> &Act)
{
    // Must be armed before the call that opens the dialog, since that call blocks until the dialog
    // closes. The timer outlives this function, has no parent, and deletes itself once Ready has
    // said yes.
    auto *timer = new QTimer;
    // Ready and Act can run events while they wait for a page, so the timer may fire again inside
    // its own handler; the flag turns such ticks away. It is shared because the lambda is not
    // mutable and could not change a plain bool captured by value.
    auto busy = std::make_shared<bool>(false);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, busy, Ready, Act] {
        // Read afresh on each tick: it is null until a dialog opens, and the dialog there may
        // change between ticks.
        TWebDialogForm *dialog = WebDialogForm;
        if (*busy || !dialog)
            return;
        *busy = true;
        if (Ready(dialog)) {
            // Stopped before Act, so Act runs once per arming even if it spins the event loop for
            // long or opens another dialog.
            timer->stop();
            timer->deleteLater();
            Act(dialog);
        }
        *busy = false;
    });
    timer->start();
}

// The real dialog page has shown its settings.
bool PageShowsSettings(TWebDialogForm *Dialog)
{
    // While the page is loading there is no title element; the empty object then yields an empty
    // text, which counts as not ready, instead of a script error.
    return !PageEval(Dialog->Page(), QStringLiteral("(document.getElementById('title') || {}).textContent || ''"), 2000)
                .toString()
                .isEmpty();
}

// A copy of what the page displays, taken while the dialog is open so that it can be checked after
// the dialog has gone.
struct TShown
{
    QString Title;
    // The data-name of each button in page order, not its visible label.
    QStringList Buttons;
    bool CheckRowShown = false;
};

// Reads everything in one script, so the values belong to the same moment. The elements are used
// without a null check: call it only after PageShowsSettings has returned true, or the result
// comes back empty.
TShown WhatThePageShows(TWebDialogForm *Dialog)
{
    const QJsonObject shown =
        PageEval(Dialog->Page(), QStringLiteral(
            "({title: document.getElementById('title').textContent,"
            " buttons: Array.from(document.querySelectorAll('#buttons button')).map(b => b.getAttribute('data-name')),"
            " check: !document.getElementById('checkrow').classList.contains('hidden')})"))
            .toObject();
    TShown result;
    result.Title = shown["title"].toString();
    for (const QJsonValue &name : shown["buttons"].toArray())
        result.Buttons.append(name.toString());
    result.CheckRowShown = shown["check"].toBool();
    return result;
}

} // namespace

// The left edge is the area's left plus half the spare width, and the top likewise: (1023 - 421) /
// 2 = 301. A window larger than its area gets a negative offset and is not clamped: (300 - 421) /
// 2 = -60.5, giving -60.
TEST(CentredPosition, HalvesRoundToEven)
{
    struct Case
    {
        QRect Area;
        QSize Size;
        QPoint Expected;
    };
    // The rows together rule out the other roundings: truncating would turn 301.5 into 301,
    // rounding halves up would turn 300.5 into 301, and rounding them away from zero would turn
    // -60.5 into -61.
    const Case cases[] = {
        {{0, 0, 1024, 670}, {421, 215}, {302, 228}},     // 301.5 -> 302, 227.5 -> 228
        {{0, 0, 1022, 668}, {421, 215}, {300, 226}},     // 300.5 -> 300, 226.5 -> 226
        {{0, 0, 1023, 669}, {421, 215}, {301, 227}},     // exact
        {{100, 40, 1024, 670}, {421, 215}, {402, 268}},  // offset by the area
        {{-1024, 0, 1024, 670}, {421, 215}, {-722, 228}},
        {{0, 0, 300, 200}, {421, 215}, {-60, -8}},       // -60.5 -> -60, -7.5 -> -8
    };
    for (const Case &c : cases)
        EXPECT_EQ(CentredPosition(c.Area, c.Size), c.Expected) << c.Area.width() << "x" << c.Area.height();
}

// Every row opens a dialog of its own. The answer is armed first, WebMessageDlg then blocks while
// the timer delivers it from the modal loop, and the checks follow once the call has returned.
TEST_F(WebDialogTest, ResultsTypesAndButtonsThroughThePage)
{
    using namespace Platform;
    struct Case
    {
        TDialogType Type;
        QString CheckText;
        QString Answer;  // script in the dialog's page; "" closes the window
        TDialogResult Expected;
        QString Title;   // as the page shows it (no title given)
        QStringList Buttons;
    };
    // Label of the check box. A row with this text expects the box's row to be visible, a row
    // without it expects it hidden.
    const QString tick = QStringLiteral("同时删除文件");
    const Case cases[] = {
        {dtInformation, {}, QStringLiteral("Dialog.DoOk(false)"), drOk, QStringLiteral("消息"), {"OK"}},
        {dtInformation, tick, QStringLiteral("Dialog.DoOk(true)"), drOkChecked, QStringLiteral("消息"), {"OK"}},
        {dtError, {}, QStringLiteral("Dialog.DoCancel()"), drCancel, QStringLiteral("错误"), {"OK"}},
        {dtWarning, {}, QStringLiteral("Dialog.DoYes(false)"), drYes, QStringLiteral("警告"), {"Yes", "No"}},
        {dtConfirmation, tick, QStringLiteral("Dialog.DoYes(true)"), drYesChecked, QStringLiteral("确认"), {"Yes", "No"}},
        {dtConfirmation, {}, QStringLiteral("Dialog.DoNo()"), drNo, QStringLiteral("确认"), {"Yes", "No"}},
        {dtConfirmation, {}, QStringLiteral("Dialog.DoClose()"), drCancel, QStringLiteral("确认"), {"Yes", "No"}},
        {dtConfirmation, {}, QString(), drCancel, QStringLiteral("确认"), {"Yes", "No"}},
        // The page's own buttons: the ticked box turns Yes into Yes with the box.
        {dtConfirmation, tick,
         QStringLiteral("document.getElementById('check').checked = true;"
                        "document.querySelector('#buttons button[data-name=Yes]').click()"),
         drYesChecked, QStringLiteral("确认"), {"Yes", "No"}},
        {dtConfirmation, tick, QStringLiteral("document.querySelector('#buttons button[data-name=No]').click()"), drNo,
         QStringLiteral("确认"), {"Yes", "No"}},
        // Enter presses the default button: No for a question (Enter never
        // deletes or quits), OK for a message.
        {dtConfirmation, tick, QStringLiteral("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))"), drNo,
         QStringLiteral("确认"), {"Yes", "No"}},
        {dtWarning, {}, QStringLiteral("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))"), drNo,
         QStringLiteral("警告"), {"Yes", "No"}},
        {dtInformation, {}, QStringLiteral("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))"), drOk,
         QStringLiteral("消息"), {"OK"}},
        // The dialog page's own Window.Close closes the dialog: closed.
        {dtConfirmation, {}, QStringLiteral("Window.Close()"), drCancel, QStringLiteral("确认"), {"Yes", "No"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Answer.toStdString());
        // New for each row: if the page never gets ready, the title stays empty and the check
        // fails instead of passing on the previous row's values.
        TShown shown;
        WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Dialog) {
            // Taken before answering, because the answer closes the dialog and its page.
            shown = WhatThePageShows(Dialog);
            if (c.Answer.isEmpty())
                Dialog->close();
            else
                Dialog->Page()->runJavaScript(c.Answer);
        });
        EXPECT_EQ(WebMessageDlg(QStringLiteral("确实要删除选中的任务吗？"), c.CheckText, c.Type, QString(), false),
                  c.Expected);
        EXPECT_EQ(shown.Title, c.Title);
        EXPECT_EQ(shown.Buttons, c.Buttons);
        EXPECT_EQ(shown.CheckRowShown, !c.CheckText.isEmpty());
        // A dialog left registered here would make the next row's call count as a second dialog,
        // which is declined with drCancel.
        EXPECT_EQ(WebDialogForm, nullptr);
    }

    // No with the box ticked has no page call of its own (Dialog.DoNo takes
    // no argument); the dialog's own method gives 9.
    WhenDialogShown(&PageShowsSettings, [](TWebDialogForm *Dialog) { Dialog->DoNo(true); });
    EXPECT_EQ(WebConfirmDlg(QStringLiteral("?"), tick, QString()), drNoChecked);
}

// The second dialog is requested from inside the first one's modal loop. The recorder page takes
// the place of the real one, so readiness is judged by a recorded call and not by the title.
TEST_F(WebDialogTest, SecondDialogIsDeclinedAndSilentPageWaitsForClose)
{
    // A page that records SetDialog and never answers.
    InstallRecorder(ProgramDir(), QStringLiteral("Dialog"));
    // Not a result the test expects, so an Act that never ran cannot pass for a declined dialog.
    int second = -1;
    QJsonArray calls;
    bool stillOpen = false;
    WhenDialogShown(
        [](TWebDialogForm *Dialog) {
            return PageEval(Dialog->Page(), QStringLiteral("(window.__calls || []).length"), 2000).toInt() > 0;
        },
        [&](TWebDialogForm *Dialog) {
            calls = PageEval(Dialog->Page(), QStringLiteral("window.__calls")).toArray();
            // Nothing is armed to answer this one; the test relies on the call returning by
            // itself.
            second = WebMessageDlg(QStringLiteral("第二个"), QString(), dtInformation, QString(), false);
            // Time in which a silent page might wrongly be given up on. The check after it
            // compares the pointer as well as visibility, so a different dialog in its place would
            // fail too.
            SpinFor(1500);
            stillOpen = WebDialogForm == Dialog && Dialog->isVisible();
            Dialog->close();
        });
    EXPECT_EQ(WebMessageDlg(QStringLiteral("出错了"), QString(), dtError, QString(), false), Platform::drCancel);
    EXPECT_EQ(second, Platform::drCancel);
    EXPECT_TRUE(stillOpen);
    // ASSERT, since the lines below index into the array. A recorded call is an array holding the
    // function's name first and its argument next. The list was copied before the second dialog
    // was requested, so this count speaks only for the first.
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].toArray()[0], "SetDialog");
    const QJsonObject settings = calls[0].toArray()[1].toObject();
    EXPECT_EQ(settings["Title"], "错误");
    EXPECT_EQ(settings["Message"], "出错了");
    EXPECT_EQ(settings["Buttons"].toArray(), QJsonArray{"OK"});
}

// Unlike WebMessageDlg, which is declined while a dialog is open, WebShowMessage displaces the
// open one. Two modal calls are nested here: the message must return before the question's call
// can.
TEST_F(WebDialogTest, AMessageThatMustBeSeenTakesTheOpenQuestionsPlace)
{
    InstallRecorder(ProgramDir(), QStringLiteral("index"));
    auto main = std::make_unique<TWebUiForm>();
    main->show();
    ASSERT_TRUE(WaitUntil([&] { return main->PageReady(); }, 20000));
    // Set only after the ASSERT: a failing ASSERT leaves the test at once, skipping the reset at
    // the end while main is destroyed.
    TWebWindowForm::SetMainWindow(main.get());

    // The question is up when the message comes; the message is shown and
    // answered, the question counts as closed and leaves the screen at once.
    bool questionHidden = false;
    QString messageShown;
    WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Question) {
        // Becomes null if the dialog is deleted, so the inner lambdas can test it. They capture it
        // by reference, which holds because this frame stays alive until WebShowMessage returns.
        QPointer<TWebDialogForm> question = Question;
        // Armed before the message is shown, with a timer and busy flag of its own. Ready rejects
        // the question itself, which may still be the registered dialog on an early tick.
        WhenDialogShown(
            [&](TWebDialogForm *Dialog) { return Dialog != question && PageShowsSettings(Dialog); },
            [&](TWebDialogForm *Message) {
                questionHidden = question && !question->isVisible();
                messageShown = PageEval(Message->Page(), QStringLiteral("document.getElementById('message').textContent"))
                                   .toString();
                // The question's page answering late changes nothing.
                if (question)
                    question->DoYes(true);
                Message->Page()->runJavaScript(QStringLiteral("Dialog.DoOk(false)"));
            });
        WebShowMessage(QStringLiteral("您的账号在另一地点登录，程序将被强行关闭！"));
    });
    // drCancel and not drYesChecked: the DoYes(true) sent after the question was displaced must
    // not alter its result.
    EXPECT_EQ(WebConfirmDlg(QStringLiteral("确实要删除选中的任务吗？"), QStringLiteral("同时删除文件"), QString()),
              Platform::drCancel);
    EXPECT_TRUE(questionHidden);
    EXPECT_EQ(messageShown, QStringLiteral("您的账号在另一地点登录，程序将被强行关闭！"));
    EXPECT_EQ(WebDialogForm, nullptr);

    // Window.Close from a dialog's page never closes the main window.
    WhenDialogShown(&PageShowsSettings, [](TWebDialogForm *Dialog) {
        Dialog->Page()->runJavaScript(QStringLiteral("Window.Close()"));
    });
    WebShowMessage(QStringLiteral("消息"));
    EXPECT_EQ(WebDialogForm, nullptr);
    // A close that reached the main window late would show up within this wait.
    SpinFor(500);
    EXPECT_TRUE(main->isVisible());
    // Cleared while main still exists; the unique_ptr destroys the window at the end of the test.
    TWebWindowForm::SetMainWindow(nullptr);
}

// Two rounds: with no main window set the dialog centres on the screen, with one set on that
// window's frame. The position is noted inside Act, as the dialog is gone afterwards.
TEST_F(WebDialogTest, CentredOnTheMainWindowOrTheScreen)
{
    QPoint onScreen;
    WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Dialog) {
        onScreen = Dialog->pos();
        Dialog->DoOk(false);
    });
    WebShowMessage(QStringLiteral("屏幕中央"));
    // The full screen geometry, not the available one, so space taken by a task bar is not
    // subtracted.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(onScreen, CentredPosition(screen, QSize(421, 215)));

    InstallRecorder(ProgramDir(), QStringLiteral("index"));
    auto main = std::make_unique<TWebUiForm>();
    main->resize(1023, 667);
    main->move(37, 21);
    main->show();
    ASSERT_TRUE(WaitUntil([&] { return main->PageReady(); }, 20000));
    TWebWindowForm::SetMainWindow(main.get());
    QPoint onMain;
    WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Dialog) {
        onMain = Dialog->pos();
        Dialog->DoOk(false);
    });
    WebShowMessage(QStringLiteral("主窗口中央"));
    // Measured from the actual frame, so a window system that adds borders or shifts the window
    // does not upset the test. With a frame of exactly 1023 by 667 at (37, 21) the dialog belongs
    // at (338, 247).
    EXPECT_EQ(onMain, CentredPosition(main->frameGeometry(), QSize(421, 215)));
    TWebWindowForm::SetMainWindow(nullptr);
}

TEST_F(WebDialogTest, EachWindowAnswersItsOwnWindowAndDialogCalls)
{
    InstallRecorder(ProgramDir(), QStringLiteral("index"));
    auto main = std::make_unique<TWebUiForm>();
    main->show();
    ASSERT_TRUE(WaitUntil([&] { return main->PageReady(); }, 20000));
    TWebWindowForm::SetMainWindow(main.get());

    QSize sizeBefore, sizeAfter;
    // The starting values here and below are the failing ones, so if Act returns early because the
    // dialog vanished, the expectations fail instead of passing unproved.
    bool openAfterMainPage = false;
    bool dialogMaximized = false, mainMaximized = true, dialogNormalAgain = false;
    bool dialogMinimized = false, mainMinimized = true;
    WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Dialog) {
        QPointer<TWebDialogForm> dialog = Dialog;
        // The main page's Dialog calls are nobody's: the open dialog is
        // another window's, and its question keeps waiting for its own page.
        sizeBefore = Dialog->size();
        main->Page()->runJavaScript(QStringLiteral(
            "Dialog.SetSize(200, 100, 0, 0); Dialog.DoYes(true); Dialog.DoOk(false); Dialog.DoCancel();"
            " Dialog.DoNo(); Dialog.DoClose()"));
        // Showing that nothing happens takes a fixed wait; there is no condition to wait for.
        SpinFor(800);
        openAfterMainPage = dialog && WebDialogForm == dialog && dialog->isVisible();
        if (!dialog)
            return;
        sizeAfter = dialog->size();

        // The dialog's page maximizes, restores and minimizes the dialog,
        // never the main window behind it.
        dialog->Page()->runJavaScript(QStringLiteral("Window.Maximized()"));
        // Both the state and the real width must change, so a dialog merely flagged as maximized
        // does not pass. The pointer is tested again because the dialog could go while events run.
        dialogMaximized = WaitUntil([&] { return dialog && dialog->isMaximized() && dialog->width() > sizeBefore.width(); },
                                    5000);
        mainMaximized = main->isMaximized();
        if (!dialog)
            return;
        // The same call as before; on a maximized dialog it restores.
        dialog->Page()->runJavaScript(QStringLiteral("Window.Maximized()"));
        dialogNormalAgain = WaitUntil([&] { return dialog && !dialog->isMaximized(); }, 5000);
        if (!dialog)
            return;
        dialog->Page()->runJavaScript(QStringLiteral("Window.Minimized()"));
        dialogMinimized = WaitUntil([&] { return dialog && dialog->isMinimized(); }, 5000);
        mainMinimized = main->isMinimized();
        if (dialog)
            dialog->Page()->runJavaScript(QStringLiteral("Dialog.DoYes(false)"));
    });
    // The result tells the pages apart: the dialog's own page sends DoYes(false), giving drYes,
    // while the main page's DoYes(true) would have given drYesChecked.
    EXPECT_EQ(WebConfirmDlg(QStringLiteral("确实要删除选中的任务吗？"), QStringLiteral("同时删除文件"), QString()),
              Platform::drYes);
    EXPECT_TRUE(openAfterMainPage);
    EXPECT_EQ(sizeAfter, sizeBefore);
    EXPECT_TRUE(dialogMaximized);
    EXPECT_FALSE(mainMaximized);
    EXPECT_TRUE(dialogNormalAgain);
    EXPECT_TRUE(dialogMinimized);
    EXPECT_FALSE(mainMinimized);
    EXPECT_TRUE(main->isVisible());

    // With no dialog open the main page's Dialog calls still do nothing.
    main->Page()->runJavaScript(QStringLiteral("Dialog.DoClose(); Dialog.DoOk(true)"));
    SpinFor(300);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(WebDialogForm, nullptr);
    TWebWindowForm::SetMainWindow(nullptr);
}

// Most titles are deliberately at odds with the type: a confirmation titled with the error type's
// default must still show "question", which an icon chosen by title would get wrong. The last row
// leaves the title to the type.
TEST_F(WebDialogTest, TheIconFollowsTheTypeWhateverTheTitle)
{
    const struct
    {
        TDialogType Type;
        const char *Title;
        const char *Icon;
    } cases[] = {
        {dtError, "删除失败", "error"},
        {dtWarning, "确认", "warning"},
        {dtConfirmation, "错误", "question"},
        {dtInformation, "警告", "info"},
        {dtConfirmation, "", "question"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Title);
        QString icon;
        WhenDialogShown(&PageShowsSettings, [&](TWebDialogForm *Dialog) {
            icon = PageEval(Dialog->Page(), QStringLiteral("document.getElementById('icon').getAttribute('data-kind')"))
                       .toString();
            Dialog->close();
        });
        // The title holds non-ASCII characters and needs fromUtf8; the icon names are plain ASCII,
        // so fromLatin1 is enough below. The dialog's result is of no interest here.
        WebMessageDlg(QStringLiteral("消息"), QString(), c.Type, QString::fromUtf8(c.Title), false);
        EXPECT_EQ(icon, QString::fromLatin1(c.Icon));
    }
}
