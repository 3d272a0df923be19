#include "MainForm.h"

#include "DownData.h"
#include "DownListDatas.h"
#include "ExtensionClasses.h"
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

TMainForm::TMainForm() : TWebUiForm(QStringLiteral("Index"))
{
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

    tmrMain = new QTimer(this);
    tmrMain->setInterval(1000);
    connect(tmrMain, &QTimer::timeout, this, [this] { tmrMainTimer(); });
    tmrMain->start();
}

void TMainForm::FormDestroy()
{
    if (tmrMain)
        tmrMain->stop();
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::ExecuteCall(const QString &Name, const QVariantList &Args)
{
    if (!ExecuteMainCall(this, Name, Args))
        TWebUiForm::ExecuteCall(Name, Args);
}

void TMainForm::WMDeferredCall(const TKovaFunction &Call)
{
    if (!ExecuteMainDeferredCall(this, Call))
        TWebUiForm::WMDeferredCall(Call);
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
    return WebMessageDlg(CloseQuestion, QString(), 3, QString(), false) == 6;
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
