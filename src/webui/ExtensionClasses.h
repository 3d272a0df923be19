#pragma once
// What the seven script objects do: the browser side of every function, one
// handler a function, each named after its object and function. The table
// of ExtensionJs names each function's handler in its row; nothing else
// dispatches by name.
//
// Who carries a call out (see TWebWindowForm::ExecuteCall): the window whose
// page made it. Window functions act on that window (moving, sizing,
// maximizing, minimizing and closing it); Dialog functions on that window
// when it is the message dialog, and on nothing otherwise; the actions of
// Application, Downloading, Downloaded, Recycled and Setting only when it is
// the main window (list actions from the dialog's page are ignored), their
// queries in every window. Results of actions never reach the page (the
// bridge answered 0 or false already), except those of the answered actions,
// which the main window runs while the page waits.
//
// Threads: UI thread only. Queries run there too, inside the bridge's
// answer to the page's request, so they read the lists, the settings and the
// session as everything else on the UI thread does, with no lock of their
// own; the page waits for the answer, the UI thread does not wait for the
// page. The deferred list operations run from the main window's own queue,
// one at a time (see TSerialCallQueue).
//
// Failures: a handler whose data module is missing does nothing and answers
// an empty value (0, false or "" for the page).
#include <QVariant>
#include <QVariantList>

class TWebWindowForm;
class TWebDialogForm;

