/*
 * Asks a question in a modal browser window and hands the answer back as a number. WebMessageDlg
 * chooses title and buttons by type; ShowWebDialog creates the form, gives it its settings and
 * runs ExecModal, whose nested event loop lasts until a button, a close or GiveWay stores a result
 * through SetModalResult. WebDialogForm names the dialog in charge; ShowWebDialog and the form
 * both clear it, each only while it still points at their own dialog.
 */
#include "WebDialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>

#include <cmath>

TWebDialogForm *WebDialogForm = nullptr;

namespace {

struct TDialogType
{
    const char *Title;
    TMsgDlgButtons Buttons;
};

TDialogType DialogType(int DlgType)
{
    switch (DlgType) {
    case 0:
        return {"警告", MsgDlgButtons(mbYes, mbNo)};
    case 1:
        return {"错误", MsgDlgButtons(mbOK)};
    case 2:
        return {"消息", MsgDlgButtons(mbOK)};
    case 3:
        return {"确认", MsgDlgButtons(mbYes, mbNo)};
    default:
        // A type the program does not know gets a plain message with OK.
        return {"消息", MsgDlgButtons(mbOK)};
    }
}

int RoundHalfEven(double Value)
{
    return int(std::nearbyint(Value));
}

} // namespace

// A 421 by 215 dialog in a 1920 by 1080 area at 0,0: 749.5 becomes 750 and 432.5 becomes 432, both
// the even neighbour.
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

void TWebDialogForm::SetModalResult(int Value)
{
    // Once it gave way, nothing its page still sends changes the answer.
    if (FGaveWay)
        return;
    FModalResult = Value;
    // No loop runs yet if the result comes during show(); ExecModal then sees the result and
    // starts none.
    if (FLoop)
        FLoop->quit();
}

void TWebDialogForm::DoOk(bool IsShift)
{
    SetModalResult(IsShift ? 3 : 1);
}

void TWebDialogForm::DoCancel()
{
    SetModalResult(2);
}

void TWebDialogForm::DoYes(bool IsShift)
{
    SetModalResult(IsShift ? 8 : 6);
}

void TWebDialogForm::DoNo(bool IsShift)
{
    SetModalResult(IsShift ? 9 : 7);
}

void TWebDialogForm::GiveWay()
{
    // The modal loop ends once the caller's nested work returns; hidden now,
    // the dialog no longer holds the screen or keeps the program's last
    // window open.
    SetModalResult(2);
    // Set after the result, because SetModalResult ignores whatever comes once this flag is on.
    FGaveWay = true;
    hide();
    // Cleared now, since ShowWebDialog declines while it is set and the replacing message opens
    // before this dialog is deleted.
    if (WebDialogForm == this)
        WebDialogForm = nullptr;
}

void TWebDialogForm::SetSize(int Width, int Height, int RadiusX, int RadiusY)
{
    if (Width <= 0 || Height <= 0)
        return;
    resize(Width, Height);
    if (RadiusX > 0 && RadiusY > 0) {
        QPainterPath path;
        // The radii given are halved: 20 by 20 rounds each corner with a radius of 10.
        path.addRoundedRect(QRectF(0, 0, Width + 1, Height + 1), RadiusX / 2.0, RadiusY / 2.0);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        clearMask();
    }
}

int TWebDialogForm::ExecModal()
{
    FModalResult = 0;
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    if (FModalResult == 0) {
        QEventLoop loop;
        FLoop = &loop;
        loop.exec(QEventLoop::DialogExec);
        // The loop is a local of this block; a result set later must not reach it.
        FLoop = nullptr;
    }
    hide();
    return FModalResult == 0 ? 2 : FModalResult;
}

void TWebDialogForm::crmLoadEnd(bool Ok)
{
    TWebWindowForm::crmLoadEnd(Ok);
    // SetSettings sends nothing itself, so settings changed after this reach the page only at
    // another load end.
    ExecuteScript(QStringLiteral("SetDialog(") + DialogToJson(FSettings) + u')');
}

void TWebDialogForm::closeEvent(QCloseEvent *Event)
{
    // Closing the window is the Cancel of the dialog.
    if (FModalResult == 0)
        SetModalResult(2);
    Event->accept();
}

int ShowWebDialog(const QString &Msg, const QString &CheckText, int DlgType, const QString &Title, int Left, int Top,
                  TMsgDlgButtons Buttons, bool CheckValue)
{
    Q_UNUSED(DlgType);
    if (WebDialogForm)
        return 2;
    QPointer<TWebDialogForm> dialog = new TWebDialogForm();
    WebDialogForm = dialog;
    int result = 2;
    // An exception counts as Cancel, and the clean-up below still runs.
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
        settings.Buttons = Buttons;
        dialog->SetSettings(settings);
        result = dialog->ExecModal();
    } catch (...) {
        result = 2;
    }
    // After GiveWay the global is null or may name the dialog that took over, which must stay
    // registered.
    if (WebDialogForm == dialog)
        WebDialogForm = nullptr;
    delete dialog.data();
    return result;
}

int WebMessageDlg(const QString &Msg, const QString &CheckText, int DlgType, const QString &Title, bool CheckValue)
{
    const TDialogType type = DialogType(DlgType);
    const QString title = Title.isEmpty() ? QString::fromUtf8(type.Title) : Title;
    return ShowWebDialog(Msg, CheckText, DlgType, title, -1, -1, type.Buttons, CheckValue);
}

int WebConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title)
{
    return WebMessageDlg(Msg, CheckText, 3, Title, false);
}

void WebShowMessage(const QString &Msg)
{
    // GiveWay clears the global, so the message below is not declined. The older ShowWebDialog
    // call returns its 2 only after this message's own loop has ended.
    if (TWebDialogForm *open = WebDialogForm)
        open->GiveWay();
    WebMessageDlg(Msg, QString(), 2, QString(), false);
}
