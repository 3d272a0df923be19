#pragma once
// Every JSON text the program writes for the page, and the two it reads from
// it (the sort request of a list and the proxy settings). Free functions
// without state, safe from any thread.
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
#include "DownTaskLists.h"
#include "FtpOutcome.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <type_traits>

// ------------------------------------------------------------------ records

// A sort request of the page; the arguments of TDownSongTaskList::Sort.
struct TTaskSortSettings
{
    TTaskSortField ByField = sfOrderNumber;
    int Asc = 0;                // 0 ascending, 1 descending
    bool DowningOnTop = true;   // running tasks first

    bool operator==(const TTaskSortSettings &) const = default;
};

// The FTP downloads' proxy as the page's settings dialog edits it.
struct TProxySettings
{
    QString Host;
    int Port = -1;  // -1: no port set
    QString UserName;
    QString Password;

    // "" for -1, else the decimal text.
    static QString PortAsString(int Value);
    // -1 for "" and for a text that is not a decimal integer.
    static int PortAsInteger(const QString &Value);

    bool operator==(const TProxySettings &) const = default;
};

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

// What the page is shown of the trial speed-up: its status (a
// TTasteDownStatus ordinal), the hint for it, and the permitted and the
// highest measured speed in bytes per second.
struct TTasteView
{
    int Status = 0;
    QString Hint;
    double PermitSpeed = 0;
    double ActualSpeed = 0;
};

// ------------------------------------------------------------------ writers

// {"Usable":true|false,"Problem":"…","FreeBytes":"…"}: a folder chosen for
// downloads as the settings page shows it (FreeBytes -1: unknown).
QString FolderCheckToJson(bool Usable, const QString &Problem, qint64 FreeBytes);

// A real number in the page's form: general format, up to 15 significant
// digits, "." as decimal separator ("45.67", "100", "0").
QString JsonRealText(double Value);
// Text as a JSON string literal, quotation marks included.
QString JsonString(const QString &Text);

// The sort request {"OrderField":...,"OrderValue":...,"DowningOnTop":...};
// never fails: what is missing or unreadable keeps its default.
TTaskSortSettings TaskSortFromJson(const QString &Json);

// One task item: TaskNumber, TaskName, SongNumber, SongName, SingerName,
// LanguageName, Quality, Progress, ProgressText, FileSize, WorkSize, SpeedText,
// OddTime, State, EndTime, ErrorText, then the failure as the operator reads
// it: ErrorHint (the line beside ErrorText) and ErrorClass (FailureClassName).
// Each value is read once from the live task. A null task gives an empty text.
QString TaskToJson(const TDownSongTask *Task);
// The name of a failure class as the page knows it ("DiskFull", ...); "" for None.
QString FailureClassName(TFailureClass Class);
// An array of task items in list order; tasks that fail are left out.
QString TaskListToJson(const QList<TDownSongTask *> &Tasks);
// The same of a task list, held (TLocker) while it is read.
QString TaskListToJson(const TDownSongTaskList &List);
// One page {"List":[...],"Page":{"PageSize":...,"PageCount":...,"PageNo":...}}
// of Tasks: the items at PageSize*(PageNo-1) .. PageSize*PageNo-1 as far as
// Tasks reach; PageNo is written as asked, also beyond the last page. A
// PageSize below 1 pages by 100 and a PageNo below 1 is page 1.
QString TaskPageToJson(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo);
QString TaskPageToJson(const TDownSongTaskList &List, int PageSize, int PageNo);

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
// The same of the trial object itself: anything with Status(), Hint(),
// PermitSpeed() and ActualSpeed().
template <typename TTaste>
    requires(!std::is_same_v<TTaste, TTasteView>)
QString TasteToJson(const TTaste &Taste)
{
    TTasteView view;
    view.Status = int(Taste.Status());
    view.Hint = Taste.Hint();
    view.PermitSpeed = double(Taste.PermitSpeed());
    view.ActualSpeed = double(Taste.ActualSpeed());
    return TasteToJson(view);
}
