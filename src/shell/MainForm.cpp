#include "MainForm.h"

#include "DesktopNotifier.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaste.h"
#include "ExtensionClasses.h"
#include "ExtensionJs.h"
#include "KovaJson.h"
#include "MainData.h"
#include "Paths.h"
#include "TelnetData.h"
#include "TrayIcon.h"
#include "WebDialog.h"
#include "zantLiteAppData.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <cmath>

TMainForm *MainForm = nullptr;

const QString TMainForm::CloseQuestion = QStringLiteral("尚有正在执行的下载任务，确实要退出吗？");
const QString TMainForm::UpgradeMessage = QStringLiteral("您的程序版本过低，必须立即升级！");
const QString TMainForm::OfflineMessage = QStringLiteral("您的账号在另一地点登录，程序将被强行关闭！");
const QString TMainForm::ResumeSettingKey = QStringLiteral("ResumeAfterForcedExit");

QString TMainForm::OfflineText(int Running)
{
    if (Running <= 0)
        return OfflineMessage;
    return OfflineMessage + u'\n' +
           QStringLiteral("正在进行的 %1 个下载任务将停止，已下载的部分保留；下次启动程序并登录后会自动继续下载。").arg(Running);
}

TMainForm::TMainForm() : TWebUiForm(QStringLiteral("Index"))
{
    // Set before FormCreate, so code that runs while the session starts already finds this window
    // through the global.
    MainForm = this;
    FormCreate();
}

TMainForm::~TMainForm()
{
    FDestroying = true;
    OnDestroying.FireQuietly();
    FormDestroy();
}

void TMainForm::FormCreate()
{
    setMinimumSize(1024, 650);
    resize(1024, 670);
    setWindowTitle(QGuiApplication::applicationDisplayName());
    FForcedExit = false;

    // The tray and the desktop notifications belong to the window; the
    // modules' events reach the window through the application's wiring.
    WireDesktopExtras();

    tmrMain = new QTimer(this);
    tmrMain->setInterval(1000);
    connect(tmrMain, &QTimer::timeout, this, [this] { tmrMainTimer(); });
    tmrMain->start();
}

void TMainForm::FormDestroy()
{
    if (tmrMain)
        tmrMain->stop();
    UnwireDesktopExtras();
    if (MainForm == this)
        MainForm = nullptr;
}

bool TMainForm::ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result)
{
    const auto *run = std::get_if<TMainFunction>(&Function.Handler);
    if (!run || Function.Kind == sckQuery)
        return TWebUiForm::ExecuteCall(Function, Args, Result);
    if (Function.Kind != sckDeferred) {
        Result = (*run)(Args);
        return true;
    }
    // A confirmation is modal: while it waits for the user, the window's queue
    // goes on and may reach the next deferred call. That one waits in the
    // window's own queue until the current one is done, so each call asks its
    // own question, in post order, instead of finding a dialog open and
    // counting as declined. The queue runs every call it holds with the
    // runner of the first, so the runner finds each call's own handler.
    const TKovaFunction call{Function.ClassName(), Function.Name, Args.isEmpty() ? QString() : Args.first().toString()};
    SerialCalls().Run(call, [](const TKovaFunction &Next) {
        const TScriptFunction *function = FindScriptFunction(Next.ClassName, Next.FuncName);
        if (const auto *handler = function ? std::get_if<TMainFunction>(&function->Handler) : nullptr)
            (*handler)(DeferredArguments(*function, Next.Param));
    });
    return true;
}

QString TMainForm::ListName(const TDownSongTaskList *List)
{
    // dynamic_cast of a null pointer gives null, so a null List falls through to the empty name,
    // which the list handlers take as nothing to report.
    if (dynamic_cast<const TDownloadingDataList *>(List))
        return QStringLiteral("Downloading");
    if (dynamic_cast<const TDownloadedDataList *>(List))
        return QStringLiteral("Downloaded");
    if (dynamic_cast<const TRecycledDataList *>(List))
        return QStringLiteral("Recycled");
    return QString();
}

QString TMainForm::SpeedText(double BytesPerSecond)
{
    // nearbyint follows the current rounding mode, by default half to even: 1536 bytes are 1.5 and
    // give "2KB/s", 2560 bytes are 2.5 and give "2KB/s" as well.
    return QString::asprintf("%dKB/s", int(std::nearbyint(BytesPerSecond / 1024)));
}

