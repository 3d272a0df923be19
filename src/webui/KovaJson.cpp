/*
 * Translates between the program's own structures and the JSON text exchanged with the pages. Most
 * of it writes: small objects are finished first and then placed as raw JSON into the larger ones,
 * so a task page is built from task items, page numbers and, on request, the list counts. Only the
 * sort request and the proxy settings are read back, the first falling back on defaults and the
 * second refusing incomplete input. Several enums are translated by using their value as an index
 * into a name table, so the order of those tables must follow the enums.
 */
#include "KovaJson.h"

#include "DownSongTasks.h"
#include "DownTaskLists.h"
#include "zantGlobal_Protocol_Json.h"

#include <rapidjson/document.h>

#include <QLocale>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>

namespace {

using ZantJsonRead::Member;
using ZantJsonRead::ParseObject;
using ZantJsonRead::Text;
using ZantJsonWrite::TArrayWriter;
using ZantJsonWrite::TObjectWriter;

// A Boolean as the page may write it: a number is true unless it is zero,
// else "true" or "false" in any letter case. False when it is none of these.
bool TextToBool(const QString &Text, bool &Result)
{
    // The C locale keeps the decimal point independent of the user's settings. Result is left
    // untouched when the text is not understood, so a caller can keep its own default.
    bool isNumber = false;
    const double number = QLocale::c().toDouble(Text.trimmed(), &isNumber);
    // The finite check stops texts such as "inf" or "nan" from counting as a true number; they go
    // on to the word comparisons and fail there. "-1" and "2" are both true, "0.0" is false.
    if (isNumber && std::isfinite(number)) {
        Result = number != 0;
        return true;
    }
    if (Text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        Result = true;
        return true;
    }
    if (Text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        Result = false;
        return true;
    }
    return false;
}

// The position in this list is the value of the button in TMsgDlgBtn: ButtonsToJson casts the
// index to the enum. A new button must be entered at its own position, not simply at the end.
const char *const ButtonNames[] = {"Yes", "No", "OK", "Cancel", "Abort", "Retry",
                                   "Ignore", "All", "NoToAll", "YesToAll", "Help", "Close"};

} // namespace

// ------------------------------------------------------------------ helpers

QString JsonString(const QString &Text)
{
    QString out;
    // Room for the text and its two quotes; characters that need escaping can make the result
    // longer, and the string then grows by itself.
    out.reserve(Text.size() + 2);
    AppendJsonString(out, Text);
    return out;
}

// ------------------------------------------------------------------ sort request

TTaskSortSettings TaskSortFromJson(const QString &Json)
{
    // Starts with the defaults of TTaskSortSettings, which are also the full answer when the text
    // is not a JSON object.
    TTaskSortSettings sort;
    rapidjson::Document doc;
    if (!ParseObject(Json, doc))
        return sort;

    // Each key on its own: one that is missing or odd keeps its default.
    if (const rapidjson::Value *field = Member(doc, "OrderField")) {
        // In the order of TTaskSortField, since the index found becomes the enum value: "SongName"
        // is at index 3 and gives TTaskSortField(3). Names must match in letter case; an unknown
        // one leaves the default field.
        static const char *const FieldNames[] = {"OrderNumber", "FileSize", "Quality", "SongName",
                                                 "SingerName", "LanguageName", "Progress", "EndTime"};
        const QString name = Text(*field);
        for (int i = 0; i < int(std::size(FieldNames)); ++i) {
            if (name == QLatin1String(FieldNames[i])) {
                sort.ByField = TTaskSortField(i);
                break;
            }
        }
    }
    // Unlike the other two keys, this one sets its value whenever it is present: "asc" in any
    // letter case gives 0, and any other text gives 1.
    if (const rapidjson::Value *order = Member(doc, "OrderValue"))
        sort.Asc = Text(*order).toLower() == QLatin1String("asc") ? 0 : 1;
    if (const rapidjson::Value *onTop = Member(doc, "DowningOnTop")) {
        bool value = true;
        // The value is taken over only if the text could be read as a Boolean; the initial true is
        // never used by itself.
        if (TextToBool(Text(*onTop), value))
            sort.DowningOnTop = value;
    }
    return sort;
}

std::optional<TTaskSortSettings> TaskSortRequest(const QString &Json)
{
    // Empty text means that no sorting was asked for, which the caller can tell apart from a
    // request. Text that is present but unreadable still counts as a request and gives the default
    // sorting.
    if (Json.isEmpty())
        return std::nullopt;
    return TaskSortFromJson(Json);
}

// ------------------------------------------------------------------ tasks

