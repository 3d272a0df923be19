#pragma once
// The base of every window of the program: a borderless top-level window
// filled by one browser view that shows a page of the program folder's ui/.
//
// The page is chosen by the window's name N: ui/N.g8 (a packed page) when it
// exists, else ui/N.html; both are loaded through the "local" scheme
// (local://app/ui/N.g8), never as file: addresses, so the page runs with web
// security on and the script bridge knows it for the program's own.
//
// The page drives the window through the seven script objects; each call the
// bridge forwards arrives at ExecuteCall on the UI thread. No context menu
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

    QString WindowName() const { return FWindowName; }
    // The browser view.
    QWebEngineView *Browser() const { return crm; }
    QWebEnginePage *Page() const;

    // Carries out one forwarded script call on the UI thread. Name is the
    // renderer class and function ("TExtensionJsWindow.Move"); Args are
    // already checked against the function's parameters. This window knows
    // Window and Dialog; derived windows add their objects and hand the
    // rest on. Unknown names are ignored.
    virtual void ExecuteCall(const QString &Name, const QVariantList &Args);

    // Posts a call to the window's own event queue; calls run in post order,
    // each after the event that posted it has returned.
    void DeferCall(const QString &ClassName, const QString &FuncName, const QString &Param);

    // The address of the page of a window name: local://app/ui/N.g8 when the
    // packed page exists, else local://app/ui/N.html.
    static QString PageAddress(const QString &WindowName);

    // The application's main window (closing it ends the program); null
    // before one is set and after it is gone.
    static TWebWindowForm *MainWindow();
    static void SetMainWindow(TWebWindowForm *Window);

    // The browser profile of every program window (cache and storage in the
    // user's folders, the "local" scheme installed); made once by
    // CreateProfile before the first window, freed after the last.
    static QWebEngineProfile *Profile();
    static QWebEngineProfile *CreateProfile(QObject *Owner);

    // Every live program window, for the bridge.
    static QList<TWebWindowForm *> Windows();

    // The deferred calls of this window that must not overlap (the list
    // operations with their confirmations).
    TSerialCallQueue &SerialCalls() { return FSerialCalls; }

    // Opens Href outside the program when it is an http, https or mailto
    // address (through the desktop, no shell); false for anything else.
    static bool OpenHyperlink(const QString &Href);

Q_SIGNALS:
    // The page (main frame) finished loading, after the window's own
    // load-end work.
    void PageLoaded(bool Ok);

protected:
    // After a load end of the main frame: derived windows call it first.
    virtual void crmLoadEnd(bool Ok);
    // A deferred call reaching the front of the queue. This window handles
    // ("TExtensionWindow", "Close"); derived windows handle theirs and hand
    // the rest on.
    virtual void WMDeferredCall(const TKovaFunction &Call);
    // Runs Code in the page's main frame; nothing when there is no page.
    void ExecuteScript(const QString &Code);

    void closeEvent(QCloseEvent *Event) override;

private:
    QString FWindowName;
    QWebEngineView *crm = nullptr;
    TSerialCallQueue FSerialCalls;
};