void TMainForm::tmrMainTimer()
{
    try {
        ResumeStoppedDownloads();
        const double speed = DownDataDM ? DownDataDM->ActualTotalDownSpeed() : 0;
        // Before the speed: the page shows the limit beside it. Only a
        // change makes a call.
        if (DownDataDM)
            UpdateSpeedLimit(LimitToJson(DownDataDM->LimitView()));
        UpdateTotalSpeed(SpeedText(speed));
        if (FTray && DownDataDM) {
            const TDownSchedule::TDecision limit = DownDataDM->LimitInForce();
            FTray->SetToolTip(TrayToolTip(SpeedText(speed), limit.Paused,
                                          limit.Until.isValid() ? limit.Until.toString(QStringLiteral("HH:mm")) : QString(),
                                          limit.Reason == TDownSchedule::lrHour));
        }
    } catch (...) {
    }
}

// ------------------------------------------------------------------ desktop

QString TMainForm::TrayToolTip(const QString &SpeedText, bool Paused, const QString &Until, bool HourLimit)
{
    QString text = QCoreApplication::applicationName() + QStringLiteral("\n下载速度 ") + SpeedText;
    if (Paused)
        text += Until.isEmpty() ? QStringLiteral("\n营业时间暂停下载")
                                : QStringLiteral("\n营业时间暂停下载，%1 恢复").arg(Until);
    else if (HourLimit)
        text += QStringLiteral("\n下载时段限速中");
    return text;
}

void TMainForm::WireDesktopExtras()
{
    FNotifier = new TDesktopNotifier(this);
    FNotifier->SetEnabled([] {
        TZantAppData *store = MainDataDM ? MainDataDM->AppData() : nullptr;
        return !store || store->GetSetting(QStringLiteral("DesktopNotify")) != QStringLiteral("0");
    });
    FNotifier->OnActivated.Set([this] { ShowFromTray(); });

    FTray = new TTrayIcon(this);
    FTray->OnShow = [this] { ShowFromTray(); };
    FTray->OnQuit = [this] { QuitFromTray(); };
    FTray->OnPauseAll = [] {
        if (TDownloadingDataList *list = DownDataDM ? DownDataDM->Downloading() : nullptr)
            ::StopTasks(list, list->AllTaskNumbers());
    };
    FTray->OnResumeAll = [] {
        TDownloadingDataList *list = DownDataDM ? DownDataDM->Downloading() : nullptr;
        if (!list)
            return;
        const int userId = MainDataDM ? MainDataDM->MyInfo().UserId : 0;
        ::StartTasks(list, list->AllTaskNumbers(), userId, TelnetDataDM ? TelnetDataDM->Portals() : nullptr,
                     !DownDataDM->LimitInForce().Paused);
    };
}

void TMainForm::UnwireDesktopExtras()
{
    // After the task handlers are gone: nothing reports to the notifier now.
    if (FNotifier)
        FNotifier->OnActivated.Clear();
}

void TMainForm::NotifyTaskChange(TDownSongTask *DownTask, const QString &ChangedFields)
{
    // Any thread (the task's worker).
    if (!FNotifier || !DownTask || !FieldsOverlap(ChangedFields, QStringLiteral("State")))
        return;
    try {
        const TDownTaskState state = DownTask->State();
        {
            // A task reports its end state more than once (the state, then
            // the fields that go with it): each end counts once, until the
            // task runs again.
            std::lock_guard lock(FNotifiedLock);
            const QString number = DownTask->TaskNumber();
            if (state != dksCompleted && state != dksError) {
                FNotifiedEnds.remove(number);
                return;
            }
            if (FNotifiedEnds.value(number, -1) == int(state))
                return;
            FNotifiedEnds.insert(number, int(state));
        }
        if (state == dksCompleted)
            FNotifier->SongReady(DownTask->TaskName());
        else
            FNotifier->TaskFailed(DownTask->TaskName(), DownTask->ErrorText());
    } catch (...) {
    }
}

void TMainForm::ShowFromTray()
{
    if (FClosed)
        return;
    showNormal();
    raise();
    activateWindow();
}

