/*
 * Answers the calls a page's script makes: each ScriptApi function takes its arguments by position
 * from a QVariantList and returns a QVariant, often JSON text. Small accessors at the top find the
 * data module or list; when it is absent the answer is an invalid value, 0, false or an empty
 * text, and otherwise the work goes to list, store or platform functions. QVariantList::value
 * gives an invalid QVariant past the end, so a missing argument reads as empty text, 0 or false.
 * State shared between calls lies in the data modules, the single song check and the pin file.
 */
#include "ExtensionClasses.h"

#include "DesktopServices.h"
#include "DownCheckThrd.h"
#include "DownData.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownTaste.h"
#include "ExtensionJs.h"
#include "Drives.h"
#include "KovaJson.h"
#include "MainData.h"
#include "MainThread.h"
#include "TaskListExport.h"
#include "TaskStoreBackup.h"
#include "TelnetData.h"
#include "TlsPins.h"
#include "WebDialog.h"
#include "WebUi.h"
#include "WebWindow.h"
#include "ServicePageJson.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QWindow>

#include <memory>

namespace {

// The signed-in user's id; 0 when nobody is signed in.
int SignedInUserId()
{
    return MainDataDM ? MainDataDM->MyInfo().UserId : 0;
}

// Null while the module is absent. The task functions are given this pointer as it is, without a
// test at the call.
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

// The check of downloaded songs: one at a time for the whole program; the
// static's destructor cancels a running one at exit and waits for it.
TDownCheckThrd &DownloadedCheck()
{
    // Created by the first call, whichever of start, cancel and progress query comes first, so a
    // query before the first check has an object to ask.
    static TDownCheckThrd check;
    return check;
}

TRecycledDataList *Recycled()
{
    return DownDataDM ? DownDataDM->Recycled() : nullptr;
}

// The queries every list answers alike.
QVariant AllTaskNumbers(const TDownSongTaskDataList *List)
{
    // An absent list gives an invalid QVariant, which the caller can tell from a list that is
    // there and empty.
    return List ? QVariant(List->AllTaskNumbers()) : QVariant();
}

QVariant ListCount(const TDownSongTaskDataList *List)
{
    return List ? QVariant(List->ListCount()) : QVariant();
}

QVariant ListPage(TDownSongTaskDataList *List, const QVariantList &Args)
{
    if (!List)
        return {};
    // The arguments are, in order, the filter, the sort request, the page size and the page
    // number. GetData takes them in the same order.
    return TaskPageToJson(List->GetData(Args.value(0).toString(), TaskSortRequest(Args.value(1).toString()),
                                        Args.value(2).toInt(), Args.value(3).toInt()));
}

TListCounts ListCounts()
{
    TListCounts counts;
    // Errors have no list of their own: the failed tasks are counted by the downloading list, and
    // the "Errors" view of ApplicationGetListView reads that same list.
    if (TDownloadingDataList *list = Downloading()) {
        counts.Downloading = list->ListCount();
        counts.Errors = list->ErrorCount();
    }
    if (TDownloadedDataList *list = Downloaded())
        counts.Downloaded = list->ListCount();
    if (TRecycledDataList *list = Recycled())
        counts.Recycled = list->ListCount();
    return counts;
}

QString Selection(const QVariantList &Args)
{
    // The tasks a call is about come as one text in the first argument, which is passed on without
    // being parsed here.
    return Args.value(0).toString();
}

// ------------------------------------------------------------ task store

// The task store's generations, its start report, and the export and import
// of the lists. The JSON the page reads is written here.

QString LocalTime(const QDateTime &Utc)
{
    // An invalid time becomes an empty text, so a pin or generation without a time reaches the
    // page as "" and not as an invented date.
    return Utc.isValid() ? Utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

QString JsonBool(bool Value)
{
    // These are bare JSON words, to be inserted as they stand; passed through JsonString they
    // would arrive as texts, and the text "false" counts as true in a script.
    return Value ? QStringLiteral("true") : QStringLiteral("false");
}

// The store's generations, null without the download data module.
std::unique_ptr<TTaskStoreBackup> StoreBackup()
{
    // Each call builds a new object, owned by the caller, from the path of the database file. A
    // restore requested through one object is read back through another, so no caller needs to
    // keep one.
    if (!DownDataDM || !DownDataDM->Downloading())
        return nullptr;
    return std::make_unique<TTaskStoreBackup>(DownDataDM->Downloading()->Data()->DatabaseFile());
}

// {"kind":"repaired","message":"..."}; kind "" when the start changed nothing.
QString StoreReportJson()
{
    // Indexed by the report's Kind, so the texts must stay in the order of that enum: value 1
    // gives "repaired", value 3 "restored". A new kind needs its text at the matching place, or
    // the lookup reads past the end.
    static const char *const Kinds[] = {"", "repaired", "notrepaired", "restored", "restorefailed"};
    if (!DownDataDM)
        return QStringLiteral("{\"kind\":\"\",\"message\":\"\"}");
    const TStoreStartReport &report = DownDataDM->StoreStartReport();
    return QStringLiteral("{\"kind\":") + JsonString(QLatin1String(Kinds[report.Kind])) + QStringLiteral(",\"message\":")
           + JsonString(report.Message()) + u'}';
}

// {"pending":"<name>","generations":[{"name","time","good","downloading","downloaded","recycled"}]}
QString StoreGenerationsJson()
{
    const std::unique_ptr<TTaskStoreBackup> backup = StoreBackup();
    // Without a store the answer keeps the usual shape with an empty list, so the page can read it
    // the same way in both cases.
    if (!backup)
        return QStringLiteral("{\"pending\":\"\",\"generations\":[]}");
    QStringList items;
    for (const TStoreGeneration &generation : backup->Generations()) {
        // The arg calls bind to the last literal alone, before the texts are joined. A "%1" inside
        // a file name is therefore never taken for a place marker and replaced by a count.
        items << QStringLiteral("{\"name\":") + JsonString(generation.FileName) + QStringLiteral(",\"time\":")
                     + JsonString(LocalTime(generation.Taken)) + QStringLiteral(",\"good\":") + JsonBool(generation.Good)
                     + QStringLiteral(",\"downloading\":%1,\"downloaded\":%2,\"recycled\":%3}")
                           .arg(generation.Counts.Downloading)
                           .arg(generation.Counts.Downloaded)
                           .arg(generation.Counts.Recycled);
    }
    return QStringLiteral("{\"pending\":") + JsonString(backup->RequestedRestore()) + QStringLiteral(",\"generations\":[")
           + items.join(u',') + QStringLiteral("]}");
}

// "" withdraws a restore asked for earlier.
bool RestoreStoreGeneration(const QString &Name)
{
    const std::unique_ptr<TTaskStoreBackup> backup = StoreBackup();
    if (!backup)
        return false;
    // This books or withdraws a request, and the booked name appears as "pending" in
    // StoreGenerationsJson. How a restore went is told by the start report, as "restored" or
    // "restorefailed".
    return Name.isEmpty() ? backup->CancelRestore() : backup->RequestRestore(Name);
}

// ------------------------------------------------------- server certificates

// The remembered keys of the download servers. The pin file is outside
// input: only entries that name a host:port are listed, and every text goes
// to the page as a JSON string.

QString TlsPinsJson()
{
    QList<Platform::TTlsPin> pins;
    // A pin file that cannot be read is answered with ok false, so that the page can tell it from
    // a readable file that holds no pins.
    if (!Platform::ReadTlsPins(Platform::UserTlsPinFile(), pins))
        return QStringLiteral("{\"ok\":false,\"pins\":[]}");
    QStringList items;
    for (const Platform::TTlsPin &pin : pins) {
        items << QStringLiteral("{\"server\":") + JsonString(pin.Server) + QStringLiteral(",\"fingerprint\":")
                     + JsonString(Platform::TlsFingerprint(pin.KeyHash)) + QStringLiteral(",\"firstSeen\":")
                     + JsonString(LocalTime(pin.FirstSeen)) + QStringLiteral(",\"offered\":")
                     + JsonString(Platform::TlsFingerprint(pin.OfferedHash)) + QStringLiteral(",\"offeredAt\":")
                     + JsonString(LocalTime(pin.OfferedAt)) + u'}';
    }
    return QStringLiteral("{\"ok\":true,\"pins\":[") + items.join(u',') + QStringLiteral("]}");
}

bool FindTlsPin(const QString &Server, Platform::TTlsPin &Pin)
{
    // Reads the file anew on each call, so the entry is as current as the file. The server must
    // match exactly, case included. Pin is written only when the entry is found.
    QList<Platform::TTlsPin> pins;
    if (!Platform::ReadTlsPins(Platform::UserTlsPinFile(), pins))
        return false;
    for (const Platform::TTlsPin &pin : pins) {
        if (pin.Server == Server) {
            Pin = pin;
            return true;
        }
    }
    return false;
}

// The settings list of the main window's page, after a change.
void TlsPinsChanged()
{
    // qobject_cast gives null both when there is no main window and when it is of another class;
    // nothing is refreshed then.
    if (auto *ui = qobject_cast<TWebUiForm *>(TWebWindowForm::MainWindow()))
        ui->UpdateTlsPins();
}

bool Confirmed(const QString &Question)
{
    // An exception from the dialog counts as a no. The callers change the pin file right after a
    // yes, so a question that could not be shown must not pass for consent.
    try {
        const int answer = Platform::DesktopServices()->ConfirmDlg(Question, QString(), QString());
        return answer == Platform::drYes || answer == Platform::drYesChecked;
    } catch (...) {
        return false;
    }
}

// Asks with both fingerprints, then trusts the key the server offered (the
// one the question showed, read once): never without the operator's yes.
bool AcceptOfferedKey(const QString &Server, const QString &After)
{
    Platform::TTlsPin pin;
    // An entry without an offered key has nothing to accept, so the call ends before a question is
    // asked.
    if (!FindTlsPin(Server, pin) || pin.OfferedHash.isEmpty())
        return false;
    // The four texts go into one arg call, which fills the markers in a single pass: a "%2" inside
    // one of them stays as it is. After continues the last sentence and tells the operator what
    // follows a yes, which differs between the two callers.
    const QString question = QStringLiteral("下载服务器 %1 出示了与上次不同的证书。\n原证书指纹：%2\n新证书指纹：%3\n"
                                            "请先向服务器的管理者核实新指纹。确实要接受新证书吗？接受后只认新证书%4。")
                                 .arg(pin.Server, pin.KeyHash.isEmpty() ? QStringLiteral("（无法识别）")
                                                                         : Platform::TlsFingerprint(pin.KeyHash),
                                      Platform::TlsFingerprint(pin.OfferedHash), After);
    if (!Confirmed(question))
        return false;
    // The edit names the hash taken from pin, not whatever the file holds by now. A different key
    // offered while the question was open is thus not accepted unseen.
    const bool done = Platform::AcceptTlsKey(Platform::UserTlsPinFile(), pin.Server, pin.OfferedHash)
        == Platform::TPinEdit::Done;
    // The list is refreshed after a failed edit too, since what the page shows may no longer match
    // the file.
    TlsPinsChanged();
    return done;
}

// The remembered server a failed task was refused by: its line names it in
// brackets, and a changed key must be waiting for the operator.
QString KeyServerOfTask(const TDownSongTask *Task)
{
    // Only a task refused for a changed key qualifies. The hint of another failure could name a
    // server in brackets as well.
    if (!Task || Task->ErrorClass() != TFailureClass::ServerKeyChanged)
        return QString();
    QList<Platform::TTlsPin> pins;
    if (!Platform::ReadTlsPins(Platform::UserTlsPinFile(), pins))
        return QString();
    const QString hint = Task->ErrorHint();
    // The full-width brackets are part of the search, so that only a whole name matches: "（h:80）"
    // is not found in a hint with "（h:8080）", while a bare "h:80" would be. The first matching
    // entry in file order is returned.
    for (const Platform::TTlsPin &pin : pins)
        if (!pin.OfferedHash.isEmpty() && hint.contains(u'（' + pin.Server + u'）'))
            return pin.Server;
    return QString();
}

QString ResultJson(bool Ok, bool Cancelled, const QString &Message)
{
    // The page can tell two kinds of ok false apart: with cancelled true the operator closed the
    // dialog and the message is empty; with cancelled false the message gives the error.
    return QStringLiteral("{\"ok\":") + JsonBool(Ok) + QStringLiteral(",\"cancelled\":") + JsonBool(Cancelled)
           + QStringLiteral(",\"message\":") + JsonString(Message) + u'}';
}

QString SongFolder()
{
    // Empty without the main data module. Export and import both receive this folder, since tasks
    // outside it are counted on export and announced to land under it on import.
    return MainDataDM ? MainDataDM->DownloadPath() : QString();
}

// Asks for a folder and writes the lists there in a file named by the time.
QString ExportLists()
{
    if (!DownDataDM)
        return ResultJson(false, false, QStringLiteral("任务列表还没有载入"));
    const QString folder = Platform::DesktopServices()->SelectDirectory(QDir::homePath(), QStringLiteral("选择导出任务列表的文件夹"), true);
    if (folder.isEmpty())
        return ResultJson(false, true, QString());
    // The name carries the local time to the second with fixed widths, so sorting by name sorts by
    // time. Two exports into one folder within the same second get the same name.
    const QString file = QDir(folder).filePath(QStringLiteral("zantKova-tasklists-")
                                               + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                               + QStringLiteral(".json"));
    const TTaskListExportResult result = ::ExportTaskLists(*DownDataDM->Downloading()->Data(), SongFolder(), file);
    if (!result.Ok)
        return ResultJson(false, false, result.Error);
    // The path must be filled in last. Each arg call replaces the lowest marker left in the whole
    // text, so a "%2" in a folder name would otherwise swallow a number meant for a later place.
    // The first figure is the sum of the next three: 3, 4 and 1 give 8.
    QString message = QStringLiteral("已导出 %1 个任务（下载中 %2、已下载 %3、回收站 %4）到 %5")
                          .arg(result.Downloading + result.Downloaded + result.Recycled)
                          .arg(result.Downloading)
                          .arg(result.Downloaded)
                          .arg(result.Recycled)
                          .arg(file);
    // The addition fills its own marker before it is appended, so the finished message with its
    // path is not searched for markers again.
    if (result.Outside > 0)
        message += QStringLiteral("；其中 %1 个任务不在下载目录中，导入时将放在下载目录下").arg(result.Outside);
    return ResultJson(true, false, message);
}

// Asks for an exported file and adds its tasks to the lists.
QString ImportLists()
{
    if (!DownDataDM)
        return ResultJson(false, false, QStringLiteral("任务列表还没有载入"));
    Platform::TOpenFilesOptions options;
    options.Title = QStringLiteral("选择任务列表导出文件");
    options.Filter = QStringLiteral("任务列表导出文件|*.json");
    options.DefaultExt = QStringLiteral("json");
    const QStringList files = Platform::DesktopServices()->OpenFilesDlg(options);
    if (files.isEmpty())
        return ResultJson(false, true, QString());
    // Of several chosen files only the first is imported. The tasks may go to any of the three
    // lists, so all three are passed along.
    const TTaskListImportResult result = ::ImportTaskLists(files.first(), SongFolder(), DownDataDM->Downloading(),
                                                           DownDataDM->Downloaded(), DownDataDM->Recycled());
    if (!result.Ok)
        return ResultJson(false, false, result.Error);
    // The number added is always told, even when it is 0; skipped and refused tasks are mentioned
    // only when there are some. With 5 added, 2 skipped and 0 refused, the message holds just the
    // 5 and the 2.
    QString message = QStringLiteral("已导入 %1 个任务").arg(result.Added);
    if (result.Skipped > 0)
        message += QStringLiteral("，%1 个已在列表中，已跳过").arg(result.Skipped);
    if (result.Refused > 0)
        message += QStringLiteral("，%1 个的路径或名称无效，未导入").arg(result.Refused);
    return ResultJson(true, false, message);
}

} // namespace

namespace ScriptApi {

// ------------------------------------------------------------------ Window

QVariant WindowMove(TWebWindowForm &Caller, const QVariantList &)
{
    // The drag is handed to the window system, because on Wayland a program cannot place its own
    // windows. The handle is null until the native window exists; the call then does nothing and
    // still answers 0.
    if (QWindow *window = Caller.windowHandle())
        window->startSystemMove();
    return 0;
}

QVariant WindowResize(TWebWindowForm &Caller, const QVariantList &Args)
{
    const QString direction = Args.value(0).toString();
    // Only the right and bottom edges can be dragged, so the top left corner stays where it is. An
    // unknown direction leaves before a resize begins.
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
    // A relative path would be resolved against the program's working folder, which the page does
    // not know, so it is refused. isDir is false for plain files and for paths that do not exist.
    if (dir.isEmpty() || !info.isAbsolute() || !info.isDir())
        return false;
    return Platform::DesktopServices()->OpenFolder(info.absoluteFilePath());
}

QVariant WindowSelectDirection(TWebWindowForm &, const QVariantList &Args)
{
    // The chosen folder goes to the page as it is; an empty text is what ExportLists takes as a
    // cancelled choice.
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
    // 1 says only that the log-in was handed on, not that it succeeded; an invalid value says that
    // there is no module to take it. The log-out, cancel and count calls answer the same way.
    return 1;
}

QVariant ApplicationCancelLogIn(const QVariantList &)
{
    if (!TelnetDataDM)
        return {};
    TelnetDataDM->CancelLogIn();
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

QVariant ApplicationGetListCounts(const QVariantList &)
{
    if (!DownDataDM)
        return {};
    return ListCountsToJson(ListCounts());
}

QVariant ApplicationGetListView(const QVariantList &Args)
{
    const QString name = Args.value(0).toString();
    // "Errors" is the downloading list with a restriction, not a fourth list. A name that matches
    // none of the four leaves list null and gets an invalid answer.
    const bool errorsOnly = name == QLatin1String("Errors");
    TDownSongTaskDataList *list = nullptr;
    if (name == QLatin1String("Downloading") || errorsOnly)
        list = Downloading();
    else if (name == QLatin1String("Downloaded"))
        list = Downloaded();
    else if (name == QLatin1String("Recycled"))
        list = Recycled();
    if (!list)
        return {};
    const QString filter = Args.value(1).toString();
    const int pageSize = Args.value(3).toInt();
    // The page asked for can lie beyond the end, for example after tasks were deleted: with page 5
    // asked for and a PageCount of 3, the second read fetches page 3. A page still loading is
    // passed on unchanged, and with a PageCount of 0 there is no last page to fall back to.
    std::optional<TTaskPageView> page =
        list->GetData(filter, TaskSortRequest(Args.value(2).toString()), pageSize, Args.value(4).toInt(), errorsOnly);
    // The list is sorted already: the last page is read without the sort.
    if (page && !page->Loading && page->PageCount > 0 && page->PageNo > page->PageCount)
        page = list->GetData(filter, std::nullopt, pageSize, int(page->PageCount), errorsOnly);
    // The counts travel with the page in one answer, so the script needs no second call that might
    // see different numbers.
    return ListViewToJson(page, ListCounts());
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
    // The answer is 0 with or without a list, so it tells the page nothing about what was added.
    return 0;
}

QVariant DownloadingDeleteTasks(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    return list ? ::DeleteTasks(list, Selection(Args)) : 0;
}

namespace {

// How often a task whose failed run is still ending is looked at again
// before its move is given up (the run ends within moments: it reports
// its error and goes).
constexpr int MoveWaitRounds = 50;
// The first try comes without this wait and the 50th schedules no further one, so there are at
// most 49 waits of 200 ms: about 9.8 seconds in all, plus the time the tries take.
constexpr int MoveWaitMs = 200;

// UI thread: the tasks the start could not move yet.
void StartAnewLater(const QStringList &Numbers, const QString &Path, int Rounds)
{
    // The list, the user, the portals and the pause are looked up again in every round, since they
    // may have changed or gone while the timer ran.
    TDownloadingDataList *list = Downloading();
    if (!list)
        return;
    // Receives the tasks that still cannot move. Only these go into the next round, so a task
    // already dealt with is not started twice.
    QStringList busy;
    ::StartTasksAnew(list, Numbers, Path, SignedInUserId(), ServicePortals(),
                     !(DownDataDM && DownDataDM->LimitInForce().Paused), &busy);
    // The application object is the timer's context, so a waiting round is dropped once that
    // object is destroyed. The lambda holds copies, because the locals are gone by the time it
    // runs.
    if (!busy.isEmpty() && Rounds > 1)
        QTimer::singleShot(MoveWaitMs, QCoreApplication::instance(),
                           [busy, Path, Rounds] { StartAnewLater(busy, Path, Rounds - 1); });
}

} // namespace

QVariant DownloadingStartTasks(const QVariantList &Args)
{
    // A list that is not null implies that DownDataDM is set, which is why the start below may
    // read the limit in force without testing the module.
    TDownloadingDataList *list = Downloading();
    int started = 0;
    QStringList blocked;
    const QString path = MainDataDM ? MainDataDM->DownloadPath() : QString();
    // In a paused hour a start only books the tasks: they run when the hour ends.
    if (list)
        ::StartTasks(list, Selection(Args), SignedInUserId(), ServicePortals(), !DownDataDM->LimitInForce().Paused,
                     path, &started, &blocked);
    // The page waits for this answer: the question about a partial file that
    // could not move comes after it, from the event loop.
    if (!blocked.isEmpty())
        Platform::RunOnMainThread([blocked, path] { StartAnewLater(blocked, path, MoveWaitRounds); });
    // Counts what StartTasks started itself. Tasks in blocked that StartAnewLater gets going
    // afterwards are not included.
    return started;
}

QVariant DownloadingRetryTasks(const QVariantList &)
{
    TDownloadingDataList *list = Downloading();
    // With no failed task the call ends here with 0, so StartTasks is not given an empty
    // selection, which elsewhere, as in DownloadedCheckTasks, can mean the whole list.
    const QString failed = list ? ::FailedTaskNumbers(list) : QString();
    return failed.isEmpty() ? QVariant(0) : DownloadingStartTasks({failed});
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
    // An absent module gives an empty text, which is not valid JSON; the page has to test for it
    // before parsing. DownloadingGetSpeedLimit answers the same way.
    return taste ? TasteToJson(taste->View()) : QString();
}

QVariant DownloadingGetSpeedLimit(const QVariantList &)
{
    return DownDataDM ? LimitToJson(DownDataDM->LimitView()) : QString();
}

QVariant DownloadingAcceptTlsKey(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    const QString number = Args.value(0).toString();
    TDownSongTask *task = list ? list->FindTask(number) : nullptr;
    // This test must stay ahead of KeyServerOfTask, although that function repeats it: an empty
    // server leads to a restart below, so a task that failed for another reason would be started
    // again by this call.
    if (!task || task->ErrorClass() != TFailureClass::ServerKeyChanged)
        return false;
    const QString server = KeyServerOfTask(task);
    if (server.isEmpty()) {
        // Nothing waits for the operator any more (accepted in the settings
        // meanwhile, or forgotten): the task just goes again; a key that is
        // still not the remembered one is refused and offered anew.
        DownloadingStartTasks({number});
        // False means that no key was accepted here, although the task was started again.
        return false;
    }
    // The question may stay open for a while, and the task may leave the list meanwhile. After it
    // the task is addressed by its number and the pointer is not used again.
    if (!AcceptOfferedKey(server, QStringLiteral("，并重新开始这个任务")))
        return false;
    // The task was refused only for the key: it goes on now.
    DownloadingStartTasks({number});
    return true;
}

QVariant DownloadingGetErrorCount(const QVariantList &)
{
    TDownloadingDataList *list = Downloading();
    return list ? QVariant(list->ErrorCount()) : QVariant();
}

QVariant DownloadingGetErrorList(const QVariantList &Args)
{
    TDownloadingDataList *list = Downloading();
    if (!list)
        return {};
    // The arguments are those of ListPage; the final true limits the page to failed tasks.
    return TaskPageToJson(list->GetData(Args.value(0).toString(), TaskSortRequest(Args.value(1).toString()),
                                        Args.value(2).toInt(), Args.value(3).toInt(), true));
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

namespace {

// Plays or shows a finished song and says how it went, so that the page
// needs no second call to learn why nothing opened: {"ok":true,"missing":""}
// when the desktop took the file; "missing" names the file when it is gone;
// both empty-handed when the list holds no such task or the desktop refused.
QString OpenFinished(bool Play, const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    const QString number = Selection(Args);
    bool ok = false;
    QString missing;
    if (list) {
        // The file is looked for before the desktop is asked, so a song that is gone is named to
        // the page instead of being handed over. ok then keeps its false.
        missing = ::MissingFile(list, number);
        if (missing.isEmpty())
            ok = Play ? ::PlayTask(list, number) : ::FolderTask(list, number);
    }
    return QStringLiteral("{\"ok\":") + JsonBool(ok) + QStringLiteral(",\"missing\":") + JsonString(missing) + u'}';
}

} // namespace

QVariant DownloadedPlayTask(const QVariantList &Args)
{
    return OpenFinished(true, Args);
}

QVariant DownloadedFolderTask(const QVariantList &Args)
{
    return OpenFinished(false, Args);
}

QVariant DownloadedCheckTasks(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    if (!list)
        return false;
    const QString selection = Selection(Args);
    // An empty selection stands for the whole list, written "*". The items are collected here,
    // before the start, so the check is given them and not the list. The answer true does not tell
    // how many there are.
    DownloadedCheck().Start(DownCheckItems(list, selection.isEmpty() ? QStringLiteral("*") : selection));
    return true;
}

QVariant DownloadedCancelCheck(const QVariantList &)
{
    // The answer is true whether or not a check was running.
    DownloadedCheck().Cancel();
    return true;
}

QVariant DownloadedGetCheck(const QVariantList &)
{
    return CheckProgressToJson(DownloadedCheck().Snapshot());
}

QVariant DownloadedFetchAgain(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    if (!list)
        return false;
    ::FetchAgain(list, Downloading(), Selection(Args), SignedInUserId(), ServicePortals());
    // True says only that the downloaded list was there; nothing of what FetchAgain did is passed
    // on.
    return true;
}

QVariant DownloadedMissingFile(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    // An empty text has two meanings: the file is not missing, or there is no list to ask.
    return list ? ::MissingFile(list, Selection(Args)) : QString();
}

QVariant DownloadedDownloadAgain(const QVariantList &Args)
{
    TDownloadedDataList *list = Downloaded();
    return list ? ::DownloadAgain(list, Downloading(), Selection(Args),
                                  MainDataDM ? MainDataDM->DownloadPath() : QString(), SignedInUserId(),
                                  ServicePortals())
                : false;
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
    // An invalid value means that there is no settings store, which the page can tell from a path
    // that is stored but empty.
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
    if (!store)
        return {};
    // The value must be stored before the reloads below, which are not given it and have to read
    // it for themselves. A failed store skips them, so the rules in force stay as they were.
    const bool stored = store->SetSetting(Args.value(0).toString(), Args.value(1).toString());
    // New download hours hold from now on, not from the next start.
    if (stored && DownDataDM && Args.value(0).toString() == QLatin1String(TDownSchedule::SettingKey))
        DownDataDM->ReloadSchedule();
    if (stored && DownDataDM && Args.value(0).toString() == QLatin1String(TDownDataDM::AutoRetryKey))
        DownDataDM->ReloadRetrySetting();
    // Tells whether the value was stored; the reloads have no say in it.
    return stored;
}

QVariant SettingGetProxySetting(const QVariantList &)
{
    TZantAppData *store = SettingsStore();
    return store ? QVariant(ProxyToJson(::GetProxySetting(store))) : QVariant();
}

QVariant SettingSetProxySetting(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    if (!store)
        return {};
    TProxySettings proxy;
    // The second call runs only when the JSON was understood, so malformed input leaves the stored
    // proxy untouched. The page gets false in both cases of failure.
    return ProxyFromJson(Args.value(0).toString(), proxy) && ::SetProxySetting(store, proxy);
}

QVariant SettingGetSettingsView(const QVariantList &Args)
{
    TZantAppData *store = SettingsStore();
    if (!store)
        return {};
    TSettingsView view;
    view.DownloadPath = store->GetDownloadPath();
    QStringList keys;
    // The keys come as one text separated by commas. Empty parts and repeats are dropped and do
    // not count towards the limit of 32: "a,,b,a" gives a and b. Of 40 different keys the first 32
    // are answered and the rest are left out without notice.
    for (const QString &key : Args.value(0).toString().split(u',', Qt::SkipEmptyParts)) {
        if (keys.size() == 32)
            break;
        if (!keys.contains(key))
            keys << key;
    }
    // as_const keeps the loop from detaching the Qt container, which would copy it if it were
    // shared.
    for (const QString &key : std::as_const(keys))
        view.Values.append({key, store->GetSetting(key)});
    // These three are the same JSON texts that the separate proxy, generations and pins calls
    // return, so a change to one of those formats shows up here as well.
    view.ProxyJson = ProxyToJson(::GetProxySetting(store));
    view.GenerationsJson = StoreGenerationsJson();
    view.TlsPinsJson = TlsPinsJson();
    return SettingsViewToJson(view);
}

QVariant SettingGetStoreReport(const QVariantList &)
{
    return StoreReportJson();
}

QVariant SettingGetStoreGenerations(const QVariantList &)
{
    return StoreGenerationsJson();
}

QVariant SettingRestoreStoreGeneration(const QVariantList &Args)
{
    return RestoreStoreGeneration(Args.value(0).toString());
}

QVariant SettingExportTaskLists(const QVariantList &)
{
    return ExportLists();
}

QVariant SettingImportTaskLists(const QVariantList &)
{
    return ImportLists();
}

QVariant SettingGetTlsPins(const QVariantList &)
{
    return TlsPinsJson();
}

QVariant SettingAcceptTlsKey(const QVariantList &Args)
{
    // Unlike DownloadingAcceptTlsKey, this restarts no task; the added words tell the operator to
    // do that by hand.
    return AcceptOfferedKey(Args.value(0).toString(), QStringLiteral("；该服务器出错的任务可以再点“开始”"));
}

QVariant SettingForgetTlsPin(const QVariantList &Args)
{
    Platform::TTlsPin pin;
    if (!FindTlsPin(Args.value(0).toString(), pin)) {
        // The page asked about an entry that the file does not hold or that could not be read, so
        // its list is out of date and is refreshed even though nothing was removed.
        TlsPinsChanged();
        return false;
    }
    const QString question = QStringLiteral("确实要忘记下载服务器 %1 的证书吗？\n证书指纹：%2\n"
                                            "下次连接这个服务器时，会记住它那时出示的证书。")
                                 .arg(pin.Server, pin.KeyHash.isEmpty() ? QStringLiteral("（无法识别）")
                                                                         : Platform::TlsFingerprint(pin.KeyHash));
    if (!Confirmed(question))
        return false;
    const bool done = Platform::ForgetTlsPin(Platform::UserTlsPinFile(), pin.Server) == Platform::TPinEdit::Done;
    // Runs whether or not the removal worked, so the page shows what the file holds now and not
    // what was asked for.
    TlsPinsChanged();
    return done;
}

QVariant SettingCheckDownloadPath(const QVariantList &Args)
{
    // Tests the folder without storing it, so a path can be judged before SettingSetDownloadPath
    // is called. The problem and the free space go back along with the verdict.
    const Platform::TFolderCheck check = Platform::CheckWritableFolder(Args.value(0).toString());
    return FolderCheckToJson(check.Usable, check.Problem, check.FreeBytes);
}

// ------------------------------------------------------------------ Dialog

QVariant DialogSetSize(TWebDialogForm &Dialog, const QVariantList &Args)
{
    Dialog.SetSize(Args.value(0).toInt(), Args.value(1).toInt(), Args.value(2).toInt(), Args.value(3).toInt());
    // False is the fixed answer of the dialog calls and does not report a failure.
    return false;
}

QVariant DialogDoOk(TWebDialogForm &Dialog, const QVariantList &Args)
{
    // A call without the argument counts as false; DialogDoYes treats its own argument in the same
    // way.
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
    // Goes through close, as WindowClose does, and not through DoCancel, so the dialog ends as
    // closed rather than by an explicit cancel.
    Dialog.close();
    return false;
}

} // namespace ScriptApi
