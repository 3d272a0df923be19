/*
 * Shows a web page as a modal dialog and returns the button chosen. WebMessageDlg and
 * WebConfirmDlg pick title and buttons, ShowWebDialog creates and places the window, and ExecModal
 * waits in a nested event loop. Once the page has loaded it is given the settings; its button
 * calls come back through ExecuteCall to the Do methods, which store a result and end the loop.
 * WebDialogForm admits one dialog at a time, and GiveWay frees that place early for a message.
 */
#include "WebDialog.h"

#include "ExtensionJs.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>

#include <cmath>

// Not null while a dialog holds the place. GiveWay, ShowWebDialog and the destructor clear it,
// each only if it still points to their own dialog.
TWebDialogForm *WebDialogForm = nullptr;

namespace {

struct TDialogKind
{
    // UTF-8 bytes, to be read with QString::fromUtf8.
    const char *Title;
    TMsgDlgButtons Buttons;
};

TDialogKind DialogKind(TDialogType DlgType)
{
    switch (DlgType) {
    case dtWarning:
        return {"警告", MsgDlgButtons(mbYes, mbNo)};
    case dtError:
        return {"错误", MsgDlgButtons(mbOK)};
    case dtInformation:
        return {"消息", MsgDlgButtons(mbOK)};
    case dtConfirmation:
        return {"确认", MsgDlgButtons(mbYes, mbNo)};
    default:
        // A type the program does not know gets a plain message with OK.
        return {"消息", MsgDlgButtons(mbOK)};
    }
}

// In the default rounding mode halves go to the even neighbour: 749.5 gives 750, 432.5 gives 432.
int RoundHalfEven(double Value)
{
    return int(std::nearbyint(Value));
}

} // namespace

// A 421 by 215 dialog in a 1920 by 1080 area at 0,0 lands at 750,432. A dialog larger than the
// area gets a negative offset, so it overhangs both sides equally.
QPoint CentredPosition(const QRect &Area, const QSize &Size)
{
    return QPoint(Area.left() + RoundHalfEven((Area.width() - Size.width()) / 2.0),
                  Area.top() + RoundHalfEven((Area.height() - Size.height()) / 2.0));
}

TWebDialogForm::TWebDialogForm() : TWebWindowForm(QStringLiteral("Dialog"))
{
    resize(421, 215);
}

TWebDialogForm::~TWebDialogForm()
{
    if (WebDialogForm == this)
        WebDialogForm = nullptr;
}

// FModalResult 0 means no answer yet. FLoop is null when the answer comes before ExecModal has
// started its loop; the stored value is then enough.
void TWebDialogForm::SetModalResult(Platform::TDialogResult Value)
{
    // Once it gave way, nothing its page still sends changes the answer.
    if (FGaveWay)
        return;
    FModalResult = Value;
    if (FLoop)
        FLoop->quit();
}

// The ticked state comes from the page's argument alone; FSettings is not consulted. DoYes and
// DoNo work the same way.
void TWebDialogForm::DoOk(bool IsShift)
{
    SetModalResult(IsShift ? Platform::drOkChecked : Platform::drOk);
}

void TWebDialogForm::DoCancel()
{
    SetModalResult(Platform::drCancel);
}

void TWebDialogForm::DoYes(bool IsShift)
{
    SetModalResult(IsShift ? Platform::drYesChecked : Platform::drYes);
}

void TWebDialogForm::DoNo(bool IsShift)
{
    SetModalResult(IsShift ? Platform::drNoChecked : Platform::drNo);
}

void TWebDialogForm::GiveWay()
{
    // The modal loop ends once the caller's nested work returns; hidden now,
    // the dialog no longer holds the screen or keeps the program's last
    // window open.
    SetModalResult(Platform::drCancel);
    // Set only after SetModalResult, which would otherwise ignore the Cancel.
    FGaveWay = true;
    hide();
    if (WebDialogForm == this)
        WebDialogForm = nullptr;
}

// The radii are full widths and heights of the corner ellipse, hence the halving: 20 gives a curve
// of 10. If either is not positive the window becomes square again; a size that is not positive
// changes nothing.
void TWebDialogForm::SetSize(int Width, int Height, int RadiusX, int RadiusY)
{
    if (Width <= 0 || Height <= 0)
        return;
    resize(Width, Height);
    if (RadiusX > 0 && RadiusY > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, Width + 1, Height + 1), RadiusX / 2.0, RadiusY / 2.0);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        clearMask();
    }
}