void TMainForm::QuitFromTray()
{
    if (FClosed)
        return;
    // The close question (while downloading) needs the window on screen.
    ShowFromTray();
    FQuitFromTray = true;
    RequestClose();
    if (!FClosed)
        FQuitFromTray = false;
}

bool TMainForm::ClosesToTray() const
{
    if (!FTray || !FTray->Available())
        return false;
    TZantAppData *store = MainDataDM ? MainDataDM->AppData() : nullptr;
    return store && store->GetSetting(QStringLiteral("CloseToTray")) == QStringLiteral("1");
}

// ------------------------------------------------------------------ lists

void TMainForm::ListTasksAdded(TDownSongTaskList *Sender, const QList<TDownSongTask *> &DownTasks)
{
    const QString name = ListName(Sender);
    if (name.isEmpty())
        return;
    // The list entry goes out before the song update. Only the downloading list sends the second
    // call, with 1 here and 2 in ListTasksDeleted.
    AddTaskItems(name, DownTasks);
    if (dynamic_cast<TDownloadingDataList *>(Sender))
        UpdateSongItems(DownTasks, 1);
}

void TMainForm::ListTasksDeleted(TDownSongTaskList *Sender, const QString &TaskNumbers)
{
    const QString name = ListName(Sender);
    if (name.isEmpty())
        return;
    DeleteTaskItems(name, TaskNumbers);
    if (dynamic_cast<TDownloadingDataList *>(Sender))
        UpdateSongItem(TaskNumbers, 2);
}

void TMainForm::ListTasksCleared(TDownSongTaskList *Sender)
{
    const QString name = ListName(Sender);
    if (!name.isEmpty())
        ClearTaskItems(name);
}

void TMainForm::DownloadingTaskUpdated(TDownSongTask *DownTask, const QString &ChangedFields)
{
    UpdateTaskItem(QStringLiteral("Downloading"), DownTask, ChangedFields);
    NotifyTaskChange(DownTask, ChangedFields);
}

void TMainForm::DownloadingValidated(int Invalid)
{
    if (Invalid == 1)
        ShowLoginBox();
}

void TMainForm::DownloadingRefused(const QString &TaskNumbers, const QString &Text)
{
    RefuseSongItems(TaskNumbers, Text);
}

void TMainForm::TasteCountDown(int Seconds, const QString &Hint)
{
    Q_UNUSED(Seconds);
    // A countdown step reaches the page the same way as a status change to 2; only the hint
    // differs from second to second.
    UpdateTaste(2, Hint);
}

// ------------------------------------------------------------------ commands

QStringList TMainForm::RenewerArguments(const TUpgradeInfo &Info)
{
    // The address and the switch go as two arguments of their own, so an
    // address holding a blank stays one argument.
    if (Info.Necessary == 1)
        return {Info.Url, QStringLiteral("/s")};
    if (Info.Necessary == 2)
        return {Info.Url, QStringLiteral("/i")};
    // DoUpgradeCommand returns early on 0, so from there this line serves values other than 0, 1
    // and 2.
    return {Info.Url};
}

void TMainForm::StartRenewer(const QStringList &Arguments)
{
    const QString program = Platform::ProgramFile(QStringLiteral("Renewer"));
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable())
        return;
    // Detached and without a shell: the service's address is data, never a
    // command line.
    QProcess::startDetached(program, Arguments, QString());
}

void TMainForm::StopForForcedExit()
{
    // Raised before anything stops, so a forced command that arrives during the stops or the
    // message finds it and returns. FormClose reads it later to leave out the sign-out.
    FForcedExit = true;
    if (TelnetDataDM)
        TelnetDataDM->Stop();
    if (DownDataDM)
        DownDataDM->StopAll();
}

// Necessary 0 does nothing. 1 starts Renewer with {Url, "/s"} and leaves the window open. 2 stops
// the session and the downloads, shows the message, requests the close and then starts Renewer
// with {Url, "/i"}.
void TMainForm::DoUpgradeCommand(const TUpgradeInfo &UpgradeInfo)
{
    if (UpgradeInfo.Necessary == 0)
        return;
    if (UpgradeInfo.Necessary == 2) {
        // A second command while the first one's message is up would close
        // the window behind it: the program is ending already.
        if (FForcedExit)
            return;
        StopForForcedExit();
        WebShowMessage(UpgradeMessage);
        RequestClose();
    }
    // close() runs closeEvent before it returns, so after a forced upgrade FormClose has already
    // waited for the downloads here, unless the close was put off or refused.
    StartRenewer(RenewerArguments(UpgradeInfo));
}

