#pragma once
// Every JSON text the program writes for the page, and the two it reads from
// it (the sort request of a list and the proxy settings), except the
// service's own records the page is shown (ServicePageJson.h). The engine
// hands out plain views and structs; their JSON is written here. Free
// functions without state, safe from any thread.
//
// The texts reach the page either as the string result of a script call or
// spliced as an object or array literal into a script call the program runs in
// the page, so each must be valid JSON and valid script source at once:
// - compact, keys in a fixed order, each once;
// - every scalar a JSON string ("State":"3", "PageSize":"100"); only the
//   members documented as object or array are not strings;
// - strings escaped as JSON requires (quotation mark, reverse solidus, control
//   characters); everything else, Chinese text included, written as it is;
// - integers in decimal; real numbers in the shortest general form with up to
//   15 significant digits and no trailing zeros, always with "." as the
//   decimal separator (the page reads them as numbers, whatever the user's
//   locale).
//
// The writers never fail: a task whose item cannot be built is left out of an
// array or page.
#include "DownCheckThrd.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownTaskLists.h"
#include "DownTaste.h"
#include "FtpOutcome.h"
#include "zantGlobal_Protocol_Json.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// ------------------------------------------------------------------ records

// The check box of a web dialog.
struct TCheckSettings
{
    bool Value = false;  // ticked
    QString Text;        // caption

    bool operator==(const TCheckSettings &) const = default;
};

// The buttons of a web dialog; the ordinals are the bit numbers of
// TMsgDlgButtons and index the names the page knows them by.
enum TMsgDlgBtn : int {
    mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose
};
// A set of TMsgDlgBtn: bit n stands for the button of ordinal n.
using TMsgDlgButtons = quint16;

constexpr TMsgDlgButtons MsgDlgButton(TMsgDlgBtn Button)
{
    return TMsgDlgButtons(1u << unsigned(Button));
}
template <typename... TButtons>
constexpr TMsgDlgButtons MsgDlgButtons(TButtons... Buttons)
{
    return TMsgDlgButtons((0u | ... | unsigned(MsgDlgButton(Buttons))));
}

// The kind of a web dialog: its default title, its buttons and the icon its
// page shows.
enum TDialogType : int { dtWarning, dtError, dtInformation, dtConfirmation };

// Everything a web dialog shows.
struct TDialogSettings
{
    QString Title;
    QString Msg;
    TCheckSettings Check;
    TMsgDlgButtons Buttons = 0;
    TDialogType Type = dtInformation;
    QString CheckedMsg{};  // the message while the box is ticked; empty: Msg

    bool operator==(const TDialogSettings &) const = default;
};

// The counts the lists' page shows beside any page of a list: each list's
// size (as the list answers it, during a load too) and the downloading
// list's failed tasks.
struct TListCounts
{
    int Downloading = 0;
    int Downloaded = 0;
    int Recycled = 0;
    int Errors = 0;

    bool operator==(const TListCounts &) const = default;
};

// ------------------------------------------------------------------ writers

// What the settings view shows when it opens, read at once: the download
// folder, the settings asked for by key (in the order asked, each once), and
// the JSON texts of the proxy, the store's generations and the remembered
// server keys ("" when the program has none to give).
struct TSettingsView
{
    QString DownloadPath;
    QList<std::pair<QString, QString>> Values;
    QString ProxyJson;
    QString GenerationsJson;
    QString TlsPinsJson;
};
// {"DownloadPath":"…","Values":{"Key":"value",…},"Proxy":{…},
//  "Generations":{…},"TlsPins":{…}}; an object part whose text is empty is
// left out.
QString SettingsViewToJson(const TSettingsView &View);

// {"Usable":true|false,"Problem":"…","FreeBytes":"…"}: a folder chosen for
// downloads as the settings page shows it (FreeBytes -1: unknown).
QString FolderCheckToJson(bool Usable, const QString &Problem, qint64 FreeBytes);

// Real numbers are written by JsonRealText (zantGlobal_Protocol_Json.h).
// Text as a JSON string literal, quotation marks included.
QString JsonString(const QString &Text);

