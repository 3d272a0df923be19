#pragma once
// The program's wiring: the one place where the modules are connected to each
// other and to the main window. The modules know only the layers below them
// and announce what happens through events; who hears what is decided here.
//
//   session (TTelnetDataDM)
//     OnGrantedSpeed ............ downloads: SetRatedTotalDownSpeed
//     OnTasteOffer .............. downloads: ApplyTasteOffer (trial set up)
//     OnReadTraffic ............. downloads: ActualTotalDownSpeed, TrafficInfo
//     AppUrls ................... script bridge: the service origins it trusts
//   trial (TDownTaste)
//     OnReport .................. session: AddObjectCount (actions 61, 62)
//   window (TMainForm), while attached
//     main data OnVipChanged .... UpdateMyVip
//     session SuccessedPrepare .. InitWeb
//     session OnTelnetHint ...... ShowDebugHint
//     session AfterLogIn ........ DoLogInResult
//     session ReceivedUpgradeCommand / ReceivedOfflineCommand
//                                 DoUpgradeCommand / DoOfflineCommand
//     lists AfterTaskAdd / AfterTaskDelete / AfterTaskClear
//                                 ListTasksAdded / ListTasksDeleted / ListTasksCleared
//                                 (an add to the downloading list: downloads StartSoon)
//     downloading OnTaskUpdated . DownloadingTaskUpdated
//                                 (a change of State: downloads StartSoon)
//     downloading OnValidate .... DownloadingValidated (the login box)
//     downloading OnRefuse ...... DownloadingRefused (songs not added)
//     trial OnCountDown / OnStatusChanged
//                                 TasteCountDown / UpdateTaste
//   and, once the window is attached, the session starts.
//
// Any module may be missing (null); its connections are then skipped. The
// wiring is made after the modules and goes before them (it clears their
// events as it goes).
//
// Threads. Create, attach, detach and destroy on the UI thread. The handlers
// run where their events fire: the session's on the UI thread; the lists',
// the tasks' and the trial's also on batch, worker and countdown threads.
// Removing a handler waits for a call of it that is running on another
// thread, so once DetachWindow (or the destructor) has returned no handler
// reaches the window or a module any more. A window that is destroyed while
// attached detaches itself first (its OnDestroying).
//
// Nothing here fails: connecting and disconnecting cannot, and a missing
// module is skipped. What a handler throws goes to the module that fired the
// event, as that module's header says.
class TDownDataDM;
class TMainDataDM;
class TMainForm;
class TTelnetDataDM;

class TAppWiring
{
public:
    // Connects the session, the downloads and the trial to each other and
    // the script bridge to the session's addresses.
    TAppWiring(TMainDataDM *MainData, TTelnetDataDM *Session, TDownDataDM *Downloads);
    // Detaches the window, then removes every connection of the modules.
    ~TAppWiring();
    TAppWiring(const TAppWiring &) = delete;
    TAppWiring &operator=(const TAppWiring &) = delete;

    // Installs the window's handlers, in the order above, then starts the
    // session. A window attached before is detached first.
    void AttachWindow(TMainForm *Window);
    // Removes the window's handlers; nothing when none is attached.
    void DetachWindow();
    TMainForm *Window() const { return FWindow; }

private:
    TMainDataDM *const FMainData;
    TTelnetDataDM *const FSession;
    TDownDataDM *const FDownloads;
    TMainForm *FWindow = nullptr;
};
