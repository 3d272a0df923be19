#pragma once
// The base of every window of the program: a borderless top-level window
// filled by one browser view that shows a page of the program folder's ui/.
//
// The page is chosen by the window's name N: ui/N.g8 (a packed page) when it
// exists, else ui/N.html; both are loaded through the "local" scheme
// (local://app/ui/N.g8), never as file: addresses, so the page runs with web
// security on and the script bridge knows it for the program's own.
//
// The page drives the window through the seven script objects; the bridge
// hands each call to the window whose page made it (ReceiveCall, UI thread),
// and the window answers what is its own (ExecuteCall): every window the
// Window functions, for itself, and the queries of the five main objects;
// the message dialog adds Dialog, the main window the actions of the main
// objects. A call no window class answers is ignored (a Dialog call from the
// main page, a list action from the dialog's page). No context menu
// ever opens; links that ask for a new window (target="_blank",
// window.open) never open one inside the program: they go to the desktop's
// browser as Window.DoHyperlink would.
//
// Threads: create, use and destroy on the UI thread.
#include <QString>
#include <QVariantList>
#include <QWidget>

#include <functional>

class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;
struct TScriptFunction;

// A call to be carried out later from the window's own event queue.
struct TKovaFunction
{
    QString ClassName;  // browser-side class, "TExtensionDownloading"
    QString FuncName;   // "DeleteTasks"
    QString Param;      // the call's single text argument, or ""
};

// Runs the calls handed to it one at a time, in the order handed: a call
// that arrives while another runs (a modal confirmation of that one lets the
// window's queue go on) waits until the running one is done. A call that
// throws is logged and the rest go on; the queue stays usable whatever a
// call does. One queue per window that owns it.
class TSerialCallQueue
{
public:
    using TRunner = std::function<void(const TKovaFunction &)>;
    void Run(const TKovaFunction &Call, const TRunner &Runner);
    bool Running() const { return FRunning; }

private:
    bool FRunning = false;
    QList<TKovaFunction> FWaiting;
};

class TWebWindowForm : public QWidget
{
    Q_OBJECT

public:
    // Creates the window (borderless, its browser filling it) and loads the
    // page of WindowName ("index" when empty).
    explicit TWebWindowForm(const QString &WindowName, QWidget *Parent = nullptr);
    ~TWebWindowForm() override;

    QWebEnginePage *Page() const;

    // One call of this window's page, as the bridge forwards it (Args
    // already checked against the function's parameters): a query or an
    // immediate action runs now (ExecuteCall); a deferred action is posted to
    // the window's own queue and runs from there. Answers a query's (or an
    // answered action's) result; an empty value for other actions and for
    // calls this window does not answer.
    QVariant ReceiveCall(const TScriptFunction &Function, const QVariantList &Args);

    // Posts a call to the window's own event queue; calls run in post order,
    // each after the event that posted it has returned, through ExecuteCall.
    // A call without a function of that class and name is dropped.
    void DeferCall(const QString &ClassName, const QString &FuncName, const QString &Param);

    // The address of the page of a window name: local://app/ui/N.g8 when the
    // packed page exists, else local://app/ui/N.html.
    static QString PageAddress(const QString &WindowName);

    // The application's main window (closing it ends the program); null
    // before one is set and after it is gone.
    static TWebWindowForm *MainWindow();
    static void SetMainWindow(TWebWindowForm *Window);

    // Makes the browser profile of every program window (cache and storage
    // in the user's folders, the "local" scheme installed): once, before the
    // first window; Owner frees it after the last.
    static QWebEngineProfile *CreateProfile(QObject *Owner);

    // Opens Href outside the program when it is an http, https or mailto
    // address (through the desktop, no shell); false for anything else.
    static bool OpenHyperlink(const QString &Href);

protected:
    // The deferred calls of this window that must not overlap (the list
    // operations with their confirmations).
    TSerialCallQueue &SerialCalls() { return FSerialCalls; }
    // Carries Function out now when this window answers it, Result its
    // answer; false when this window does not. This window answers the
    // Window functions, for itself, and the queries of the five main objects;
    // derived windows answer their own and hand the rest on. Deferred
    // functions arrive here from the window's queue.
    virtual bool ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result);
    // After a load end of the main frame: derived windows call it first.
    virtual void crmLoadEnd(bool Ok);
    // Runs Code in the page's main frame; nothing when there is no page.
    void ExecuteScript(const QString &Code);

private:
    // A deferred call reaching the front of the queue.
    void WMDeferredCall(const TKovaFunction &Call);

    QString FWindowName;
    QWebEngineView *crm = nullptr;
    TSerialCallQueue FSerialCalls;
};
