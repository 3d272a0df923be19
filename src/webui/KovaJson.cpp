#include "KovaJson.h"

#include "DownSongTasks.h"
#include "DownTaskLists.h"
#include "zantGlobal_Protocol_Json.h"

#include <rapidjson/document.h>

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

// ------------------------------------------------------------------ writing

void AppendString(QString &Out, const QString &Text)
{
    AppendJsonString(Out, Text);
}

// One compact object, members in the order they are added. What was added
// stays when a later value cannot be formed (the caller stops adding).
class TObjectWriter
{
public:
    TObjectWriter &Text(const char *Key, const QString &Value)
    {
        Next(Key);
        AppendString(FOut, Value);
        return *this;
    }
    TObjectWriter &Integer(const char *Key, qint64 Value) { return Text(Key, QString::number(Value)); }
    TObjectWriter &Real(const char *Key, double Value) { return Text(Key, JsonRealText(Value)); }
    // A nested object or array, already written.
    TObjectWriter &Raw(const char *Key, const QString &Json)
    {
        Next(Key);
        FOut += Json;
        return *this;
    }
    QString Finish() const { return FOut.isEmpty() ? QStringLiteral("{}") : FOut + u'}'; }

private:
    void Next(const char *Key)
    {
        FOut += FOut.isEmpty() ? u'{' : u',';
        AppendString(FOut, QString::fromLatin1(Key));
        FOut += u':';
    }
    QString FOut;
};

// A JSON array of already written elements; empty elements are left out.
class TArrayWriter
{
public:
    void Add(const QString &Json)
    {
        if (Json.isEmpty())
            return;
        if (FCount++ > 0)
            FOut += u',';
        FOut += Json;
    }
    QString Finish() const { return u'[' + FOut + u']'; }

private:
    QString FOut;
    int FCount = 0;
};

// The task item, or an empty text when it cannot be built.
QString TryTaskToJson(const TDownSongTask *Task) noexcept
{
    try {
        return TaskToJson(Task);
    } catch (...) {
        return QString();
    }
}

// ------------------------------------------------------------------ reading

bool ParseObject(const QString &Json, rapidjson::Document &Doc)
{
    // Numbers keep their literal text, so 8080 and "8080" read alike.
    constexpr unsigned Flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    const QByteArray utf8 = Json.toUtf8();
    Doc.Parse<Flags>(utf8.constData(), size_t(utf8.size()));
    return !Doc.HasParseError() && Doc.IsObject();
}

const rapidjson::Value *Member(const rapidjson::Value &Object, const char *Key)
{
    if (!Object.IsObject())
        return nullptr;
    const auto found = Object.FindMember(Key);
    return found == Object.MemberEnd() ? nullptr : &found->value;
}

// The text of a value: a string's content, a number's literal text, "true" or
// "false"; null, objects and arrays give an empty text.
QString ValueText(const rapidjson::Value &Value)
{
    return ZantJsonRead::Text(Value);
}