void TMainForm::DoOfflineCommand()
{
    if (FForcedExit)
        return;
    // What was downloading goes on at the next start: the store keeps the
    // partial files but not which tasks were booked.
    const QString booked = DownDataDM ? BookedTaskNumbers(DownDataDM->Downloading()) : QString();
    if (TZantAppData *store = MainDataDM ? MainDataDM->AppData() : nullptr)
        store->SetSetting(ResumeSettingKey, booked);
    StopForForcedExit();
    WebShowMessage(OfflineText(booked.isEmpty() ? 0 : int(booked.count(u',')) + 1));
    RequestClose();
}

void TMainForm::ResumeStoppedDownloads()
{
    if (FForcedExit || !MainDataDM || !DownDataDM || MainDataDM->MyInfo().UserId <= 0)
        return;
    TZantAppData *store = MainDataDM->AppData();
    TDownloadingDataList *list = DownDataDM->Downloading();
    if (!store || !list)
        return;
    const QString numbers = store->GetSetting(ResumeSettingKey);
    if (numbers.isEmpty())
        return;
    // Cleared first: a start that fails is not tried every second.
    store->SetSetting(ResumeSettingKey, QString());
    ::StartTasks(list, numbers, MainDataDM->MyInfo().UserId, TelnetDataDM ? TelnetDataDM->Portals() : nullptr,
                 !DownDataDM->LimitInForce().Paused);
}

void TMainForm::RequestClose()
{
    // A close while the close question is asked would be refused (the
    // window is closing already): the one being asked goes on instead.
    if (FInCloseQuery) {
        FCloseAfterQuery = true;
        return;
    }
    close();
}

void TMainForm::CloseWithoutQuestion()
{
    if (FClosed)
        return;
    // Makes closeEvent skip the question even while downloads run. If the question is already up,
    // GiveWay ends it, RequestClose sets FCloseAfterQuery, and the closeEvent that was waiting for
    // the answer goes on to FormClose.
    FNoQuestion = true;
    if (TWebDialogForm *open = WebDialogForm)
        open->GiveWay();
    RequestClose();
}

// ------------------------------------------------------------------ closing

bool TMainForm::FormCloseQuery()
{
    double speed = 0;
    try {
        speed = DownDataDM ? DownDataDM->ActualTotalDownSpeed() : 0;
    } catch (...) {
    }
    if (speed <= 0)
        return true;
    return WebMessageDlg(CloseQuestion, QString(), dtConfirmation, QString(), false) == Platform::drYes;
}

void TMainForm::FormClose()
{
    if (FClosed)
        return;
    // Set before the waits below, so a second close that arrives meanwhile neither asks nor
    // repeats these steps.
    FClosed = true;
    if (tmrMain)
        tmrMain->stop();
    if (TelnetDataDM)
        TelnetDataDM->Stop();
    if (DownDataDM) {
        // The tasks are told to stop before they are waited for; the other way round the wait
        // could last as long as the downloads. After a forced command this is the second StopAll,
        // and the second Stop above.
        DownDataDM->StopAll();
        DownDataDM->WaitAllTaskEnd();
    }
    // The sign-out comes last, after the tasks have ended, and is left out after either forced
    // command.
    if (!FForcedExit && TelnetDataDM)
        TelnetDataDM->DoLogOut(true);
}

void TMainForm::closeEvent(QCloseEvent *Event)
{
    // Closed by the operator with "close to tray" on: the downloads go on.
    if (!FClosed && !FNoQuestion && !FForcedExit && !FQuitFromTray && ClosesToTray()) {
        hide();
        Event->ignore();
        return;
    }
    if (!FClosed && !FNoQuestion) {
        FInCloseQuery = true;
        const bool allowed = FormCloseQuery();
        FInCloseQuery = false;
        // A forced end while the question was up took its place: it closes.
        if (!allowed && !FCloseAfterQuery) {
            Event->ignore();
            return;
        }
    }
    FormClose();
    // Hidden, the main window ends the event loop; the program frees it
    // after the loop, first among its objects.
    TWebUiForm::closeEvent(Event);
    Event->accept();
}
