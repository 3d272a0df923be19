#pragma once
// The browser window that carries the program's calls into its page: one
// method per page function, each building the call's text and running it in
// the page's main frame. The main window derives from it.
//
// Every text argument reaches the page as a script string literal holding
// exactly that text (quotation marks, reverse solidus, line breaks, U+2028
// and U+2029 escaped), so a song name or an error text from the service is
// always data in the page and never becomes script. JSON objects and arrays
// (task items, the login result) are written by the JSON views, which escape
// their strings the same way, and go in as object literals.
//
// Threads. The page calls may be made on any thread. A call made on the UI
// thread goes into the page when the UI thread's current turn of its event
// loop ends, with the other calls made in it, as one script (each script the
// page runs costs it and the program more than a call's few lines, and a
// song's end alone is half a dozen calls); one made on another thread is built
// there and queued to the UI thread, so the calls of one thread reach the page
// in the order that thread made them. Calls that arrive before the page's first load end
// are dropped (the page asks for the state it needs once it is loaded), and
// a queued call whose window has gone in the meantime is dropped.
//
// A progress report of a task (UpdateTaskItem of "Progress,UsedTime,Speed"
// and nothing else) is held on the UI thread and goes into the page with the
// next call of any other kind (the total speed, once a second), in its
// script, or alone after at most HeldProgressMs: the page paints rows once a
// second anyway. A held report is never overtaken: any other call sends
// the held ones first, in the order they came; a newer report of the same
// task replaces its held one (the item is whole). The caller
// must keep the window alive while a method runs: the main window makes sure
// by removing its event handlers (which wait for a running handler) before it
// goes. Create, load and destroy the window on the UI thread.
#include "WebWindow.h"

#include <QList>
#include <QString>

#include <utility>

class QTimer;

#include <memory>

class TDownSongTask;
struct TLoginResult;

class TWebUiForm : public TWebWindowForm
{
    Q_OBJECT

public:
    explicit TWebUiForm(const QString &WindowName = QString(), QWidget *Parent = nullptr);
    ~TWebUiForm() override;

    // The session fetched the program's configuration.
    void InitWeb();
    // Work was refused because nobody is signed in.
    void ShowLoginBox();
    // A status text of the session. With RetryAt (milliseconds since the
    // epoch) above 0 the page counts down to it in place of "{n}" in the
    // text, by itself: no call each second.
    void ShowDebugHint(const QString &HintText, qint64 RetryAt = 0);
    // A login answer, successful or not.
    void DoLogInResult(const TLoginResult &LoginResult);
    // The total speed text, "123KB/s".
    void UpdateTotalSpeed(const QString &SpeedText);
    // The limit in force as the page shows it (the JSON of the limit's view,
    // as Downloading.GetSpeedLimit answers it). Sent only when it differs
    // from the last one sent since the page's last load end: the page asks
    // once when it starts and then only listens. UI thread.
    void UpdateSpeedLimit(const QString &LimitJson);
    void UpdateMyVip(int VipId);
    // A change of a task of the list ListName; ChangedFields as the task
    // reports them ("State,ErrorText"). Reads the task: call it while the
    // task cannot go (from its own report). A change the page shows nothing
    // of (PageShowsChange) makes no call.
    void UpdateTaskItem(const QString &ListName, const TDownSongTask *Task, const QString &ChangedFields);
    // Whether a change of these fields shows anywhere in the page: not when
    // it touches only the task's status log.
    static bool PageShowsChange(const QString &ChangedFields);
    // Whether a change of these fields is a progress report alone (and may
    // wait for the next call, see above).
    static bool IsProgressOnly(const QString &ChangedFields);
    // The longest a progress report waits for another call.
    static constexpr int HeldProgressMs = 1000;
    // Tasks added to ListName, as one array. Reads the tasks (see above).
    void AddTaskItems(const QString &ListName, const QList<TDownSongTask *> &Tasks);
    // TaskNumbers: the removed tasks' numbers, comma-separated.
    void DeleteTaskItems(const QString &ListName, const QString &TaskNumbers);
    void ClearTaskItems(const QString &ListName);
    // State 1: now in the downloading list; 2: removed from it.
    void UpdateSongItem(const QString &TaskNumbers, int State);
    void UpdateSongItems(const QList<TDownSongTask *> &Tasks, int State);
    // Songs that were not added (TaskNumbers comma-separated): the catalogue
    // hears they are not downloading, the operator reads Text.
    void RefuseSongItems(const QString &TaskNumbers, const QString &Text);
    // The trial's state (a TTasteDownStatus ordinal) and its hint.
    void UpdateTaste(int State, const QString &Hint);
    // The remembered download server keys changed (accepted or forgotten).
    void UpdateTlsPins();

    // Text as a script string literal with the same value.
    static QString ScriptString(const QString &Text);

    // Whether the page has finished its first load (page calls go through).
    bool PageReady() const { return FPageReady; }

protected:
    // Then SetEnabled("GoBack", 0|1) and SetEnabled("GoForward", 0|1); the
    // two are sent again whenever a navigation of any frame of the page
    // changes whether the window can go back or forward.
    void crmLoadEnd(bool Ok) override;
    // Runs Code in the page's main frame at the end of this turn (UI thread)
    // or queued (any other thread); dropped before the first load end and
    // after the window has gone.
    void RunPageCall(const QString &Code);
    // The same for a progress report of the task Key (held, see above).
    void RunProgressCall(const QString &Key, const QString &Code);

private:
    // What a queued call reaches the window through. Only the UI thread reads
    // or clears Form; other threads only copy the pointer to the gate.
    struct TGate
    {
        TWebUiForm *Form = nullptr;
    };
    // Both SetEnabled calls; unless Always, only when they differ from the
    // last ones sent.
    void SendNavigationState(bool Always);
    // UI thread: Code into the page, behind the held reports, with the other
    // calls of this turn.
    void ExecutePageCall(const QString &Code);
    // The calls of this turn as one script into the page.
    void SendBatch();
    // Code guarded, so that a call that throws lets the next ones of its script run.
    static QString Guarded(const QString &Code);
    void HoldProgressCall(const QString &Key, const QString &Code);
    // The held reports as one script (empty when none), and none held after.
    QString TakeHeldCalls();

    std::shared_ptr<TGate> FGate;
    // Held progress reports in the order they came, by task (UI thread only).
    QList<std::pair<QString, QString>> FHeld;
    QTimer *FHeldTimer = nullptr;
    // The calls made in this turn of the UI thread, guarded, in order (UI thread only).
    QString FBatch;
    QTimer *FBatchTimer = nullptr;
    bool FPageReady = false;  // UI thread only
    bool FSentNavigation = false, FSentBack = false, FSentForward = false;
    QString FSentLimit;  // UI thread only; empty: nothing sent since the load end
    QString FLastHintCall;  // UI thread only; the status line, sent again at a load end
};