// A decimal integer with an optional sign, nothing else, within 32 bits.
bool DecimalToInt(const QString &Text, int &Result)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < Text.size() && (Text[i] == u'+' || Text[i] == u'-')) {
        negative = Text[i] == u'-';
        ++i;
    }
    if (i == Text.size())
        return false;
    qint64 magnitude = 0;
    for (; i < Text.size(); ++i) {
        const char16_t c = Text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > qint64(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    const qint64 value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return false;
    Result = int(value);
    return true;
}

// A Boolean as the page may write it: a number is true unless it is zero,
// else "true" or "false" in any letter case. False when it is none of these.
bool TextToBool(const QString &Text, bool &Result)
{
    bool isNumber = false;
    const double number = QLocale::c().toDouble(Text.trimmed(), &isNumber);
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

const char *const ButtonNames[] = {"Yes", "No", "OK", "Cancel", "Abort", "Retry",
                                   "Ignore", "All", "NoToAll", "YesToAll", "Help", "Close"};

} // namespace

// ------------------------------------------------------------------ helpers

QString JsonRealText(double Value)
{
    if (std::isnan(Value))
        return QStringLiteral("NAN");
    if (std::isinf(Value))
        return Value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    if (Value == 0)
        return QStringLiteral("0");  // also -0
    // QString::number always writes "." whatever the user's locale.
    return QString::number(Value, 'g', 15);
}

QString JsonString(const QString &Text)
{
    QString out;
    out.reserve(Text.size() + 2);
    AppendString(out, Text);
    return out;
}

QString TProxySettings::PortAsString(int Value)
{
    return Value == -1 ? QString() : QString::number(Value);
}

int TProxySettings::PortAsInteger(const QString &Value)
{
    int port = -1;
    return DecimalToInt(Value.trimmed(), port) ? port : -1;
}

// ------------------------------------------------------------------ sort request

TTaskSortSettings TaskSortFromJson(const QString &Json)
{
    TTaskSortSettings sort;
    rapidjson::Document doc;
    if (!ParseObject(Json, doc))
        return sort;

    // Each key on its own: one that is missing or odd keeps its default.
    if (const rapidjson::Value *field = Member(doc, "OrderField")) {
        static const char *const FieldNames[] = {"OrderNumber", "FileSize", "Quality", "SongName",
                                                 "SingerName", "LanguageName", "Progress", "EndTime"};
        const QString name = ValueText(*field);
        for (int i = 0; i < int(std::size(FieldNames)); ++i) {
            if (name == QLatin1String(FieldNames[i])) {
                sort.ByField = TTaskSortField(i);
                break;
            }
        }
    }
    if (const rapidjson::Value *order = Member(doc, "OrderValue"))
        sort.Asc = ValueText(*order).toLower() == QLatin1String("asc") ? 0 : 1;
    if (const rapidjson::Value *onTop = Member(doc, "DowningOnTop")) {
        bool value = true;
        if (TextToBool(ValueText(*onTop), value))
            sort.DowningOnTop = value;
    }
    return sort;
}

// ------------------------------------------------------------------ tasks

QString FailureClassName(TFailureClass Class)
{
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
    }
    return QStringLiteral("Other");
}

QString TaskToJson(const TDownSongTask *Task)
{
    if (!Task)
        return QString();
    const TZantSongFile song = Task->SongFileInfo();
    TObjectWriter w;
    w.Text("TaskNumber", Task->TaskNumber())
        .Text("TaskName", Task->TaskName())
        .Text("SongNumber", song.SongInfo.SongNumber)
        .Text("SongName", song.SongInfo.SongName)
        .Text("SingerName", song.SongInfo.SingerName)
        .Text("LanguageName", song.SongInfo.LanguageName)
        .Integer("Quality", song.Quality)
        .Real("Progress", Task->Progress())
        .Text("ProgressText", Task->ProgressText())
        .Integer("FileSize", song.FileSize)
        .Integer("WorkSize", Task->WorkSize())
        .Text("SpeedText", Task->SpeedText())
        .Text("OddTime", Task->OddTimeText())
        .Integer("State", int(Task->State()))
        .Text("EndTime", Task->EndTimeText())
        .Text("ErrorText", Task->ErrorText())
        .Text("ErrorHint", Task->ErrorHint())
        .Text("ErrorClass", FailureClassName(Task->ErrorClass()));
    return w.Finish();
}

QString TaskListToJson(const QList<TDownSongTask *> &Tasks)
{
    TArrayWriter array;
    for (const TDownSongTask *task : Tasks)
        array.Add(TryTaskToJson(task));
    return array.Finish();
}

QString TaskListToJson(const TDownSongTaskList &List)
{
    TDownSongTaskList::TLocker hold(List);
    return TaskListToJson(List.Tasks());
}