namespace ScriptApi {

// Window: the caller's own window.
QVariant WindowMove(TWebWindowForm &Caller, const QVariantList &Args);
QVariant WindowResize(TWebWindowForm &Caller, const QVariantList &Args);
// Toggles the caller between maximized and normal.
QVariant WindowMaximized(TWebWindowForm &Caller, const QVariantList &Args);
QVariant WindowMinimized(TWebWindowForm &Caller, const QVariantList &Args);
// Deferred: closes the caller (the dialog's page: answered as closed; the
// main page: the program's close with its question).
QVariant WindowClose(TWebWindowForm &Caller, const QVariantList &Args);
QVariant WindowDoHyperlink(TWebWindowForm &Caller, const QVariantList &Args);
QVariant WindowOpenFolder(TWebWindowForm &Caller, const QVariantList &Args);
QVariant WindowSelectDirection(TWebWindowForm &Caller, const QVariantList &Args);

// Application: the session.
QVariant ApplicationGetAppUrls(const QVariantList &Args);
QVariant ApplicationGetAppKey(const QVariantList &Args);
QVariant ApplicationStartLogIn(const QVariantList &Args);
QVariant ApplicationCancelLogIn(const QVariantList &Args);
QVariant ApplicationStartLogOut(const QVariantList &Args);
QVariant ApplicationAddCount(const QVariantList &Args);
QVariant ApplicationLoadMyInfo(const QVariantList &Args);
// The lists' page in one round trip a refresh: the counts of all three lists
// and the downloading list's failed tasks (ListCountsToJson), and a page of
// one list with those counts in its envelope (ListViewToJson). The list is
// "Downloading", "Downloaded", "Recycled" or "Errors" (the downloading
// list's failed tasks, as GetErrorList); any other name answers "". Unlike
// GetList, a page asked beyond the last one answers the last one (rows went
// away meanwhile), so the page need not ask again.
QVariant ApplicationGetListCounts(const QVariantList &Args);
QVariant ApplicationGetListView(const QVariantList &Args);

// Downloading.
QVariant DownloadingGetAllTaskNumbers(const QVariantList &Args);
QVariant DownloadingGetListCount(const QVariantList &Args);
QVariant DownloadingGetList(const QVariantList &Args);
QVariant DownloadingImportTasks(const QVariantList &Args);
QVariant DownloadingAddTasks(const QVariantList &Args);     // deferred
QVariant DownloadingDeleteTasks(const QVariantList &Args);  // deferred
// The number of tasks that were started or wait for a slot (a task whose
// folder failed it moves to the download folder first, or is left alone).
QVariant DownloadingStartTasks(const QVariantList &Args);
// Starts every failed task of the downloading list; the number started.
QVariant DownloadingRetryTasks(const QVariantList &Args);
QVariant DownloadingStopTasks(const QVariantList &Args);
QVariant DownloadingStartTaste(const QVariantList &Args);
QVariant DownloadingGetTaste(const QVariantList &Args);
// The total in force and why: the grant, the trial or the hour.
QVariant DownloadingGetSpeedLimit(const QVariantList &Args);
// A task refused for its server's changed key: asks with both fingerprints,
// accepts the key and starts the task again (deferred).
QVariant DownloadingAcceptTlsKey(const QVariantList &Args);
// The failed downloads: their number, and GetList of them only.
QVariant DownloadingGetErrorCount(const QVariantList &Args);
QVariant DownloadingGetErrorList(const QVariantList &Args);

// Downloaded.
QVariant DownloadedGetAllTaskNumbers(const QVariantList &Args);
QVariant DownloadedGetListCount(const QVariantList &Args);
QVariant DownloadedGetList(const QVariantList &Args);
QVariant DownloadedDeleteTasks(const QVariantList &Args);  // deferred
// Play the finished song or show it in its folder, answered (main window
// only): {"ok":true|false,"missing":"<the file's path when it is gone>"}.
QVariant DownloadedPlayTask(const QVariantList &Args);
QVariant DownloadedFolderTask(const QVariantList &Args);
// The check of the finished files against their stored size and hash (one
// at a time for the whole program), its state for the page, and a new
// download of the files it found missing or changed.
QVariant DownloadedCheckTasks(const QVariantList &Args);
QVariant DownloadedCancelCheck(const QVariantList &Args);
QVariant DownloadedGetCheck(const QVariantList &Args);
QVariant DownloadedFetchAgain(const QVariantList &Args);
QVariant DownloadedMissingFile(const QVariantList &Args);
QVariant DownloadedDownloadAgain(const QVariantList &Args);  // deferred

// Recycled.
QVariant RecycledGetListCount(const QVariantList &Args);
QVariant RecycledGetList(const QVariantList &Args);
QVariant RecycledDeleteTasks(const QVariantList &Args);  // deferred
QVariant RecycledRestoreTasks(const QVariantList &Args);
QVariant RecycledCleanTasks(const QVariantList &Args);   // deferred

// Setting: the settings store.
QVariant SettingGetDownloadPath(const QVariantList &Args);
QVariant SettingSetDownloadPath(const QVariantList &Args);
QVariant SettingGetSetting(const QVariantList &Args);
QVariant SettingSetSetting(const QVariantList &Args);
QVariant SettingGetProxySetting(const QVariantList &Args);
QVariant SettingSetProxySetting(const QVariantList &Args);
// The task store's start report, its generations, a restore at the next
// start, and the lists' export and import (JSON texts for the page).
QVariant SettingGetStoreReport(const QVariantList &Args);
QVariant SettingGetStoreGenerations(const QVariantList &Args);
QVariant SettingRestoreStoreGeneration(const QVariantList &Args);
QVariant SettingExportTaskLists(const QVariantList &Args);
QVariant SettingImportTaskLists(const QVariantList &Args);
// The download servers' remembered keys (JSON for the page); accepting the
// changed key a server offered and forgetting a server, each after a question
// that shows the fingerprints (deferred); the page's list is sent
// UpdateTlsPins() after either.
QVariant SettingGetTlsPins(const QVariantList &Args);
QVariant SettingAcceptTlsKey(const QVariantList &Args);   // deferred
QVariant SettingForgetTlsPin(const QVariantList &Args);   // deferred
// The settings view's opening in one round trip: the download folder, the
// settings named (comma-separated keys, at most 32, each once), the proxy,
// the store's generations and the remembered keys (SettingsViewToJson).
QVariant SettingGetSettingsView(const QVariantList &Args);
// {"Usable":true|false,"Problem":"…","FreeBytes":"…"} of a folder chosen for downloads.
QVariant SettingCheckDownloadPath(const QVariantList &Args);

// Dialog: the message dialog whose page called.
QVariant DialogSetSize(TWebDialogForm &Dialog, const QVariantList &Args);
QVariant DialogDoOk(TWebDialogForm &Dialog, const QVariantList &Args);
QVariant DialogDoCancel(TWebDialogForm &Dialog, const QVariantList &Args);
QVariant DialogDoYes(TWebDialogForm &Dialog, const QVariantList &Args);
QVariant DialogDoNo(TWebDialogForm &Dialog, const QVariantList &Args);
QVariant DialogDoClose(TWebDialogForm &Dialog, const QVariantList &Args);

} // namespace ScriptApi
