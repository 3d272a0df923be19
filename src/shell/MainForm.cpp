#include "MainForm.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "DownTaste.h"
#include "ExtensionJs.h"
#include "MainData.h"
#include "Paths.h"
#include "TelnetData.h"
#include "WebDialog.h"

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

namespace {

// The three task lists whose events the page follows (those that exist).
QList<TDownSongTaskList *> TaskLists()
{
    QList<TDownSongTaskList *> lists;
    for (TDownSongTaskList *list : {static_cast<TDownSongTaskList *>(DownDataDM->Downloading()),
                                    static_cast<TDownSongTaskList *>(DownDataDM->Downloaded()),
                                    static_cast<TDownSongTaskList *>(DownDataDM->Recycled())})
        if (list)
            lists << list;
    return lists;
}

} // namespace

TMainForm::TMainForm() : TWebUiForm(QStringLiteral("Index"))
{
    MainForm = this;
    FormCreate();
}

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::FormCreate()
{
    setMinimumSize(1024, 650);
    resize(1024, 670);
    setWindowTitle(QGuiApplication::applicationDisplayName());
    FForcedExit = false;

    // The handlers, in this order. The list, task, validation and trial
    // handlers run on whatever thread fires them (batch threads, download
    // workers, the trial's countdown); the others on the UI thread.
    if (MainDataDM)
        MainDataDM->OnVipChanged.Set([this](int VipId) { UpdateMyVip(VipId); });
    if (TelnetDataDM) {
        TelnetDataDM->SuccessedPrepare.Set([this] { InitWeb(); });
        TelnetDataDM->OnTelnetHint.Set([this](const QString &HintText) { ShowDebugHint(HintText); });
        TelnetDataDM->AfterLogIn.Set([this](const TLoginResult &Result) { DoLogInResult(Result); });
        TelnetDataDM->ReceivedUpgradeCommand.Set([this](const TUpgradeInfo &Info) { DoUpgradeCommand(Info); });
        TelnetDataDM->ReceivedOfflineCommand.Set([this] { DoOfflineCommand(); });
    }
    if (DownDataDM) {
        for (TDownSongTaskList *list : TaskLists()) {
            list->AfterTaskAdd.Set([this](TDownSongTaskList *Sender, const QList<TDownSongTask *> &Tasks) {
                ListTasksAdded(Sender, Tasks);
            });
            list->AfterTaskDelete.Set(
                [this](TDownSongTaskList *Sender, const QString &Numbers) { ListTasksDeleted(Sender, Numbers); });
            list->AfterTaskClear.Set([this](TDownSongTaskList *Sender) { ListTasksCleared(Sender); });
        }
        if (TDownloadingDataList *downloading = DownDataDM->Downloading()) {
            downloading->OnTaskUpdated.Set(
                [this](TDownSongTask *Task, const QString &Fields) { DownloadingTaskUpdated(Task, Fields); });
            downloading->OnValidate.Set([this](int Invalid) { DownloadingValidated(Invalid); });
        }
        if (TDownTaste *taste = DownDataDM->DownTaste()) {
            taste->OnCountDown.Set([this](int Seconds, const QString &Hint) { TasteCountDown(Seconds, Hint); });
            taste->OnStatusChanged.Set([this](int Status, const QString &Hint) { UpdateTaste(Status, Hint); });
        }
    }

    if (TelnetDataDM)
        TelnetDataDM->Start();
    tmrMain = new QTimer(this);
    tmrMain->setInterval(1000);
    connect(tmrMain, &QTimer::timeout, this, [this] { tmrMainTimer(); });
    tmrMain->start();
}

void TMainForm::FormDestroy()
{
    if (tmrMain)
        tmrMain->stop();
    // Each Clear waits for a handler running on another thread right now;
    // afterwards no handler can reach this window.
    if (MainDataDM)
        MainDataDM->OnVipChanged.Clear();
    if (TelnetDataDM) {
        TelnetDataDM->SuccessedPrepare.Clear();
        TelnetDataDM->OnTelnetHint.Clear();
        TelnetDataDM->AfterLogIn.Clear();
        TelnetDataDM->ReceivedUpgradeCommand.Clear();
        TelnetDataDM->ReceivedOfflineCommand.Clear();
    }
    if (DownDataDM) {
        for (TDownSongTaskList *list : TaskLists()) {
            list->AfterTaskAdd.Clear();
            list->AfterTaskDelete.Clear();
            list->AfterTaskClear.Clear();
        }
        if (TDownloadingDataList *downloading = DownDataDM->Downloading()) {
            downloading->OnTaskUpdated.Clear();
            downloading->OnValidate.Clear();
        }
        if (TDownTaste *taste = DownDataDM->DownTaste()) {
            taste->OnCountDown.Clear();
            taste->OnStatusChanged.Clear();
        }
    }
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
    return QString::asprintf("%dKB/s", int(std::nearbyint(BytesPerSecond / 1024)));
}

void TMainForm::tmrMainTimer()
{
    try {
        const double speed = DownDataDM ? DownDataDM->ActualTotalDownSpeed() : 0;
        UpdateTotalSpeed(SpeedText(speed));
    } catch (...) {
    }
}

// ------------------------------------------------------------------ lists

void TMainForm::ListTasksAdded(TDownSongTaskList *Sender, const QList<TDownSongTask *> &DownTasks)
{
    const QString name = ListName(Sender);
    if (name.isEmpty())
        return;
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
}

void TMainForm::DownloadingValidated(int Invalid)
{
    if (Invalid == 1)
        ShowLoginBox();
}

void TMainForm::TasteCountDown(int Seconds, const QString &Hint)
{
    Q_UNUSED(Seconds);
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
    FForcedExit = true;
    if (TelnetDataDM)
        TelnetDataDM->Stop();
    if (DownDataDM)
        DownDataDM->StopAll();
}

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
    StartRenewer(RenewerArguments(UpgradeInfo));
}

void TMainForm::DoOfflineCommand()
{
    if (FForcedExit)
        return;
    StopForForcedExit();
    WebShowMessage(OfflineMessage);
    RequestClose();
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
    FClosed = true;
    if (tmrMain)
        tmrMain->stop();
    if (TelnetDataDM)
        TelnetDataDM->Stop();
    if (DownDataDM) {
        DownDataDM->StopAll();
        DownDataDM->WaitAllTaskEnd();
    }
    if (!FForcedExit && TelnetDataDM)
        TelnetDataDM->DoLogOut(true);
}

void TMainForm::closeEvent(QCloseEvent *Event)
{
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