QString FailureClassName(TFailureClass Class)
{
    // There is no default branch, so a compiler can warn when a new class has no name here. A
    // number outside the enum, possible because TaskItemToJson casts a stored value, leaves the
    // switch and is reported as "Other".
    switch (Class) {
    case TFailureClass::None: return QString();
    case TFailureClass::Other: return QStringLiteral("Other");
    case TFailureClass::ServiceUnreachable: return QStringLiteral("ServiceUnreachable");
    case TFailureClass::ServiceRefused: return QStringLiteral("ServiceRefused");
    case TFailureClass::ServerUnreachable: return QStringLiteral("ServerUnreachable");
    case TFailureClass::ServerRefusedLogin: return QStringLiteral("ServerRefusedLogin");
    case TFailureClass::NoRights: return QStringLiteral("NoRights");
    case TFailureClass::LevelTooLow: return QStringLiteral("LevelTooLow");
    case TFailureClass::DiskFull: return QStringLiteral("DiskFull");
    case TFailureClass::FolderNotWritable: return QStringLiteral("FolderNotWritable");
    case TFailureClass::ConnectionCut: return QStringLiteral("ConnectionCut");
    case TFailureClass::FileDamaged: return QStringLiteral("FileDamaged");
    case TFailureClass::ServerKeyChanged: return QStringLiteral("ServerKeyChanged");
    }
    return QStringLiteral("Other");
}

QString TaskItemToJson(const TTaskItemView &Item)
{
    TObjectWriter w;
    w.Add("TaskNumber", Item.TaskNumber)
        .Add("TaskName", Item.TaskName)
        .Add("SongNumber", Item.SongNumber)
        .Add("SongName", Item.SongName)
        .Add("SingerName", Item.SingerName)
        .Add("LanguageName", Item.LanguageName)
        .Add("Quality", Item.Quality)
        .AddReal("Progress", Item.Progress)
        .Add("ProgressText", Item.ProgressText)
        .Add("FileSize", Item.FileSize)
        .Add("WorkSize", Item.WorkSize)
        .Add("SpeedText", Item.SpeedText)
        .Add("OddTime", Item.OddTime)
        .Add("State", qint32(Item.State))
        .Add("EndTime", Item.EndTime)
        .Add("ErrorText", Item.ErrorText)
        .Add("ErrorHint", Item.ErrorHint)
        .Add("ErrorClass", FailureClassName(TFailureClass(Item.ErrorClass)))
        .Add("FileSha256", Item.FileSha256)
        .Add("RetryDue", Item.RetryDue);
    return w.Finish();
}

QString TaskToJson(const TDownSongTask *Task)
{
    // Without a task the result is an empty string, which is not valid JSON; callers have to treat
    // it as "no task" before parsing.
    if (!Task)
        return QString();
    return TaskItemToJson(TaskItemView(*Task));
}

QString TaskListToJson(const QList<TDownSongTask *> &Tasks)
{
    TArrayWriter array;
    for (const TTaskItemView &item : TaskItemViews(Tasks))
        array.Add(TaskItemToJson(item));
    return array.Finish();
}

namespace {

// The page envelope, with the counts when there are any.
QString PageEnvelope(const TTaskPageView &Page, const TListCounts *Counts)
{
    // The items are finished into an array of their own before the envelope is begun, because the
    // envelope takes its parts only as completed JSON text.
    TArrayWriter items;
    for (const TTaskItemView &item : Page.Items)
        items.Add(TaskItemToJson(item));
    TObjectWriter page;
    page.Add("PageSize", Page.PageSize).Add("PageCount", Page.PageCount).Add("PageNo", Page.PageNo);
    TObjectWriter envelope;
    // AddRaw is needed for both parts: they are already JSON, and Add would write them as quoted
    // strings.
    envelope.AddRaw("List", items.Finish()).AddRaw("Page", page.Finish());
    // Only while the list is still being read at start, for the page's
    // "loading" state.
    if (Page.Loading)
        envelope.Add("Loading", 1);
    // A null pointer leaves the key out altogether, so a plain page and a list view differ only by
    // "Counts".
    if (Counts)
        envelope.AddRaw("Counts", ListCountsToJson(*Counts));
    return envelope.Finish();
}

} // namespace

QString TaskPageToJson(const TTaskPageView &Page)
{
    return PageEnvelope(Page, nullptr);
}

QString TaskPageToJson(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo)
{
    return TaskPageToJson(TaskPageView(Tasks, PageSize, PageNo));
}

