#pragma once
// The program's message dialog: a small modal browser window (page
// ui/Dialog) with a title, a message, an optional check box and buttons, and
// the functions through which the program asks a question or shows a
// message and gets the pressed button back.
//
// Results: 1 OK, 3 OK with the box ticked, 2 Cancel or closed, 6 Yes,
// 8 Yes with the box ticked, 7 No, 9 No with the box ticked.
//
// Threads: UI thread only.
#include "KovaJson.h"
#include "WebWindow.h"

class QEventLoop;

class TWebDialogForm : public TWebWindowForm
{
    Q_OBJECT

public:
    TWebDialogForm();
    ~TWebDialogForm() override;

    const TDialogSettings &Settings() const { return FSettings; }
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
    // closed (2); answers the result.
    int ExecModal();
    int ModalResult() const { return FModalResult; }

protected:
    void crmLoadEnd(bool Ok) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    void SetModalResult(int Value);

    TDialogSettings FSettings;
    int FModalResult = 0;
    bool FGaveWay = false;
    QEventLoop *FLoop = nullptr;
};

// The dialog that is open; null when none is.
extern TWebDialogForm *WebDialogForm;

// Shows the dialog: Left or Top -1 centres it on the main window (on the
// screen without one). Answers the result. While a dialog is open a second
// one is not shown: it answers 2 (declined) at once (but see WebShowMessage).
int ShowWebDialog(const QString &Msg, const QString &CheckText, int DlgType, const QString &Title, int Left, int Top,
                  TMsgDlgButtons Buttons, bool CheckValue);
// Type 0 warning (Yes, No), 1 error (OK), 2 information (OK), 3
// confirmation (Yes, No); an empty title takes the type's own.
int WebMessageDlg(const QString &Msg, const QString &CheckText, int DlgType, const QString &Title, bool CheckValue);
// A Yes/No question, box unticked.
int WebConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title);
// A message with an OK button that must be seen (the service's orders that
// end the program): a dialog open at the time gives way to it, its question
// answered as closed (2), instead of this message being declined unseen.
void WebShowMessage(const QString &Msg);

// The position that centres Size within Area: each half rounded to the
// nearest integer, ties to even.
QPoint CentredPosition(const QRect &Area, const QSize &Size);