QString TaskPageToJson(const QList<TDownSongTask *> &Tasks, int PageSize, int PageNo)
{
    const qint64 size = PageSize < 1 ? 100 : PageSize;
    const qint64 number = PageNo < 1 ? 1 : PageNo;
    const qint64 count = Tasks.size();

    TArrayWriter items;
    const qint64 first = size * (number - 1);
    const qint64 end = std::min(count, first + size);
    for (qint64 i = first; i < end; ++i)
        items.Add(TryTaskToJson(Tasks.at(qsizetype(i))));

    TObjectWriter page;
    page.Integer("PageSize", size).Integer("PageCount", (count + size - 1) / size).Integer("PageNo", number);
    TObjectWriter envelope;
    envelope.Raw("List", items.Finish()).Raw("Page", page.Finish());
    return envelope.Finish();
}

QString TaskPageToJson(const TDownSongTaskList &List, int PageSize, int PageNo)
{
    TDownSongTaskList::TLocker hold(List);
    return TaskPageToJson(List.Tasks(), PageSize, PageNo);
}

// ------------------------------------------------------------------ proxy

QString ProxyToJson(const TProxySettings &Proxy)
{
    TObjectWriter w;
    w.Text("Host", Proxy.Host)
        .Text("Port", TProxySettings::PortAsString(Proxy.Port))
        .Text("UserName", Proxy.UserName)
        .Text("Password", Proxy.Password);
    return w.Finish();
}

bool ProxyFromJson(const QString &Json, TProxySettings &Proxy)
{
    rapidjson::Document doc;
    if (!ParseObject(Json, doc))
        return false;
    const rapidjson::Value *value = Member(doc, "Host");
    if (!value)
        return false;
    Proxy.Host = ValueText(*value);
    if (!(value = Member(doc, "Port")))
        return false;
    Proxy.Port = TProxySettings::PortAsInteger(ValueText(*value));
    if (!(value = Member(doc, "UserName")))
        return false;
    Proxy.UserName = ValueText(*value);
    if (!(value = Member(doc, "Password")))
        return false;
    Proxy.Password = ValueText(*value);
    return true;
}

// ------------------------------------------------------------------ dialog

QString CheckToJson(const TCheckSettings &Check)
{
    TObjectWriter w;
    w.Text("Value", Check.Value ? QStringLiteral("-1") : QStringLiteral("0")).Text("Text", Check.Text);
    return w.Finish();
}

QString ButtonsToJson(TMsgDlgButtons Buttons)
{
    TArrayWriter array;
    for (int i = 0; i < int(std::size(ButtonNames)); ++i) {
        if (Buttons & MsgDlgButton(TMsgDlgBtn(i)))
            array.Add(JsonString(QLatin1String(ButtonNames[i])));
    }
    return array.Finish();
}

QString DialogToJson(const TDialogSettings &Dialog)
{
    TObjectWriter w;
    w.Text("Title", Dialog.Title)
        .Text("Message", Dialog.Msg)
        .Raw("Check", CheckToJson(Dialog.Check))
        .Raw("Buttons", ButtonsToJson(Dialog.Buttons))
        .Integer("Type", Dialog.Type);
    // Only questions whose box changes what Yes does carry a second message.
    if (!Dialog.CheckedMsg.isEmpty())
        w.Text("CheckedMessage", Dialog.CheckedMsg);
    return w.Finish();
}

QString FolderCheckToJson(bool Usable, const QString &Problem, qint64 FreeBytes)
{
    TObjectWriter w;
    w.Raw("Usable", Usable ? QStringLiteral("true") : QStringLiteral("false"))
        .Text("Problem", Problem)
        .Integer("FreeBytes", FreeBytes);
    return w.Finish();
}

// ------------------------------------------------------------------ trial

QString TasteToJson(const TTasteView &Taste)
{
    TObjectWriter w;
    w.Integer("Status", Taste.Status)
        .Text("Hint", Taste.Hint)
        .Real("PermitSpeed", Taste.PermitSpeed)
        .Real("ActualSpeed", Taste.ActualSpeed);
    return w.Finish();
}
