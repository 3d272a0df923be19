#include "AppWiring.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownTaste.h"
#include "MainData.h"
#include "MainForm.h"
#include "ScriptBridge.h"
#include "TelnetData.h"

namespace {

// The three task lists whose events the page follows (those that exist).
QList<TDownSongTaskList *> TaskLists(TDownDataDM *Downloads)
{
    QList<TDownSongTaskList *> lists;
    if (!Downloads)
        return lists;
    for (TDownSongTaskList *list : {static_cast<TDownSongTaskList *>(Downloads->Downloading()),
                                    static_cast<TDownSongTaskList *>(Downloads->Downloaded()),
                                    static_cast<TDownSongTaskList *>(Downloads->Recycled())})
        if (list)
            lists << list;
    return lists;
}

TDownTaste *TasteOf(TDownDataDM *Downloads)
{
    return Downloads ? Downloads->DownTaste() : nullptr;
}

} // namespace

TAppWiring::TAppWiring(TMainDataDM *MainData, TTelnetDataDM *Session, TDownDataDM *Downloads)
    : FMainData(MainData), FSession(Session), FDownloads(Downloads)
{
    if (FSession && FDownloads) {
        TDownDataDM *downloads = FDownloads;
        FSession->OnGrantedSpeed.Set([downloads](double Speed) { downloads->SetRatedTotalDownSpeed(Speed); });
        FSession->OnTasteOffer.Set([downloads](const TTasteDown &Offer) { downloads->ApplyTasteOffer(Offer); });
        FSession->OnReadTraffic.Set([downloads](double &Actual, QString &Traffic) {
            Actual = downloads->ActualTotalDownSpeed();
            Traffic = downloads->TrafficInfo();
        });
        if (TDownTaste *taste = TasteOf(FDownloads)) {
            TTelnetDataDM *session = FSession;
            // On the UI thread at the start, on the trial's thread at the end:
            // the report goes out on a worker thread either way.
            taste->OnReport.Set([session](int Action, const QString &ObjectId) {
                session->AddObjectCount(Action, ObjectId, true);
            });
        }
    }
    if (FSession) {
        TTelnetDataDM *session = FSession;
        ScriptBridge::SetServiceUrlSource([session] {
            QStringList urls;
            for (const TAppUrl &url : session->AppUrls())
                urls << url.UrlValue;
            return urls;
        });
    }
}

TAppWiring::~TAppWiring()
{
    DetachWindow();
    if (FSession)
        ScriptBridge::SetServiceUrlSource(nullptr);
    if (TDownTaste *taste = TasteOf(FDownloads))
        taste->OnReport.Clear();
    if (FSession) {
        FSession->OnGrantedSpeed.Clear();
        FSession->OnTasteOffer.Clear();
        FSession->OnReadTraffic.Clear();
    }
}

void TAppWiring::AttachWindow(TMainForm *Window)
{
    DetachWindow();
    if (!Window)
        return;
    FWindow = Window;
    TMainForm *w = Window;
    // Gone first, the window takes its handlers with it.
    w->OnDestroying.Set([this] { DetachWindow(); });

    // The list, task, validation and trial handlers run on whatever thread
    // fires them (batch threads, download workers, the trial's countdown);
    // the others on the UI thread.
    if (FMainData)
        FMainData->OnVipChanged.Set([w](int VipId) { w->UpdateMyVip(VipId); });
    if (FSession) {
        FSession->SuccessedPrepare.Set([w] { w->InitWeb(); });
        TTelnetDataDM *session = FSession;
        FSession->OnTelnetHint.Set([w, session](const QString &HintText) {
            w->ShowDebugHint(HintText, session->RetryAt());
        });
        FSession->AfterLogIn.Set([w](const TLoginResult &Result) { w->DoLogInResult(Result); });
        FSession->ReceivedUpgradeCommand.Set([w](const TUpgradeInfo &Info) { w->DoUpgradeCommand(Info); });
        FSession->ReceivedOfflineCommand.Set([w] { w->DoOfflineCommand(); });
    }
    // Tasks added to the downloading list, booked again or freed from their
    // worker start at once, not at the scheduler's next tick a second away.
    TDownDataDM *downloads = FDownloads;
    for (TDownSongTaskList *list : TaskLists(FDownloads)) {
        list->AfterTaskAdd.Set([w, downloads](TDownSongTaskList *Sender, const QList<TDownSongTask *> &Tasks) {
            w->ListTasksAdded(Sender, Tasks);
            if (Sender == downloads->Downloading())
                downloads->StartSoon();
        });
        list->AfterTaskDelete.Set(
            [w](TDownSongTaskList *Sender, const QString &Numbers) { w->ListTasksDeleted(Sender, Numbers); });
        list->AfterTaskClear.Set([w](TDownSongTaskList *Sender) { w->ListTasksCleared(Sender); });
    }
    if (TDownloadingDataList *downloading = FDownloads ? FDownloads->Downloading() : nullptr) {
        downloading->OnTaskUpdated.Set([w, downloads](TDownSongTask *Task, const QString &Fields) {
            w->DownloadingTaskUpdated(Task, Fields);
            if (Fields.contains(QLatin1String("State")))
                downloads->StartSoon();
        });
        downloading->OnValidate.Set([w](int Invalid) { w->DownloadingValidated(Invalid); });
        downloading->OnRefuse.Set(
            [w](const QString &Numbers, const QString &Text) { w->DownloadingRefused(Numbers, Text); });
    }
    if (TDownTaste *taste = TasteOf(FDownloads)) {
        taste->OnCountDown.Set([w](int Seconds, const QString &Hint) { w->TasteCountDown(Seconds, Hint); });
        taste->OnStatusChanged.Set([w](int Status, const QString &Hint) { w->UpdateTaste(Status, Hint); });
    }

    if (FSession)
        FSession->Start();
}

void TAppWiring::DetachWindow()
{
    TMainForm *w = FWindow;
    if (!w)
        return;
    FWindow = nullptr;
    // Each Clear waits for a handler running on another thread right now;
    // afterwards no handler can reach the window.
    if (FMainData)
        FMainData->OnVipChanged.Clear();
    if (FSession) {
        FSession->SuccessedPrepare.Clear();
        FSession->OnTelnetHint.Clear();
        FSession->AfterLogIn.Clear();
        FSession->ReceivedUpgradeCommand.Clear();
        FSession->ReceivedOfflineCommand.Clear();
    }
    for (TDownSongTaskList *list : TaskLists(FDownloads)) {
        list->AfterTaskAdd.Clear();
        list->AfterTaskDelete.Clear();
        list->AfterTaskClear.Clear();
    }
    if (TDownloadingDataList *downloading = FDownloads ? FDownloads->Downloading() : nullptr) {
        downloading->OnTaskUpdated.Clear();
        downloading->OnValidate.Clear();
        downloading->OnRefuse.Clear();
    }
    if (TDownTaste *taste = TasteOf(FDownloads)) {
        taste->OnCountDown.Clear();
        taste->OnStatusChanged.Clear();
    }
    // Not from inside the window's own OnDestroying (an event's handler must
    // not clear it); that event goes with the window.
    if (!w->Destroying())
        w->OnDestroying.Clear();
}
