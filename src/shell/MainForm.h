#pragma once
// The main window and its controller: shows the main page (ui/Index),
// forwards to the page what the session, the main data module, the three
// task lists and the trial speed-up report (its handlers below, which the
// program's wiring installs: AppWiring.h), shows the total
// download speed every second, asks before closing while downloads run,
// stops everything in order when it closes, and obeys the service's two
// commands: a forced upgrade (the upgrader Renewer from the program folder)
// and a forced exit when the account signs in elsewhere. Carries out the
// page's Application, Downloading, Downloaded, Recycled and Setting calls
// (through the script API) before the window's own.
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

#include <QString>
#include <QStringList>

class QTimer;
class TDownSongTaskList;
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

    void ExecuteCall(const QString &Name, const QVariantList &Args) override;

    // The list name the page knows a list by: "Downloading", "Downloaded",
    // "Recycled"; "" for anything else.
    static QString ListName(const TDownSongTaskList *List);
    // The upgrader's arguments for an upgrade command: {Url, "/s"} when
    // Necessary is 1, {Url, "/i"} when 2, {Url} otherwise.
    static QStringList RenewerArguments(const TUpgradeInfo &Info);
    // The total speed text of a speed in bytes per second: kilobytes rounded
    // half to even, "%dKB/s".
    static QString SpeedText(double BytesPerSecond);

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
    void TasteCountDown(int Seconds, const QString &Hint);

    // Fired on the UI thread as the destructor begins, the window still
    // whole; its handler must not clear this event.
    TEvent<> OnDestroying;
    bool Destroying() const { return FDestroying; }

    // The texts of the close question and the forced commands.
    static const QString CloseQuestion;
    static const QString UpgradeMessage;
    static const QString OfflineMessage;

protected:
    void WMDeferredCall(const TKovaFunction &Call) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    void FormDestroy();
    void tmrMainTimer();

    // Stops the session and the downloads for a forced end.
    void StopForForcedExit();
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
    QTimer *tmrMain = nullptr;
};

// The one main window; null before it is created and after it is gone.
extern TMainForm *MainForm;
