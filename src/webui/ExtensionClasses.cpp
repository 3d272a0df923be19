#include "ExtensionClasses.h"

#include "DesktopServices.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownTaste.h"
#include "MainData.h"
#include "TelnetData.h"
#include "WebDialog.h"
#include "WebWindow.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantLiteAppData.h"

#include <QFileInfo>
#include <QWindow>

namespace {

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

TDownloadingDataList *Downloading()
{
    return DownDataDM ? DownDataDM->Downloading() : nullptr;
}

TDownloadedDataList *Downloaded()
{
    return DownDataDM ? DownDataDM->Downloaded() : nullptr;
}

TRecycledDataList *Recycled()
{
    return DownDataDM ? DownDataDM->Recycled() : nullptr;
}

// The queries every list answers alike.
QVariant AllTaskNumbers(const TDownSongTaskDataList *List)
{
    return List ? QVariant(List->AllTaskNumbers()) : QVariant();
}

QVariant ListCount(const TDownSongTaskDataList *List)
{
    return List ? QVariant(List->Count()) : QVariant();
}

QVariant ListPage(TDownSongTaskDataList *List, const QVariantList &Args)
{
    if (!List)
        return {};
    return List->GetData(Args.value(0).toString(), Args.value(1).toString(), Args.value(2).toInt(),
                         Args.value(3).toInt());
}

QString Selection(const QVariantList &Args)
{
    return Args.value(0).toString();
}

} // namespace

namespace ScriptApi {

// ------------------------------------------------------------------ Window

QVariant WindowMove(TWebWindowForm &Caller, const QVariantList &)
{
    if (QWindow *window = Caller.windowHandle())
        window->startSystemMove();
    return 0;
}

QVariant WindowResize(TWebWindowForm &Caller, const QVariantList &Args)
{
    const QString direction = Args.value(0).toString();
    Qt::Edges edges;
    if (direction == QLatin1String("x"))
        edges = Qt::RightEdge;
    else if (direction == QLatin1String("y"))
        edges = Qt::BottomEdge;
    else if (direction == QLatin1String("xy"))
        edges = Qt::RightEdge | Qt::BottomEdge;
    else
        return 0;
    if (QWindow *window = Caller.windowHandle())
        window->startSystemResize(edges);
    return 0;
}

QVariant WindowMaximized(TWebWindowForm &Caller, const QVariantList &)
{
    if (Caller.isMaximized())
        Caller.showNormal();
    else
        Caller.showMaximized();
    return 0;
}

QVariant WindowMinimized(TWebWindowForm &Caller, const QVariantList &)
{
    Caller.showMinimized();
    return 0;
}

QVariant WindowClose(TWebWindowForm &Caller, const QVariantList &)
{
    // The dialog's own close button closes the dialog, answered as closed,
    // never the program behind it.
    Caller.close();
    return 0;
}

QVariant WindowDoHyperlink(TWebWindowForm &, const QVariantList &Args)
{
    // Success is a code above 32, as the page has always compared it.
    return TWebWindowForm::OpenHyperlink(Args.value(0).toString()) ? 33 : 0;
}

QVariant WindowOpenFolder(TWebWindowForm &, const QVariantList &Args)
{
    const QString dir = Args.value(0).toString();
    const QFileInfo info(dir);
    if (dir.isEmpty() || !info.isAbsolute() || !info.isDir())
        return false;
    return Platform::DesktopServices()->OpenFolder(info.absoluteFilePath());
}

QVariant WindowSelectDirection(TWebWindowForm &, const QVariantList &Args)
{
    return Platform::DesktopServices()->SelectDirectory(Args.value(0).toString(), Args.value(1).toString(),
                                                        Args.value(2).toBool());
}

// ------------------------------------------------------------- Application
// The outcome of the log-in, log-out, count and info requests reaches the
// page later, through its callbacks.

QVariant ApplicationGetAppUrls(const QVariantList &)
{
    return TelnetDataDM ? QVariant(ToJson(TelnetDataDM->AppUrls())) : QVariant();
}

QVariant ApplicationGetAppKey(const QVariantList &)
{
    return TelnetDataDM ? QVariant(TelnetDataDM->AppKey()) : QVariant();
}

QVariant ApplicationStartLogIn(const QVariantList &Args)
{
    if (!TelnetDataDM)
        return {};
    TelnetDataDM->DoLogIn(Args.value(0).toString(), Args.value(1).toString());
    return 1;
}

QVariant ApplicationStartLogOut(const QVariantList &)
{
    if (!TelnetDataDM)
        return {};
    TelnetDataDM->DoLogOut(true);
    return 1;
}

QVariant ApplicationAddCount(const QVariantList &Args)
{
    if (!TelnetDataDM)
        return {};
    TelnetDataDM->AddObjectCount(Args.value(0).toInt(), Args.value(1).toString(), true);
    return 1;
}

QVariant ApplicationLoadMyInfo(const QVariantList &)
{
    if (TelnetDataDM)
        TelnetDataDM->StartGetMyInfo();
    return 0;
}

// ------------------------------------------------------------- Downloading

QVariant DownloadingGetAllTaskNumbers(const QVariantList &)
{
    return AllTaskNumbers(Downloading());
}

QVariant DownloadingGetListCount(const QVariantList &)
{
    return ListCount(Downloading());
}

QVariant DownloadingGetList(const QVariantList &Args)
{
    return ListPage(Downloading(), Args);
}

QVariant DownloadingImportTasks(const QVariantList &)
{
    TDownloadingDataList *list = Downloading();
    return list ? ::ImportTasks(list, SignedInUserId(), ServicePortals(), SettingsStore()) : false;
}

QVariant DownloadingAddTasks(const QVariantList &Args)
{
    if (TDownloadingDataList *list = Downloading())
        ::AddTasks(list, Args.value(0).toString(), MainDataDM ? MainDataDM->DownloadPath() : QString(),
                   SignedInUserId(), ServicePortals());
    return 0;
}

QVariant DownloadingDeleteTasks(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    return list ? ::DeleteTasks(list, Selection(Args)) : 0;
}

QVariant DownloadingStartTasks(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    return list ? ::StartTasks(list, Selection(Args), SignedInUserId(), ServicePortals()) : false;
}

QVariant DownloadingStopTasks(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    return list ? ::StopTasks(list, Selection(Args)) : false;
}

QVariant DownloadingStartTaste(const QVariantList &)
{
    if (TDownTaste *taste = DownDataDM ? DownDataDM->DownTaste() : nullptr)
        taste->Start();
    return 0;
}

QVariant DownloadingGetTaste(const QVariantList &)
{
    TDownTaste *taste = DownDataDM ? DownDataDM->DownTaste() : nullptr;
    return taste ? taste->GetData() : QString();
}

// -------------------------------------------------------------- Downloaded

QVariant DownloadedGetAllTaskNumbers(const QVariantList &)
{
    return AllTaskNumbers(Downloaded());
}

QVariant DownloadedGetListCount(const QVariantList &)
{
    return ListCount(Downloaded());
}

QVariant DownloadedGetList(const QVariantList &Args)
{
    return ListPage(Downloaded(), Args);
}

QVariant DownloadedDeleteTasks(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    return list ? ::DeleteTasks(list, Selection(Args)) : 0;
}

QVariant DownloadedPlayTask(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    return list ? ::PlayTask(list, Selection(Args)) : false;
}

QVariant DownloadedFolderTask(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    return list ? ::FolderTask(list, Selection(Args)) : false;
}

// ---------------------------------------------------------------- Recycled

QVariant RecycledGetListCount(const QVariantList &)
{
    return ListCount(Recycled());
}

QVariant RecycledGetList(const QVariantList &Args)
{
    return ListPage(Recycled(), Args);
}

QVariant RecycledDeleteTasks(const QVariantList &Args)
{
    TRecycledDataList *list = Recycled();
    return list ? ::DeleteTasks(list, Selection(Args)) : false;
}

QVariant RecycledRestoreTasks(const QVariantList &Args)
{
    TRecycledDataList *list = Recycled();
    return list ? ::RestoreTasks(list, Selection(Args)) : false;
}

QVariant RecycledCleanTasks(const QVariantList &)
{
    TRecycledDataList *list = Recycled();
    return list ? ::CleanTasks(list) : false;
}

// ----------------------------------------------------------------- Setting

QVariant SettingGetDownloadPath(const QVariantList &)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(store->GetDownloadPath()) : QVariant();
}

