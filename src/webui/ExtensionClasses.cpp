#include "ExtensionClasses.h"

#include "DesktopServices.h"
#include "DownCheckThrd.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownTaste.h"
#include "ExtensionJs.h"
#include "MainData.h"
#include "TelnetData.h"
#include "WebDialog.h"
#include "WebWindow.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantLiteAppData.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QWindow>

namespace {

// ------------------------------------------------------------------ Window

int WindowMove(TWebWindowForm *Caller)
{
    if (QWindow *window = Caller->windowHandle())
        window->startSystemMove();
    return 0;
}

int WindowResize(TWebWindowForm *Caller, const QString &Direction)
{
    Qt::Edges edges;
    if (Direction == QLatin1String("x"))
        edges = Qt::RightEdge;
    else if (Direction == QLatin1String("y"))
        edges = Qt::BottomEdge;
    else if (Direction == QLatin1String("xy"))
        edges = Qt::RightEdge | Qt::BottomEdge;
    else
        return 0;
    if (QWindow *window = Caller->windowHandle())
        window->startSystemResize(edges);
    return 0;
}

int WindowMaximized()
{
    if (TWebWindowForm *main = TWebWindowForm::MainWindow()) {
        if (main->isMaximized())
            main->showNormal();
        else
            main->showMaximized();
    }
    return 0;
}

int WindowMinimized()
{
    if (TWebWindowForm *main = TWebWindowForm::MainWindow())
        main->showMinimized();
    return 0;
}

int WindowDoHyperlink(const QString &Href)
{
    // Success is a code above 32, as the page has always compared it.
    return TWebWindowForm::OpenHyperlink(Href) ? 33 : 0;
}

bool WindowOpenFolder(const QString &Dir)
{
    const QFileInfo info(Dir);
    if (Dir.isEmpty() || !info.isAbsolute() || !info.isDir())
        return false;
    return Platform::DesktopServices()->OpenFolder(info.absoluteFilePath());
}

QString WindowSelectDirection(const QString &Dir, const QString &Title, bool NewFolder)
{
    return Platform::DesktopServices()->SelectDirectory(Dir, Title, NewFolder);
}

// ------------------------------------------------------------------ Dialog

bool DialogCall(const QString &Function, const QVariantList &Args)
{
    TWebDialogForm *dialog = WebDialogForm;
    if (!dialog)
        return false;
    if (Function == QLatin1String("SetSize"))
        dialog->SetSize(Args[0].toInt(), Args[1].toInt(), Args[2].toInt(), Args[3].toInt());
    else if (Function == QLatin1String("DoOk"))
        dialog->DoOk(Args[0].toBool());
    else if (Function == QLatin1String("DoCancel"))
        dialog->DoCancel();
    else if (Function == QLatin1String("DoYes"))
        dialog->DoYes(Args[0].toBool());
    else if (Function == QLatin1String("DoNo"))
        dialog->DoNo(false);
    else if (Function == QLatin1String("DoClose"))
        dialog->close();
    else
        return false;
    return true;
}

// ------------------------------------------------------------------ shared

// "TExtensionJsDownloading.GetList" -> "Downloading", "GetList".
bool SplitCallName(const QString &CallName, QString &Object, QString &Function)
{
    static const QString Prefix = QStringLiteral("TExtensionJs");
    const qsizetype dot = CallName.indexOf(u'.');
    if (!CallName.startsWith(Prefix) || dot <= Prefix.size())
        return false;
    Object = CallName.mid(Prefix.size(), dot - Prefix.size());
    Function = CallName.mid(dot + 1);
    return true;
}

// The signed-in user's id; 0 when nobody is signed in.
int SignedInUserId()
{
    return MainDataDM ? MainDataDM->MyInfo().UserId : 0;
}

TPortals *ServicePortals()
{
    return TelnetDataDM ? TelnetDataDM->Portals() : nullptr;
}

TZantAppData *SettingsStore()
{
    return MainDataDM ? MainDataDM->AppData() : nullptr;
}

TDownSongTaskDataList *TaskList(const QString &Object)
{
    if (!DownDataDM)
        return nullptr;
    if (Object == QLatin1String("Downloading"))
        return DownDataDM->Downloading();
    if (Object == QLatin1String("Downloaded"))
        return DownDataDM->Downloaded();
    if (Object == QLatin1String("Recycled"))
        return DownDataDM->Recycled();
    return nullptr;
}

// ------------------------------------------------------------- Application

QVariant ApplicationQuery(const QString &Function, const QVariantList &Args)
{
    TTelnetDataDM *session = TelnetDataDM;
    if (!session)
        return {};
    if (Function == QLatin1String("GetAppUrls"))
        return ToJson(session->AppUrls());
    if (Function == QLatin1String("GetAppKey"))
        return session->AppKey();
    // The outcome of these reaches the page later, through its callbacks.
    if (Function == QLatin1String("StartLogIn")) {
        session->DoLogIn(Args.value(0).toString(), Args.value(1).toString());
        return 1;
    }
    if (Function == QLatin1String("StartLogOut")) {
        session->DoLogOut(true);
        return 1;
    }
    if (Function == QLatin1String("AddCount")) {
        session->AddObjectCount(Args.value(0).toInt(), Args.value(1).toString(), true);
        return 1;
    }
    if (Function == QLatin1String("LoadMyInfo")) {
        session->StartGetMyInfo();
        return 0;
    }
    return {};
}

// ------------------------------------------- Downloading, Downloaded, Recycled

// The check of downloaded songs: one at a time for the whole program; the
// static's destructor cancels a running one at exit and waits for it.
TDownCheckThrd &DownloadedCheck()
{
    static TDownCheckThrd check;
    return check;
}

// The check's state for the page: counts, bytes and one entry a file.
QString DownloadedCheckJson()
{
    static const char *const StateNames[] = {"waiting", "good", "sizeonly", "missing", "changed"};
    const TDownCheckProgress progress = DownloadedCheck().Snapshot();
    int counts[std::size(StateNames)] = {};
    QJsonArray items;
    for (const TDownCheckResult &result : progress.Results) {
        ++counts[result.State];
        items.append(QJsonObject{{"TaskNumber", result.Item.TaskNumber},
                                 {"TaskName", result.Item.TaskName},
                                 {"State", QLatin1String(StateNames[result.State])}});
    }
    QJsonObject answer{{"Running", progress.Running},
                       {"Cancelled", progress.Cancelled},
                       {"Done", progress.Done},
                       {"Total", int(progress.Results.size())},
                       {"BytesDone", double(progress.BytesDone)},
                       {"BytesTotal", double(progress.BytesTotal)},
                       {"Items", items}};
    for (size_t i = 0; i < std::size(StateNames); ++i)
        answer.insert(QLatin1String(StateNames[i]), counts[i]);
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

QVariant ListQuery(const QString &Object, const QString &Function, const QVariantList &Args)
{
    TDownSongTaskDataList *list = TaskList(Object);
    if (!list)
        return {};
    if (Function == QLatin1String("GetListCount"))
        return list->Count();
    if (Function == QLatin1String("GetAllTaskNumbers"))
        return list->AllTaskNumbers();
    if (Function == QLatin1String("GetList"))
        return list->GetData(Args.value(0).toString(), Args.value(1).toString(), Args.value(2).toInt(),
                             Args.value(3).toInt());
    if (Function == QLatin1String("GetCheck") && Object == QLatin1String("Downloaded"))
        return DownloadedCheckJson();
    if (Function == QLatin1String("GetTaste") && Object == QLatin1String("Downloading"))
        return DownDataDM->DownTaste() ? DownDataDM->DownTaste()->GetData() : QString();
    return {};
}

// ------------------------------------------------------------------ Setting

QVariant SettingQuery(const QString &Function, const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    if (!store)
        return {};
    if (Function == QLatin1String("GetDownloadPath"))
        return store->GetDownloadPath();
    if (Function == QLatin1String("SetDownloadPath"))
        return store->SetDownloadPath(Args.value(0).toString());
    if (Function == QLatin1String("GetSetting"))
        return store->GetSetting(Args.value(0).toString());
    if (Function == QLatin1String("SetSetting"))
        return store->SetSetting(Args.value(0).toString(), Args.value(1).toString());
    if (Function == QLatin1String("GetProxySetting"))
        return ::GetProxySetting(store);
    if (Function == QLatin1String("SetProxySetting"))
        return ::SetProxySetting(store, Args.value(0).toString());
    return {};
}

// ------------------------------------------------- the main window's actions

// The immediate list actions; each asks the engine's operation.
void RunListAction(const QString &Object, const QString &Function, const QVariantList &Args)
{
    TDownDataDM *data = DownDataDM;
    if (!data)
        return;
    const QString selection = Args.value(0).toString();
    if (Object == QLatin1String("Downloading")) {
        if (Function == QLatin1String("ImportTasks"))
            ::ImportTasks(data->Downloading(), SignedInUserId(), ServicePortals(), SettingsStore());
        else if (Function == QLatin1String("StartTasks"))
            ::StartTasks(data->Downloading(), selection, SignedInUserId(), ServicePortals());
        else if (Function == QLatin1String("StopTasks"))
            ::StopTasks(data->Downloading(), selection);
        else if (Function == QLatin1String("StartTaste") && data->DownTaste())
            data->DownTaste()->Start();
    } else if (Object == QLatin1String("Downloaded")) {
        if (Function == QLatin1String("PlayTask"))
            ::PlayTask(data->Downloaded(), selection);
        else if (Function == QLatin1String("FolderTask"))
            ::FolderTask(data->Downloaded(), selection);
        else if (Function == QLatin1String("CheckTasks"))
            DownloadedCheck().Start(DownCheckItems(data->Downloaded(), selection.isEmpty() ? QStringLiteral("*") : selection));
        else if (Function == QLatin1String("CancelCheck"))
            DownloadedCheck().Cancel();
        else if (Function == QLatin1String("FetchAgain"))
            ::FetchAgain(data->Downloaded(), data->Downloading(), selection, SignedInUserId(), ServicePortals());
    } else if (Object == QLatin1String("Recycled")) {
        if (Function == QLatin1String("RestoreTasks"))
            ::RestoreTasks(data->Recycled(), selection);
    }
}

bool IsMainDeferredCall(const TKovaFunction &Call)
{
    const QString &c = Call.ClassName;
    const QString &f = Call.FuncName;
    return (c == QLatin1String("TExtensionDownloading") &&
            (f == QLatin1String("DeleteTasks") || f == QLatin1String("AddTasks"))) ||
           (c == QLatin1String("TExtensionDownloaded") && f == QLatin1String("DeleteTasks")) ||
           (c == QLatin1String("TExtensionRecycled") &&
            (f == QLatin1String("DeleteTasks") || f == QLatin1String("CleanTasks")));
}

void RunMainDeferredCall(const TKovaFunction &Call)
{
    TDownDataDM *data = DownDataDM;
    if (!data)
        return;
    const QString &c = Call.ClassName;
    const QString &f = Call.FuncName;
    if (c == QLatin1String("TExtensionDownloading")) {
        if (f == QLatin1String("DeleteTasks"))
            ::DeleteTasks(data->Downloading(), Call.Param);
        else
            ::AddTasks(data->Downloading(), Call.Param, MainDataDM ? MainDataDM->DownloadPath() : QString(),
                       SignedInUserId(), ServicePortals());
    } else if (c == QLatin1String("TExtensionDownloaded")) {
        ::DeleteTasks(data->Downloaded(), Call.Param);
    } else if (f == QLatin1String("DeleteTasks")) {
        ::DeleteTasks(data->Recycled(), Call.Param);
    } else {
        ::CleanTasks(data->Recycled());
    }
}

} // namespace

QVariant ExecuteScriptQuery(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args)
{
    Q_UNUSED(Caller);
    QString object, function;
    if (!SplitCallName(CallName, object, function))
        return {};
    if (object == QLatin1String("Window")) {
        if (function == QLatin1String("DoHyperlink"))
            return WindowDoHyperlink(Args.value(0).toString());
        if (function == QLatin1String("OpenFolder"))
            return WindowOpenFolder(Args.value(0).toString());
        if (function == QLatin1String("SelectDirection"))
            return WindowSelectDirection(Args.value(0).toString(), Args.value(1).toString(), Args.value(2).toBool());
        return {};
    }
    if (object == QLatin1String("Application"))
        return ApplicationQuery(function, Args);
    if (object == QLatin1String("Setting"))
        return SettingQuery(function, Args);
    return ListQuery(object, function, Args);
}

bool ExecuteWindowCall(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args)
{
    static const QString WindowPrefix = QStringLiteral("TExtensionJsWindow.");
    static const QString DialogPrefix = QStringLiteral("TExtensionJsDialog.");
    if (CallName.startsWith(DialogPrefix)) {
        DialogCall(CallName.mid(DialogPrefix.size()), Args);
        return true;
    }
    if (!CallName.startsWith(WindowPrefix))
        return false;
    const QString function = CallName.mid(WindowPrefix.size());
    if (function == QLatin1String("Move"))
        WindowMove(Caller);
    else if (function == QLatin1String("Resize"))
        WindowResize(Caller, Args.value(0).toString());
    else if (function == QLatin1String("Maximized"))
        WindowMaximized();
    else if (function == QLatin1String("Minimized"))
        WindowMinimized();
    else if (function == QLatin1String("Close"))
        Caller->DeferCall(QStringLiteral("TExtensionWindow"), QStringLiteral("Close"), QString());
    else
        return false;
    return true;
}

bool ExecuteWindowDeferredCall(TWebWindowForm *Window, const TKovaFunction &Call)
{
    if (Call.ClassName == QLatin1String("TExtensionWindow") && Call.FuncName == QLatin1String("Close")) {
        // The window whose page asked: the dialog's own close button closes
        // the dialog (answered as closed), never the program behind it.
        TWebWindowForm *main = TWebWindowForm::MainWindow();
        if (Window && Window != main)
            Window->close();
        else if (main)
            main->close();
        return true;
    }
    return false;
}

bool ExecuteMainCall(TWebWindowForm *Form, const QString &CallName, const QVariantList &Args)
{
    QString object, function;
    const TScriptFunction *entry = FindScriptFunction(CallName);
    // Application and Setting have queries only: the actions are the lists'.
    if (!Form || !entry || entry->Kind == sckQuery || !SplitCallName(CallName, object, function) ||
        (object != QLatin1String("Downloading") && object != QLatin1String("Downloaded") &&
         object != QLatin1String("Recycled")))
        return false;
    if (entry->Kind == sckDeferred)
        Form->DeferCall(entry->ClassName(), function, Args.isEmpty() ? QString() : Args.first().toString());
    else
        RunListAction(object, function, Args);
    return true;
}

bool ExecuteMainDeferredCall(TWebWindowForm *Form, const TKovaFunction &Call)
{
    if (!Form || !IsMainDeferredCall(Call))
        return false;
    // A confirmation is modal: while it waits for the user, the window's queue
    // goes on and may reach the next deferred call. That one waits in the
    // window's own queue until the current one is done, so each call asks its
    // own question, in post order, instead of finding a dialog open and
    // counting as declined.
    Form->SerialCalls().Run(Call, &RunMainDeferredCall);
    return true;
}