// The sort request {"OrderField":...,"OrderValue":...,"DowningOnTop":...};
// never fails: what is missing or unreadable keeps its default.
TTaskSortSettings TaskSortFromJson(const QString &Json);
// The sort request of a list query: none for an empty text (the list keeps
// its order), else TaskSortFromJson.
std::optional<TTaskSortSettings> TaskSortRequest(const QString &Json);

// One task item: TaskNumber, TaskName, SongNumber, SongName, SingerName,
// LanguageName, Quality, Progress, ProgressText, FileSize, WorkSize, SpeedText,
// OddTime, State, EndTime, ErrorText, then the failure as the operator reads
// it: ErrorHint (the line beside ErrorText) and ErrorClass (FailureClassName),
// then FileSha256.
QString TaskItemToJson(const TTaskItemView &Item);
// The same of a live task, each value read once. A null task gives an empty
// text.
QString TaskToJson(const TDownSongTask *Task);
// The name of a failure class as the page knows it ("DiskFull", ...); "" for None.
QString FailureClassName(TFailureClass Class);
// An array of task items in list order; tasks that fail are left out.
QString TaskListToJson(const QList<TDownSongTask *> &Tasks);
// One page {"List":[...],"Page":{"PageSize":...,"PageCount":...,"PageNo":...}}.
QString TaskPageToJson(const TTaskPageView &Page);
// The same of Tasks (TaskPageView): PageNo is written as asked, also beyond
// the last page. A PageSize below 1 pages by 100 and a PageNo below 1 is
// page 1.
QString TaskPageToJson(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo);
// A list query's answer: the page, or "" when the list gave none.
QString TaskPageToJson(const std::optional<TTaskPageView> &Page);
// {"Downloading":"3","Downloaded":"120","Recycled":"0","Errors":"1"}
QString ListCountsToJson(const TListCounts &Counts);
// The page envelope of TaskPageToJson with the counts as one more member,
// "Counts" (the object of ListCountsToJson), so that one answer refreshes
// the rows and every figure beside them; "" when the list gave no page.
QString ListViewToJson(const std::optional<TTaskPageView> &Page, const TListCounts &Counts);

// {"Host":...,"Port":...,"UserName":...,"Password":...}; Port through PortAsString.
QString ProxyToJson(const TProxySettings &Proxy);
// Fills Proxy from such an object, key by key in that order; false when the
// text is no JSON object or a key is missing (the keys before it are filled).
bool ProxyFromJson(const QString &Json, TProxySettings &Proxy);

// {"Value":"-1" or "0","Text":...}
QString CheckToJson(const TCheckSettings &Check);
// ["Yes","No",...] in ordinal order; [] for no button.
QString ButtonsToJson(TMsgDlgButtons Buttons);
// {"Title":...,"Message":...,"Check":{...},"Buttons":[...]}
QString DialogToJson(const TDialogSettings &Dialog);

// {"Status":...,"Hint":...,"PermitSpeed":...,"ActualSpeed":...}
QString TasteToJson(const TTasteView &Taste);
// A proxy query's answer: the object, or "" when there is none.
QString ProxyToJson(const std::optional<TProxySettings> &Proxy);

// The total in force and why, for the status bar:
// {"Rate":200000,"Paused":false,"Reason":"grant","Until":"10:00","UntilDay":7,"Granted":true}
// (numbers and booleans as such; Reason one of grant, unlimited, trial, hour,
// paused; Until "" and UntilDay -1 when the week is all alike; UntilDay the
// days from Now's date to Until's; Granted false while the service has not
// granted a speed yet, when a "grant" is the program's start value).
QString LimitToJson(const TDownDataDM::TLimitView &Limit);

// The check of downloaded songs for the page (numbers and booleans as such):
// {"Running":true,"Cancelled":false,"Done":3,"Total":5,"BytesDone":..,
//  "BytesTotal":..,"Items":[{"TaskNumber":..,"TaskName":..,"State":"good"},..],
//  "waiting":2,"good":3,"sizeonly":0,"missing":0,"changed":0}
// State: waiting, good, sizeonly, missing or changed.
QString CheckProgressToJson(const TDownCheckProgress &Progress);