Platform::TDialogResult TWebDialogForm::ExecModal()
{
    FModalResult = 0;
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    // An answer may arrive while the window is being shown, before there is a loop to quit;
    // entering the loop then would wait for an answer already given.
    if (FModalResult == 0) {
        QEventLoop loop;
        FLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        FLoop = nullptr;
    }
    hide();
    // The loop can also end without an answer, for instance when the application quits; that
    // counts as Cancel.
    return FModalResult == 0 ? Platform::drCancel : Platform::TDialogResult(FModalResult);
}

bool TWebDialogForm::ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result)
{
    if (const auto *run = std::get_if<TDialogFunction>(&Function.Handler)) {
        Result = (*run)(*this, Args);
        return true;
    }
    return TWebWindowForm::ExecuteCall(Function, Args, Result);
}

void TWebDialogForm::crmLoadEnd(bool Ok)
{
    TWebWindowForm::crmLoadEnd(Ok);
    // Sent from here because SetDialog exists only once the page has loaded. The JSON is spliced
    // in as an object literal.
    ExecuteScript(QStringLiteral("SetDialog(") + DialogToJson(FSettings) + u')');
}

void TWebDialogForm::closeEvent(QCloseEvent *Event)
{
    // Closing the window is the Cancel of the dialog.
    if (FModalResult == 0)
        SetModalResult(Platform::drCancel);
    Event->accept();
}

Platform::TDialogResult ShowWebDialog(const QString &Msg, const QString &CheckText, TDialogType DlgType,
                                      const QString &Title, int Left, int Top, TMsgDlgButtons Buttons,
                                      bool CheckValue, const QString &CheckedMsg)
{
    if (WebDialogForm)
        return Platform::drCancel;
    // The nested loop may destroy the dialog; the QPointer then reads null and the delete below
    // does nothing.
    QPointer<TWebDialogForm> dialog = new TWebDialogForm();
    WebDialogForm = dialog;
    Platform::TDialogResult result = Platform::drCancel;
    try {
        if (Left == -1 || Top == -1) {
            TWebWindowForm *main = TWebWindowForm::MainWindow();
            QRect area;
            if (main && main->isVisible())
                area = main->frameGeometry();
            else if (QScreen *screen = QGuiApplication::primaryScreen())
                area = screen->geometry();
            dialog->move(CentredPosition(area, dialog->size()));
        } else {
            dialog->move(Left, Top);
        }
        TDialogSettings settings;
        settings.Title = Title;
        settings.Msg = Msg;
        settings.Check.Text = CheckText;
        settings.Check.Value = CheckValue;
        // Without a caption there is no box to tick, so the alternative message is dropped.
        settings.CheckedMsg = CheckText.isEmpty() ? QString() : CheckedMsg;
        settings.Buttons = Buttons;
        settings.Type = DlgType;
        // Must come before ExecModal, whose loop delivers the load end that sends these settings.
        dialog->SetSettings(settings);
        result = dialog->ExecModal();
    } catch (...) {
        result = Platform::drCancel;
    }
    // After GiveWay the pointer may already belong to a newer dialog, which must not lose its
    // place.
    if (WebDialogForm == dialog)
        WebDialogForm = nullptr;
    delete dialog.data();
    return result;
}

Platform::TDialogResult WebMessageDlg(const QString &Msg, const QString &CheckText, TDialogType DlgType,
                                      const QString &Title, bool CheckValue)
{
    const TDialogKind kind = DialogKind(DlgType);
    const QString title = Title.isEmpty() ? QString::fromUtf8(kind.Title) : Title;
    return ShowWebDialog(Msg, CheckText, DlgType, title, -1, -1, kind.Buttons, CheckValue);
}

Platform::TDialogResult WebConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title,
                                      const QString &CheckedMsg)
{
    const TDialogKind kind = DialogKind(dtConfirmation);
    const QString title = Title.isEmpty() ? QString::fromUtf8(kind.Title) : Title;
    return ShowWebDialog(Msg, CheckText, dtConfirmation, title, -1, -1, kind.Buttons, false, CheckedMsg);
}

void WebShowMessage(const QString &Msg)
{
    // The open dialog is answered with Cancel, but its caller resumes only after this message is
    // closed, because the message's loop runs on top of it. Without GiveWay, ShowWebDialog would
    // return at once and the message would not appear.
    if (TWebDialogForm *open = WebDialogForm)
        open->GiveWay();
    WebMessageDlg(Msg, QString(), dtInformation, QString(), false);
}