QString TaskPageToJson(const std::optional<TTaskPageView> &Page)
{
    // No page gives empty text rather than an envelope with an empty list, so the two cases remain
    // distinct for the caller.
    return Page ? TaskPageToJson(*Page) : QString();
}

QString ListCountsToJson(const TListCounts &Counts)
{
    TObjectWriter w;
    w.Add("Downloading", Counts.Downloading)
        .Add("Downloaded", Counts.Downloaded)
        .Add("Recycled", Counts.Recycled)
        .Add("Errors", Counts.Errors);
    return w.Finish();
}

QString ListViewToJson(const std::optional<TTaskPageView> &Page, const TListCounts &Counts)
{
    // The counts are dropped as well when there is no page; they travel only inside the envelope.
    return Page ? PageEnvelope(*Page, &Counts) : QString();
}

QString SettingsViewToJson(const TSettingsView &View)
{
    TObjectWriter values;
    // The names of the settings become the keys, in the order in which the view holds them.
    for (const auto &value : View.Values)
        values.Add(value.first, value.second);
    TObjectWriter w;
    w.Add("DownloadPath", View.DownloadPath).AddRaw("Values", values.Finish());
    // This part and the two after it arrive as finished JSON and are inserted unchanged, so each
    // must be valid by itself. An empty one has to be skipped: a key with nothing after its colon
    // would make the whole object unreadable.
    if (!View.ProxyJson.isEmpty())
        w.AddRaw("Proxy", View.ProxyJson);
    if (!View.GenerationsJson.isEmpty())
        w.AddRaw("Generations", View.GenerationsJson);
    if (!View.TlsPinsJson.isEmpty())
        w.AddRaw("TlsPins", View.TlsPinsJson);
    return w.Finish();
}

// ------------------------------------------------------------------ proxy

QString ProxyToJson(const TProxySettings &Proxy)
{
    TObjectWriter w;
    // Writes the four keys that ProxyFromJson requires. The port goes through PortAsString here
    // and PortAsInteger there, so both directions must keep using text for it.
    w.Add("Host", Proxy.Host)
        .Add("Port", TProxySettings::PortAsString(Proxy.Port))
        .Add("UserName", Proxy.UserName)
        .Add("Password", Proxy.Password);
    return w.Finish();
}

QString ProxyToJson(const std::optional<TProxySettings> &Proxy)
{
    return Proxy ? ProxyToJson(*Proxy) : QString();
}

// All four keys must be present, though their order in the text does not matter. The fields are
// stored as they are read, so Proxy may be used only after true: if "UserName" is missing, Host
// and Port have already been replaced.
bool ProxyFromJson(const QString &Json, TProxySettings &Proxy)
{
    rapidjson::Document doc;
    if (!ParseObject(Json, doc))
        return false;
    const rapidjson::Value *value = Member(doc, "Host");
    if (!value)
        return false;
    Proxy.Host = Text(*value);
    if (!(value = Member(doc, "Port")))
        return false;
    Proxy.Port = TProxySettings::PortAsInteger(Text(*value));
    if (!(value = Member(doc, "UserName")))
        return false;
    Proxy.UserName = Text(*value);
    if (!(value = Member(doc, "Password")))
        return false;
    Proxy.Password = Text(*value);
    return true;
}

// ------------------------------------------------------------------ dialog

QString CheckToJson(const TCheckSettings &Check)
{
    TObjectWriter w;
    // The state is sent as text, not as a JSON Boolean. "-1" stands for checked, and TextToBool
    // would read it as true because it is not zero.
    w.Add("Value", Check.Value ? QStringLiteral("-1") : QStringLiteral("0")).Add("Text", Check.Text);
    return w.Finish();
}

QString ButtonsToJson(TMsgDlgButtons Buttons)
{
    TArrayWriter array;
    // Tests each button's flag in turn, so the page receives the names in the order of
    // ButtonNames. A dialog with OK and Cancel gives an array of "OK" and "Cancel". The array
    // writer takes finished JSON, which is why each name is quoted first.
    for (int i = 0; i < int(std::size(ButtonNames)); ++i) {
        if (Buttons & MsgDlgButton(TMsgDlgBtn(i)))
            array.Add(JsonString(QLatin1String(ButtonNames[i])));
    }
    return array.Finish();
}

QString DialogToJson(const TDialogSettings &Dialog)
{
    TObjectWriter w;
    w.Add("Title", Dialog.Title)
        .Add("Message", Dialog.Msg)
        .AddRaw("Check", CheckToJson(Dialog.Check))
        .AddRaw("Buttons", ButtonsToJson(Dialog.Buttons))
        .Add("Type", qint64(Dialog.Type));
    // Only questions whose box changes what Yes does carry a second message.
    if (!Dialog.CheckedMsg.isEmpty())
        w.Add("CheckedMessage", Dialog.CheckedMsg);
    return w.Finish();
}

