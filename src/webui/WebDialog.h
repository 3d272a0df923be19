#pragma once
// The program's message dialog: a small modal browser window (page
// ui/Dialog) with a title, a message, an optional check box and buttons, and
// the functions through which the program asks a question or shows a
// message and gets the pressed button back.
//
// Results are Platform::TDialogResult: OK, OK with the box ticked, Cancel
// or closed, Yes, Yes with the box ticked, No, No with the box ticked. The
// dialog's page answers through the Dialog object, which only the dialog
// itself answers: a Dialog call of another window's page changes nothing.
//
// Threads: UI thread only.
//
// Failures: a page that never answers keeps the dialog open until its window
// is closed (Cancel); a dialog asked for while one is open answers Cancel at
// once (but see WebShowMessage).
#include "DesktopServices.h"
#include "KovaJson.h"
#include "WebWindow.h"

class QEventLoop;

class TWebDialogForm : public TWebWindowForm
{
    Q_OBJECT

public:
    TWebDialogForm();
    ~TWebDialogForm() override;

    // What the page shows once it has loaded.
    void SetSettings(const TDialogSettings &Value) { FSettings = Value; }

    // Ends the modal display with the result of the button.
    void DoOk(bool IsShift);
    void DoCancel();
    void DoYes(bool IsShift);
    void DoNo(bool IsShift);
    // Ends the modal display as closed (2) and hides the dialog at once: a
    // message that must be seen, or the program's end, takes its place.
    void GiveWay();
    // Sizes the dialog and rounds its corners.
    void SetSize(int Width, int Height, int RadiusX, int RadiusY);

    // Shows the dialog modally until a result is set or the window is
    // closed (drCancel); answers the result.
    Platform::TDialogResult ExecModal();

protected:
    // The Dialog functions, for this dialog; the rest as every window.
    bool ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result) override;
    void crmLoadEnd(bool Ok) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    void SetModalResult(Platform::TDialogResult Value);

    TDialogSettings FSettings;
    int FModalResult = 0;  // 0 while no result is set
    bool FGaveWay = false;
    QEventLoop *FLoop = nullptr;
};

// The dialog that is open; null when none is.
extern TWebDialogForm *WebDialogForm;

// Shows the dialog: Left or Top -1 centres it on the main window (on the
// screen without one). The page shows the type's kind (its icon) whatever
// the title says. Answers the result. While a dialog is open a second one is
// not shown: it answers drCancel (declined) at once (but see WebShowMessage).
Platform::TDialogResult ShowWebDialog(const QString &Msg, const QString &CheckText, TDialogType DlgType,
                                      const QString &Title, int Left, int Top, TMsgDlgButtons Buttons,
                                      bool CheckValue, const QString &CheckedMsg = QString());
// The type's buttons: warning and confirmation Yes, No; error and
// information OK. An empty title takes the type's own.
Platform::TDialogResult WebMessageDlg(const QString &Msg, const QString &CheckText, TDialogType DlgType,
                                      const QString &Title, bool CheckValue);
// A Yes/No question (a confirmation), box unticked; while it is ticked the
// message reads CheckedMsg (when given).
Platform::TDialogResult WebConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title,
                                      const QString &CheckedMsg = QString());
// A message with an OK button that must be seen (the service's orders that
// end the program): a dialog open at the time gives way to it, its question
// answered as closed (drCancel), instead of this message being declined
// unseen.
void WebShowMessage(const QString &Msg);

// The position that centres Size within Area: each half rounded to the
// nearest integer, ties to even.
QPoint CentredPosition(const QRect &Area, const QSize &Size);