QVariant SettingSetDownloadPath(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(store->SetDownloadPath(Args.value(0).toString())) : QVariant();
}

QVariant SettingGetSetting(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(store->GetSetting(Args.value(0).toString())) : QVariant();
}

QVariant SettingSetSetting(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(store->SetSetting(Args.value(0).toString(), Args.value(1).toString())) : QVariant();
}

QVariant SettingGetProxySetting(const QVariantList &)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(::GetProxySetting(store)) : QVariant();
}

QVariant SettingSetProxySetting(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(::SetProxySetting(store, Args.value(0).toString())) : QVariant();
}

// ------------------------------------------------------------------ Dialog

QVariant DialogSetSize(TWebDialogForm &Dialog, const QVariantList &Args)
{
    Dialog.SetSize(Args.value(0).toInt(), Args.value(1).toInt(), Args.value(2).toInt(), Args.value(3).toInt());
    return false;
}

QVariant DialogDoOk(TWebDialogForm &Dialog, const QVariantList &Args)
{
    Dialog.DoOk(Args.value(0).toBool());
    return false;
}

QVariant DialogDoCancel(TWebDialogForm &Dialog, const QVariantList &)
{
    Dialog.DoCancel();
    return false;
}

QVariant DialogDoYes(TWebDialogForm &Dialog, const QVariantList &Args)
{
    Dialog.DoYes(Args.value(0).toBool());
    return false;
}

QVariant DialogDoNo(TWebDialogForm &Dialog, const QVariantList &)
{
    // The page's No takes no argument: it is always the plain No.
    Dialog.DoNo(false);
    return false;
}

QVariant DialogDoClose(TWebDialogForm &Dialog, const QVariantList &)
{
    Dialog.close();
    return false;
}

} // namespace ScriptApi