QString FolderCheckToJson(bool Usable, const QString &Problem, qint64 FreeBytes)
{
    TObjectWriter w;
    // Written raw to give a real JSON Boolean; through Add it would become the string "true".
    w.AddRaw("Usable", Usable ? QStringLiteral("true") : QStringLiteral("false"))
        .Add("Problem", Problem)
        .Add("FreeBytes", FreeBytes);
    return w.Finish();
}

// ------------------------------------------------------------------ trial

QString TasteToJson(const TTasteView &Taste)
{
    TObjectWriter w;
    w.Add("Status", qint32(Taste.Status))
        .Add("Hint", Taste.Hint)
        .AddReal("PermitSpeed", Taste.PermitSpeed)
        .AddReal("ActualSpeed", Taste.ActualSpeed);
    return w.Finish();
}

QString LimitToJson(const TDownDataDM::TLimitView &Limit)
{
    // Indexed directly by the Reason of the decision, so the order must follow that enum: value 3
    // is sent as "hour". A new reason needs its name here before it can occur.
    static const char *const Reasons[] = {"grant", "unlimited", "trial", "hour", "paused"};
    const TDownSchedule::TDecision &decision = Limit.Decision;
    QString until;
    // Stays -1 when the decision has no end time; "Until" is then empty too.
    qint64 untilDay = -1;
    if (decision.Until.isValid()) {
        until = decision.Until.toString(QStringLiteral("HH:mm"));
        // Counts calendar days, not spans of 24 hours. With Now at 23:30 and Until at 07:00 the
        // next morning, the page gets "07:00" and 1; an end later on the same day gives 0.
        untilDay = Limit.Now.date().daysTo(decision.Until.date());
    }
    // The texts put in are fixed words or a clock time, so none needs escaping. The format %.0f
    // rounds the rate to a whole number and never writes an exponent.
    return QString::asprintf("{\"Rate\":%.0f,\"Paused\":%s,\"Reason\":\"%s\",\"Until\":\"%s\",\"UntilDay\":%lld,"
                             "\"Granted\":%s}",
                             decision.Rate, decision.Paused ? "true" : "false", Reasons[decision.Reason],
                             qPrintable(until), static_cast<long long>(untilDay), Limit.Granted ? "true" : "false");
}

QString CheckProgressToJson(const TDownCheckProgress &Progress)
{
    // Used twice: as the state of each item and as the key of each counter at the end. The order
    // must follow the values of result.State, which index both this list and counts.
    static const char *const StateNames[] = {"waiting", "good", "sizeonly", "missing", "changed"};
    const auto flag = [](bool Value) { return Value ? QStringLiteral("true") : QStringLiteral("false"); };
    int counts[std::size(StateNames)] = {};
    QString items;
    for (const TDownCheckResult &result : Progress.Results) {
        ++counts[result.State];
        if (!items.isEmpty())
            items += u',';
        items += QStringLiteral("{\"TaskNumber\":");
        AppendJsonString(items, result.Item.TaskNumber);
        items += QStringLiteral(",\"TaskName\":");
        AppendJsonString(items, result.Item.TaskName);
        items += QStringLiteral(",\"State\":\"%1\"}").arg(QLatin1String(StateNames[result.State]));
    }
    // Only flags and numbers go through arg. The items are appended afterwards, because a task
    // name containing something like "%3" would otherwise be taken for a marker and be replaced.
    QString out = QStringLiteral("{\"Running\":%1,\"Cancelled\":%2,\"Done\":%3,\"Total\":%4,\"BytesDone\":%5,"
                                 "\"BytesTotal\":%6,\"Items\":[")
                      .arg(flag(Progress.Running), flag(Progress.Cancelled))
                      .arg(Progress.Done)
                      .arg(Progress.Results.size())
                      .arg(Progress.BytesDone)
                      .arg(Progress.BytesTotal);
    out += items + u']';
    // Adds a counter for each state, zeros included, so the page can read all of them without
    // checking. Two good files and one missing give "waiting":0, "good":2, "sizeonly":0,
    // "missing":1, "changed":0.
    for (size_t i = 0; i < std::size(StateNames); ++i)
        out += QStringLiteral(",\"%1\":%2").arg(QLatin1String(StateNames[i])).arg(counts[i]);
    return out + u'}';
}
