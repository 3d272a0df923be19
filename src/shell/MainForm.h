#pragma once
// The main window and its controller: shows the main page (ui/Index),
// forwards to the page what the session, the main data module, the three
// task lists and the trial speed-up report (its handlers below, which the
// program's wiring installs: AppWiring.h), shows the total
// download speed every second, asks before closing while downloads run,
// stops everything in order when it closes, and obeys the service's two
// commands: a forced upgrade (the upgrader Renewer from the program folder)
// and a forced exit when the account signs in elsewhere. Answers the
// actions of the page's Application, Downloading, Downloaded, Recycled and
// Setting objects (their handlers are the script API's), and the rest as
// every window.
//
// The data modules (MainDataDM, TelnetDataDM, DownDataDM) are created before
// the window and destroyed after it; any of them may be missing (then its
// part is skipped).
//
// Threads. Created, closed and destroyed on the UI thread, where the timer,
// the close question and the session's events run too. The list, task,
// validation and trial handlers also run on worker threads; they only build
// page calls (see WebUi.h). The destructor fires OnDestroying first, before
// anything of the window goes: the wiring removes the handlers there (each
// removal waits for a call running on another thread), so none can reach the
// window once it is gone.
#include "Event.h"
#include "WebUi.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>

class QTimer;
class TDesktopNotifier;
class TDownSongTask;
class TDownSongTaskList;
class TTrayIcon;
struct TUpgradeInfo;

class TMainForm : public TWebUiForm
{
    Q_OBJECT

public:
    // Creates the window (name "Index", 1024 x 670, at least 1024 x 650,
    // the application's title) and starts the one-second timer.
    TMainForm();
    ~TMainForm() override;

    bool ForcedExit() const { return FForcedExit; }

    // The list name the page knows a list by: "Downloading", "Downloaded",
    // "Recycled"; "" for anything else.
    static QString ListName(const TDownSongTaskList *List);
    // The upgrader's arguments for an upgrade command: {Url, "/s"} when
    // Necessary is 1, {Url, "/i"} when 2, {Url} otherwise.
    static QStringList RenewerArguments(const TUpgradeInfo &Info);
    // The total speed text of a speed in bytes per second: kilobytes rounded
    // half to even, "%dKB/s".
    static QString SpeedText(double BytesPerSecond);

    // The tray icon and the desktop notifier (tests drive their verbs).
    TTrayIcon *TrayIcon() const { return FTray; }
    TDesktopNotifier *Notifier() const { return FNotifier; }
    // The tray's tooltip for a total speed and the limit in force.
    static QString TrayToolTip(const QString &SpeedText, bool Paused, const QString &Until, bool HourLimit);

    // The session's commands (also for tests).
    void DoUpgradeCommand(const TUpgradeInfo &UpgradeInfo);
    void DoOfflineCommand();

    // The program's end asked from outside (a termination signal: the
    // desktop session ends, a service manager stops it): a dialog that is
    // open gives way (answered as closed), and the window closes as after a
    // confirmed close, without the question: the session and the downloads
    // stop, the sign-out goes out, the loop ends.
    void CloseWithoutQuestion();

    // Handlers of the modules' events; the list and task ones run on any
    // thread.
    void ListTasksAdded(TDownSongTaskList *Sender, const QList<TDownSongTask *> &DownTasks);
    void ListTasksDeleted(TDownSongTaskList *Sender, const QString &TaskNumbers);
    void ListTasksCleared(TDownSongTaskList *Sender);
    void DownloadingTaskUpdated(TDownSongTask *DownTask, const QString &ChangedFields);
    void DownloadingValidated(int Invalid);
    void DownloadingRefused(const QString &TaskNumbers, const QString &Text);
    void TasteCountDown(int Seconds, const QString &Hint);

    // Fired on the UI thread as the destructor begins, the window still
    // whole; its handler must not clear this event.
    TEvent<> OnDestroying;
    bool Destroying() const { return FDestroying; }

    // The texts of the close question and the forced commands.
    static const QString CloseQuestion;
    static const QString UpgradeMessage;
    static const QString OfflineMessage;
    // The offline order as shown: OfflineMessage, then what happens to the
    // Running downloads (none: nothing more).
    static QString OfflineText(int Running);
    // The setting that holds the downloads a forced end stopped; the first
    // signed-in second of the next start books them again and clears it.
    static const QString ResumeSettingKey;

protected:
    // The actions of Application, Downloading, Downloaded, Recycled and
    // Setting; the rest as every window. The deferred list operations run
    // one at a time in post order, in this window's own queue: one that the
    // queue reaches while another waits for its confirmation runs after it;
    // one that fails is logged and the queue goes on.
    bool ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    void FormDestroy();
    void tmrMainTimer();

    // Stops the session and the downloads for a forced end.
    void StopForForcedExit();
    // Books again the downloads a forced end stopped, once a user is signed in.
    void ResumeStoppedDownloads();
    // close(), or, while the close question is on screen (its dialog gave
    // way), the close that follows once the question has returned.
    void RequestClose();
    // Starts Renewer from the program folder, detached, without a shell;
    // nothing when it is not there.
    static void StartRenewer(const QStringList &Arguments);

    bool FDestroying = false;
    bool FForcedExit = false;
    bool FClosed = false;
    bool FNoQuestion = false;      // closing without the close question
    bool FInCloseQuery = false;    // the close question is being asked
    bool FCloseAfterQuery = false; // a forced end came while it was asked

    // The desktop extras: tray icon, notifications, closing to the tray.
    // Wired in these two functions only, created before the handlers (the
    // task handler reports to the notifier from worker threads).
    void WireDesktopExtras();
    void UnwireDesktopExtras();
    // Any thread: a finished or failed task for the notifier.
    void NotifyTaskChange(TDownSongTask *DownTask, const QString &ChangedFields);
    void ShowFromTray();
    void QuitFromTray();
    // Whether closing the window only hides it: the setting is on and the
    // desktop shows the tray icon to come back by.
    bool ClosesToTray() const;
    TTrayIcon *FTray = nullptr;
    TDesktopNotifier *FNotifier = nullptr;
    bool FQuitFromTray = false;
    std::mutex FNotifiedLock;
    QHash<QString, int> FNotifiedEnds;  // task number -> the end state notified
    QTimer *tmrMain = nullptr;
};

// The one main window; null before it is created and after it is gone.
extern TMainForm *MainForm;
