// The JSON texts of the page, byte for byte, and the two it reads: the sort
// request and the proxy object. Every text written here must also be valid
// JSON and valid script source when spliced into a call of the page.
#include "ChildProcess.h"
#include "TestSupport.h"

#include "DateTime.h"
#include "DownSongTasks.h"
#include "DownTaskLists.h"
#include "KovaJson.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <rapidjson/document.h>

#include <clocale>
#include <memory>
#include <vector>

// Readable failure messages.
static void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

namespace {

using TTasks = std::vector<std::unique_ptr<TDownSongTask>>;

// Without a Name the task name is not set here; BareTaskJson expects it to read the same as the
// number then.
std::unique_ptr<TDownSongTask> NewTask(const QString &Number, const QString &Name = {})
{
    auto task = std::make_unique<TDownSongTask>();
    task->SetTaskNumber(Number);
    if (!Name.isEmpty())
        task->SetTaskName(Name);
    return task;
}

// A task that exercises every key: texts to escape, Chinese, a progress of
// 45.67 %, an end time, an error. The song's size (9999) differs from the
// download's (10000) so that the two cannot be mixed up.
std::unique_ptr<TDownSongTask> FullTask()
{
    auto task = NewTask(QStringLiteral("100001"), QStringLiteral("He said \"hi\" C:\\x"));
    TZantSongFile song;
    song.FileNumber = QStringLiteral("100001");
    song.Quality = 3;
    song.FileSize = 9999;
    song.SongInfo.SongNumber = QStringLiteral("S0001");
    song.SongInfo.SongName = QStringLiteral("月光");
    song.SongInfo.SingerName = QStringLiteral("林晓雨");
    song.SongInfo.LanguageName = QStringLiteral("国语");
    task->SetSongFileInfo(song);
    // The progress comes from these two: 4567 of 10000 is 45.67 %. The "FileSize" key in
    // FullTaskJson nevertheless reads 9999, the song's size.
    task->SetFileSize(10000);
    task->SetWorkSize(4567);
    task->SetEndTime(Platform::FromQDateTime(QDateTime(QDate(2020, 3, 26), QTime(9, 20, 4))));
    task->SetError(QStringLiteral("line1\nline2\t\x01"), TFailureClass::DiskFull,
                   QStringLiteral("磁盘 \"D:\" 剩余空间不足"));
    task->SetFileSha256(QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
    return task;
}

// The pointers are borrowed: Tasks keeps ownership and must outlive every use of the returned
// list.
QList<TDownSongTask *> Raw(const TTasks &Tasks)
{
    QList<TDownSongTask *> raw;
    for (const auto &task : Tasks)
        raw.append(task.get());
    return raw;
}

// Numbers run from 1, so a task's number is also its position in the list. The page tests rely on
// this to tell which slice they were given.
TTasks NumberedTasks(int Count)
{
    TTasks tasks;
    for (int i = 1; i <= Count; ++i)
        tasks.push_back(NewTask(QString::number(i)));
    return tasks;
}

// The literals are raw, so each backslash in them is one the JSON text itself must contain.
// Numbers are expected as quoted strings, and the order of the keys counts because the comparison
// is of whole texts.
const QString FullTaskJson = QStringLiteral(
    R"({"TaskNumber":"100001","TaskName":"He said \"hi\" C:\\x","SongNumber":"S0001","SongName":"月光",)"
    R"("SingerName":"林晓雨","LanguageName":"国语","Quality":"3","Progress":"45.67","ProgressText":"45.67%",)"
    R"("FileSize":"9999","WorkSize":"4567","SpeedText":"","OddTime":"","State":"6",)"
    R"("EndTime":"2020-03-26 09:20:04","ErrorText":"line1\nline2\t\u0001",)"
    R"("ErrorHint":"磁盘 \"D:\" 剩余空间不足","ErrorClass":"DiskFull",)"
    R"("FileSha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","RetryDue":"0"})");

// The item of a task that has only a number: not started, no end time.
QString BareTaskJson(const QString &Number, int State = 4)
{
    // One arg call replaces both %1 places, the number and the name, and the next fills %2 with
    // the state. The default state 4 is that of a task that was never booked, which TaskItems
    // passes as dksPausing.
    return QStringLiteral(R"({"TaskNumber":"%1","TaskName":"%1","SongNumber":"","SongName":"","SingerName":"",)"
                          R"("LanguageName":"","Quality":"0","Progress":"0","ProgressText":"0.00%","FileSize":"0",)"
                          R"("WorkSize":"0","SpeedText":"","OddTime":"","State":"%2","EndTime":"-","ErrorText":"",)"
                          R"("ErrorHint":"","ErrorClass":"","FileSha256":"","RetryDue":"0"})")
        .arg(Number)
        .arg(State);
}

// The "TaskNumber" values of a page's "List", in order.
QStringList PageNumbers(const QString &Page)
{
    // A text that does not parse yields an empty list here, not an error, so callers compare the
    // count with the one they expect and check the rest of the page separately.
    QStringList numbers;
    const QJsonArray list = QJsonDocument::fromJson(Page.toUtf8())[QStringLiteral("List")].toArray();
    for (const QJsonValue &item : list)
        numbers.append(item[QStringLiteral("TaskNumber")].toString());
    return numbers;
}

} // namespace

// ------------------------------------------------------------------ numbers

TEST(KovaJson, RealNumbersUseAPointWhateverTheLocale)
{
    // The expected texts show rounding to 15 significant digits: 0.1 + 0.2 is slightly more than
    // 0.3 in binary and still reads "0.3", and 2.0 / 3 ends in a rounded 7. Negative zero loses
    // its sign, and 999999999999999 is written without an exponent.
    const struct
    {
        double Value;
        const char *Text;
    } cases[] = {
        {0, "0"},          {-0.0, "0"},          {100, "100"},     {45.67, "45.67"},
        {45.5, "45.5"},    {0.1 + 0.2, "0.3"},   {123456.5, "123456.5"},
        {2.0 / 3, "0.666666666666667"},          {999999999999999, "999999999999999"},
        {-12.25, "-12.25"},
    };
    const QLocale before;
    // A locale whose decimal separator is the comma, for Qt and for the C library.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Copied into a string at once, because the storage setlocale returns may be overwritten by
    // the next call to it.
    const std::string cBefore = std::setlocale(LC_NUMERIC, nullptr);
    // If this locale is not installed the call fails and changes nothing; the loop then runs with
    // only Qt's default locale set to German.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const auto &c : cases)
        EXPECT_EQ(JsonRealText(c.Value), QString::fromLatin1(c.Text)) << c.Text;
    // The same rule seen through a whole writer, so that a writer formatting its numbers some
    // other way would show up.
    TTasteView taste;
    taste.PermitSpeed = 1234.5;
    EXPECT_TRUE(TasteToJson(taste).contains(QStringLiteral(R"("PermitSpeed":"1234.5")")));
    // Both locales are process-wide, so they are put back for the tests that run after this one.
    std::setlocale(LC_NUMERIC, cBefore.c_str());
    QLocale::setDefault(before);
}

// ------------------------------------------------------------------ sort request

TEST(KovaJson, SortRequests)
{
    // Expected lists the field, the direction (1 is descending) and whether running downloads go
    // on top. A missing OrderValue means ascending, but one that is present and is not "asc" in
    // some letter case means descending, even "" or the number 5. DowningOnTop turns false only
    // for false or a zero, as a value or as text: "0.0" is false, while "2.5", "maybe" and null
    // leave it true.
    const struct
    {
        const char *Json;
        TTaskSortSettings Expected;
    } cases[] = {
        {"", {sfOrderNumber, 0, true}},
        {"{}", {sfOrderNumber, 0, true}},
        {"not json", {sfOrderNumber, 0, true}},
        {"[1,2]", {sfOrderNumber, 0, true}},
        {R"({"OrderField":"SongName","OrderValue":"asc","DowningOnTop":true})", {sfSongName, 0, true}},
        {R"({"OrderField":"songname"})", {sfOrderNumber, 0, true}},  // names are case-sensitive
        {R"({"OrderField":"Bogus","OrderValue":"desc"})", {sfOrderNumber, 1, true}},
        {R"({"OrderField":"EndTime","OrderValue":"Desc","DowningOnTop":"true"})", {sEndTime, 1, true}},
        {R"({"OrderValue":"ASC"})", {sfOrderNumber, 0, true}},
        {R"({"OrderValue":""})", {sfOrderNumber, 1, true}},
        {R"({"OrderValue":5})", {sfOrderNumber, 1, true}},
        {R"({"DowningOnTop":"0"})", {sfOrderNumber, 0, false}},
        {R"({"DowningOnTop":0})", {sfOrderNumber, 0, false}},
        {R"({"DowningOnTop":false})", {sfOrderNumber, 0, false}},
        {R"({"DowningOnTop":"FALSE"})", {sfOrderNumber, 0, false}},
        {R"({"DowningOnTop":"0.0"})", {sfOrderNumber, 0, false}},
        {R"({"DowningOnTop":"2.5"})", {sfOrderNumber, 0, true}},
        {R"({"DowningOnTop":"maybe"})", {sfOrderNumber, 0, true}},
        {R"({"DowningOnTop":null})", {sfOrderNumber, 0, true}},
        // Each key on its own: an odd one keeps its default, the others still count.
        {R"({"OrderField":{"x":1},"OrderValue":"asc","DowningOnTop":"false"})", {sfOrderNumber, 0, false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TaskSortFromJson(QString::fromUtf8(c.Json)), c.Expected) << c.Json;

    // The names are indexed by the enumerator's value, so they must stand in the order of the sort
    // field enumeration, which has to start at 0 and have no gaps. A field added there needs its
    // name at the same position here.
    const char *const names[] = {"OrderNumber", "FileSize", "Quality", "SongName",
                                 "SingerName", "LanguageName", "Progress", "EndTime"};
    for (int field = sfOrderNumber; field <= sEndTime; ++field) {
        const QString json = QStringLiteral(R"({"OrderField":"%1"})").arg(QLatin1String(names[field]));
        EXPECT_EQ(TaskSortFromJson(json).ByField, field) << names[field];
    }
}

// ------------------------------------------------------------------ tasks

TEST(KovaJson, TaskItems)
{
    const auto full = FullTask();
    EXPECT_EQ(TaskToJson(full.get()), FullTaskJson);

    const auto bare = NewTask(QStringLiteral("7"));
    EXPECT_EQ(TaskToJson(bare.get()), BareTaskJson(QStringLiteral("7"), dksPausing));
    // Booking moves the task from pausing to waiting; the rest of its item must stay as it was.
    bare->Book();
    EXPECT_EQ(TaskToJson(bare.get()), BareTaskJson(QStringLiteral("7"), dksWaiting));

    // No task gives an empty text, neither "null" nor "{}". TaskArrays shows the list writer
    // dropping such an entry together with its comma.
    EXPECT_EQ(TaskToJson(nullptr), QString());
}

TEST(KovaJson, TaskArrays)
{
    EXPECT_EQ(TaskListToJson(QList<TDownSongTask *>{}), QStringLiteral("[]"));

    const auto full = FullTask();
    const auto bare = NewTask(QStringLiteral("8"));
    // A task that cannot be rendered (here: none at all) is left out; the
    // escaped one stays in.
    EXPECT_EQ(TaskListToJson(QList<TDownSongTask *>{full.get(), nullptr, bare.get()}),
              u'[' + FullTaskJson + u',' + BareTaskJson(QStringLiteral("8")) + u']');

    // A list's tasks, read while the list is held, as the page's list views
    // ask for them.
    TDownSongTaskList list;
    // The list takes over the released pointer, so the task must not be freed here as well.
    list.Add(NewTask(QStringLiteral("1")).release());
    list.Add(NewTask(QStringLiteral("2")).release());
    // Declared after the list, so the lock is released before the list is destroyed. It covers the
    // whole reading of Tasks(), whose pointers belong to the list.
    TDownSongTaskList::TLocker hold(list);
    // Both items go into one arg call, which fills the two places in a single pass and does not
    // search the inserted JSON for further place markers.
    EXPECT_EQ(TaskListToJson(list.Tasks()), QStringLiteral("[%1,%2]").arg(BareTaskJson(QStringLiteral("1")),
                                                                          BareTaskJson(QStringLiteral("2"))));
}

TEST(KovaJson, TaskPages)
{
    // An empty list has 0 pages, yet the page number asked for is still echoed as 1. There is no
    // "Loading" key unless the view sets it, as the next case does.
    EXPECT_EQ(TaskPageToJson(QList<TDownSongTask *>{}, 100, 1),
              QStringLiteral(R"({"List":[],"Page":{"PageSize":"100","PageCount":"0","PageNo":"1"}})"));
    // A list still being read says so; the page then waits instead of
    // showing an empty list.
    TTaskPageView loading;
    loading.PageSize = 50;
    loading.PageNo = 3;
    loading.Loading = true;
    EXPECT_EQ(TaskPageToJson(loading),
              QStringLiteral(R"({"List":[],"Page":{"PageSize":"50","PageCount":"0","PageNo":"3"},"Loading":"1"})"));

    // 45 tasks give a short last page, an exact fit and a single leftover: 20 + 20 + 5 makes three
    // pages, 45 makes one, 44 + 1 makes two.
    const TTasks tasks = NumberedTasks(45);
    const QList<TDownSongTask *> raw = Raw(tasks);
    // A page past the end is not moved back to the last one: page 4 of 3 comes back empty and
    // still says "4". In the last case the first position would be 2147483646 * 100 =
    // 214748364600, which must give an empty page and not wrap round to a valid position.
    const struct
    {
        int PageSize;
        int PageNo;
        // The number expected first on the page, which is (PageNo - 1) * PageSize + 1: page 3 of
        // 20 starts at 41. Empty when the page holds nothing, and then it is not checked.
        QString First;
        int Items;
        const char *Page;
    } cases[] = {
        {20, 1, QStringLiteral("1"), 20, R"({"PageSize":"20","PageCount":"3","PageNo":"1"})"},
        {20, 3, QStringLiteral("41"), 5, R"({"PageSize":"20","PageCount":"3","PageNo":"3"})"},
        {20, 4, QString(), 0, R"({"PageSize":"20","PageCount":"3","PageNo":"4"})"},
        {45, 1, QStringLiteral("1"), 45, R"({"PageSize":"45","PageCount":"1","PageNo":"1"})"},
        {44, 2, QStringLiteral("45"), 1, R"({"PageSize":"44","PageCount":"2","PageNo":"2"})"},
        // Asked without a size or number: pages of 100, page 1.
        {0, -3, QStringLiteral("1"), 45, R"({"PageSize":"100","PageCount":"1","PageNo":"1"})"},
        // A page number so far out that its first position does not fit 32 bits.
        {100, 2147483647, QString(), 0, R"({"PageSize":"100","PageCount":"1","PageNo":"2147483647"})"},
    };
    for (const auto &c : cases) {
        const QString page = TaskPageToJson(raw, c.PageSize, c.PageNo);
        const QStringList numbers = PageNumbers(page);
        EXPECT_EQ(numbers.size(), c.Items) << c.Page;
        if (!c.First.isEmpty()) {
            EXPECT_EQ(numbers.value(0), c.First) << c.Page;
        }
        // Matching the very end of the text also proves that "Page" follows the list directly and
        // that no "Loading" key comes after it.
        EXPECT_TRUE(page.endsWith(QStringLiteral(R"(],"Page":)") + QString::fromLatin1(c.Page) + u'}')) << c.Page;
    }

    // Byte for byte: a page of two.
    const TTasks two = NumberedTasks(2);
    EXPECT_EQ(TaskPageToJson(Raw(two), 1, 2),
              QStringLiteral(R"({"List":[%1],"Page":{"PageSize":"1","PageCount":"2","PageNo":"2"}})")
                  .arg(BareTaskJson(QStringLiteral("2"))));
}

// ------------------------------------------------------------------ proxy

TEST(KovaJson, ProxyObjects)
{
    // The port is not set yet, so the first text has an empty "Port". Once set it is still written
    // as a string, "8080".
    TProxySettings proxy;
    proxy.Host = QStringLiteral("proxy.local");
    proxy.UserName = QStringLiteral("u\"1");
    proxy.Password = QStringLiteral("p\\w");
    EXPECT_EQ(ProxyToJson(proxy), QStringLiteral(R"({"Host":"proxy.local","Port":"","UserName":"u\"1","Password":"p\\w"})"));
    proxy.Port = 8080;
    EXPECT_EQ(ProxyToJson(proxy), QStringLiteral(R"({"Host":"proxy.local","Port":"8080","UserName":"u\"1","Password":"p\\w"})"));
    EXPECT_EQ(ProxyToJson(TProxySettings{}), QStringLiteral(R"({"Host":"","Port":"","UserName":"","Password":""})"));

    // The port may arrive as text or as a number. An unusable one, such as "" or "31x8", reads as
    // -1 and does not make the object incomplete; only a missing key does.
    const struct
    {
        const char *Json;
        bool Complete;
        TProxySettings Expected;
    } reads[] = {
        {R"({"Host":"h","Port":"3128","UserName":"u","Password":"p"})", true, {"h", 3128, "u", "p"}},
        {R"({"Host":"h","Port":3128,"UserName":"u","Password":"p"})", true, {"h", 3128, "u", "p"}},
        {R"({"Host":"h","Port":"","UserName":"u","Password":"p"})", true, {"h", -1, "u", "p"}},
        {R"({"Host":"h","Port":"31x8","UserName":"u","Password":"p"})", true, {"h", -1, "u", "p"}},
        {R"({"Password":"p","UserName":"u","Port":"1","Host":"h"})", true, {"h", 1, "u", "p"}},
        // Fails at the missing key; what came before it is filled.
        {R"({"Host":"h","Port":"21","UserName":"u"})", false, {"h", 21, "u", "old"}},
        {R"({"Port":"21"})", false, {"old", -1, "old", "old"}},
        {"[]", false, {"old", -1, "old", "old"}},
        {"", false, {"old", -1, "old", "old"}},
    };
    for (const auto &r : reads) {
        // Every field starts with a recognisable old value, so the comparison shows which ones
        // were written. The keys are looked up as Host, Port, UserName, Password whatever their
        // order in the text: {"Port":"21"} stops at the missing Host, and the port stays -1.
        TProxySettings read{QStringLiteral("old"), -1, QStringLiteral("old"), QStringLiteral("old")};
        EXPECT_EQ(ProxyFromJson(QString::fromUtf8(r.Json), read), r.Complete) << r.Json;
        EXPECT_EQ(read, r.Expected) << r.Json;
    }

    // -1 stands for no port, and text that is no whole number or does not fit an int reads as
    // that. Spaces around the number and a plus sign are accepted, and no range is applied: "-5"
    // comes back as -5.
    const struct
    {
        const char *Text;
        int Port;
    } ports[] = {{"", -1}, {"80", 80}, {"-5", -5}, {"8o", -1}, {"99999999999", -1}, {" 81 ", 81}, {"+7", 7}, {"-", -1}};
    for (const auto &p : ports)
        EXPECT_EQ(TProxySettings::PortAsInteger(QString::fromLatin1(p.Text)), p.Port) << p.Text;
    // Only the value -1 is written as an empty text here; its neighbours 0 and -2 are written as
    // numbers.
    EXPECT_EQ(TProxySettings::PortAsString(-1), QString());
    EXPECT_EQ(TProxySettings::PortAsString(0), QStringLiteral("0"));
    EXPECT_EQ(TProxySettings::PortAsString(-2), QStringLiteral("-2"));
}

// ------------------------------------------------------------------ dialog and trial

TEST(KovaJson, DialogCheckButtonsAndTaste)
{
    // A ticked box is written as "-1" and not "1", so a reader of this value has to test for
    // non-zero.
    EXPECT_EQ(CheckToJson({true, QStringLiteral("同时删除文件")}), QStringLiteral(R"({"Value":"-1","Text":"同时删除文件"})"));
    EXPECT_EQ(CheckToJson({false, QString()}), QStringLiteral(R"({"Value":"0","Text":""})"));

    EXPECT_EQ(ButtonsToJson(0), QStringLiteral("[]"));
    // The names come in a fixed order, not the order of the arguments: Cancel is passed first and
    // OK is still written first.
    EXPECT_EQ(ButtonsToJson(MsgDlgButtons(mbCancel, mbOK)), QStringLiteral(R"(["OK","Cancel"])"));
    // All 16 bits are set but there are twelve names; bits that stand for no button are left out.
    EXPECT_EQ(ButtonsToJson(0xFFFF), QStringLiteral(
        R"(["Yes","No","OK","Cancel","Abort","Retry","Ignore","All","NoToAll","YesToAll","Help","Close"])"));

    TDialogSettings dialog;
    dialog.Title = QStringLiteral("确认");
    dialog.Msg = QStringLiteral("确实要删除选中的任务吗？");
    dialog.Check = {true, QStringLiteral("同时删除文件")};
    dialog.Buttons = MsgDlgButtons(mbYes, mbNo);
    dialog.Type = dtConfirmation;
    // CheckedMsg is still empty, so its key is missing altogether although the dialog has a check
    // box.
    EXPECT_EQ(DialogToJson(dialog),
              QStringLiteral(R"({"Title":"确认","Message":"确实要删除选中的任务吗？",)"
                             R"("Check":{"Value":"-1","Text":"同时删除文件"},"Buttons":["Yes","No"],"Type":"3"})"));
    // A box that changes what Yes does brings the message for its ticked state.
    dialog.CheckedMsg = QStringLiteral("将永久删除\n\"任务\"");
    EXPECT_EQ(DialogToJson(dialog),
              QStringLiteral(R"({"Title":"确认","Message":"确实要删除选中的任务吗？",)"
                             R"("Check":{"Value":"-1","Text":"同时删除文件"},"Buttons":["Yes","No"],"Type":"3",)"
                             R"("CheckedMessage":"将永久删除\n\"任务\""})"));
    EXPECT_EQ(DialogToJson(TDialogSettings{}),
              QStringLiteral(R"({"Title":"","Message":"","Check":{"Value":"0","Text":""},"Buttons":[],"Type":"2"})"));

    // The values fill Status, Hint, PermitSpeed and ActualSpeed in that order. A whole speed is
    // written without a decimal point, "200000".
    TTasteView taste{2, QStringLiteral("正在试用（剩余30秒试用结束）"), 200000, 170000.5};
    EXPECT_EQ(TasteToJson(taste), QStringLiteral(R"({"Status":"2","Hint":"正在试用（剩余30秒试用结束）",)"
                                                 R"("PermitSpeed":"200000","ActualSpeed":"170000.5"})"));
    // The view of a trial that was never offered.
    TDownTaste fresh(nullptr);
    EXPECT_EQ(TasteToJson(fresh.View()),
              QStringLiteral(R"({"Status":"0","Hint":"","PermitSpeed":"0","ActualSpeed":"0"})"));
}

// ------------------------------------------------------------------ valid everywhere

namespace {

// Every writer's texts, with the hardest contents the program can hand them:
// quotation marks, reverse solidi, control characters, a line or paragraph
// separator, a character outside the basic plane, markup.
QStringList AllTexts(TTasks &Keep)
{
    // The line separators U+2028 and U+2029 may stand unescaped in JSON but were long forbidden
    // inside script strings, which is why the texts are tested both as JSON and as script. The
    // space after \x1f also ends that escape, which would otherwise take in any hex digits that
    // follow.
    const QString hard = QStringLiteral("q\"b\\s/ t\t n\n r\r \x01\x1f \u2028\u2029 😀 </script> 歌");
    auto task = FullTask();
    task->SetTaskName(hard);
    task->SetErrorText(hard);
    TZantSongFile song = task->SongFileInfo();
    song.SongInfo.SongName = hard;
    task->SetSongFileInfo(song);
    // Keep owns the tasks from here on and task is null afterwards. The raw pointers collected
    // below stay valid for as long as the caller has Keep.
    Keep.push_back(std::move(task));
    Keep.push_back(NewTask(QStringLiteral("2")));
    const QList<TDownSongTask *> raw = Raw(Keep);

    TProxySettings proxy{hard, 21, hard, hard};
    TDialogSettings dialog{hard, hard, {true, hard}, 0x0FFF};
    // Both tests below walk this list, so a new writer is covered by them once it is added here.
    // The index node prints for a text that differs is the position in this list. Page 5 of 20
    // lies past the end, which brings in an empty page.
    return {
        TaskToJson(raw[0]),
        TaskToJson(raw[1]),
        TaskListToJson(raw),
        TaskListToJson(QList<TDownSongTask *>{}),
        TaskPageToJson(raw, 1, 1),
        TaskPageToJson(raw, 20, 5),
        ProxyToJson(proxy),
        ProxyToJson(TProxySettings{}),
        CheckToJson(dialog.Check),
        ButtonsToJson(dialog.Buttons),
        ButtonsToJson(0),
        DialogToJson(dialog),
        TasteToJson(TTasteView{4, hard, 1.5e6, 123456.75}),
        ListCountsToJson(TListCounts{5, 100000, 0, 2}),
        ListViewToJson(TaskPageView(raw, 20, 1), TListCounts{2, 0, 0, 0}),
        SettingsViewToJson(TSettingsView{hard, {{hard, hard}, {QStringLiteral("Empty"), QString()}},
                                         ProxyToJson(proxy), QString(), QStringLiteral("{\"ok\":true,\"pins\":[]}")}),
        SettingsViewToJson(TSettingsView{}),
    };
}

} // namespace

// The status bar's limit: until when, and on which day from today.
TEST(KovaJson, SpeedLimits)
{
    // The current time handed to every case. "UntilDay" counts calendar days from it, not spans of
    // 24 hours: midnight on 2 January is 14 hours away and gives 1, 11:00 the same day gives 0,
    // and 8 January gives 7. Without an end time "Until" is empty and "UntilDay" is -1. Unlike in
    // the other texts, numbers and truth values are not quoted here.
    const QDateTime monday10(QDate(2024, 1, 1), QTime(10, 0, 0));
    struct Case
    {
        TDownSchedule::TDecision Decision;
        bool Granted;
        QString Json;
    } cases[] = {
        {{0, true, TDownSchedule::lrPaused, QDateTime(QDate(2024, 1, 1), QTime(11, 0))}, true,
         R"({"Rate":0,"Paused":true,"Reason":"paused","Until":"11:00","UntilDay":0,"Granted":true})"},
        {{200000, false, TDownSchedule::lrGrant, QDateTime(QDate(2024, 1, 8), QTime(10, 0))}, true,
         R"({"Rate":200000,"Paused":false,"Reason":"grant","Until":"10:00","UntilDay":7,"Granted":true})"},
        {{51200, false, TDownSchedule::lrHour, QDateTime(QDate(2024, 1, 2), QTime(0, 0))}, true,
         R"({"Rate":51200,"Paused":false,"Reason":"hour","Until":"00:00","UntilDay":1,"Granted":true})"},
        {{0, false, TDownSchedule::lrUnlimited, QDateTime()}, true,
         R"({"Rate":0,"Paused":false,"Reason":"unlimited","Until":"","UntilDay":-1,"Granted":true})"},
        // The program's start value before the service's grant is no grant.
        {{50000, false, TDownSchedule::lrGrant, QDateTime()}, false,
         R"({"Rate":50000,"Paused":false,"Reason":"grant","Until":"","UntilDay":-1,"Granted":false})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LimitToJson({c.Decision, monday10, c.Granted}), c.Json);
}

TEST(KovaJson, EveryTextIsStrictJson)
{
    TTasks keep;
    for (const QString &text : AllTexts(keep)) {
        const QByteArray utf8 = text.toUtf8();
        rapidjson::Document doc;  // strict: default flags, nothing lenient
        // The flag makes the parser reject malformed UTF-8 as well, which it would otherwise let
        // through. Qt's parser then reads the same bytes as a second opinion.
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(utf8.constData(), size_t(utf8.size()));
        EXPECT_FALSE(doc.HasParseError()) << utf8.constData();
        QJsonParseError error;
        QJsonDocument::fromJson(utf8, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << utf8.constData();
    }
    // Read back, the hard text survives unchanged.
    const QString hard = QStringLiteral("q\"b\\s/ t\t n\n r\r \x01\x1f \u2028\u2029 😀 </script> 歌");
    // Valid JSON could still carry altered content, so one field is read back and compared with
    // what went in.
    TProxySettings proxy;
    proxy.Host = hard;
    EXPECT_EQ(QJsonDocument::fromJson(ProxyToJson(proxy).toUtf8())[QStringLiteral("Host")].toString(), hard);
}

TEST(KovaJson, EveryTextIsScriptSourceInACall)
{
    // The page's engine is a browser's; node carries the same kind of engine.
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    // Skipped, not failed, where node is missing; EveryTextIsStrictJson still covers the same
    // texts there.
    if (node.isEmpty())
        GTEST_SKIP() << "node is not installed";
    TTasks keep;
    const QStringList texts = AllTexts(keep);

    // Each text spliced into a call as the program does it, and the same text
    // as a string, to compare what the call received with what JSON reads.
    QString script = QStringLiteral("function Call(List, Value, Fields) { return Value; }\n"
                                    "const received = [\n");
    // The text is inserted bare, as an expression, so node itself parses it as source. A single
    // arg call leaves percent signs inside the text, as in "0.00%", alone. The comma after the
    // last call adds no element to a script array, so the two lengths can be compared.
    for (const QString &text : texts)
        script += QStringLiteral("  Call(\"Downloading\",%1,\"State,ErrorText\"),\n").arg(text);
    script += QStringLiteral("];\nconst texts = ");
    // Here the same texts become JSON strings in an array, so the script can run JSON.parse on
    // each and compare the result with what Call received.
    script += QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact));
    // Both sides go through JSON.stringify, so the comparison covers nested values and the order
    // of the keys. A text that is no valid source stops node before this runs, which also ends in
    // a non-zero exit code.
    script += QStringLiteral(
        ";\nlet bad = 0;\n"
        "texts.forEach((t, i) => { if (JSON.stringify(JSON.parse(t)) !== JSON.stringify(received[i])) {"
        " console.error('differs: ' + i); bad++; } });\n"
        "if (received.length !== texts.length) bad++;\n"
        "process.exit(bad ? 1 : 0);\n");

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("calls.js")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(script.toUtf8());
    // Closing writes out what is still buffered; node has to find the complete script when it
    // starts.
    file.close();

    // Started with fork and exec (see ChildProcess.h); its output goes to a file.
    const QString output = dir.filePath(QStringLiteral("output.txt"));
    TChildProcess run;
    ASSERT_TRUE(run.Start(node, {file.fileName()}, output)) << run.ErrorString().toStdString();
    // A node that hangs ends the test after 30 seconds. The exit code is looked at only once the
    // process has finished.
    ASSERT_TRUE(run.WaitForFinished(30000));
    EXPECT_TRUE(run.NormalExit());
    QFile said(output);
    // The part after the << is evaluated only when the check fails, so the output file is opened
    // and read just for the failure message.
    EXPECT_EQ(run.ExitCode(), 0) << (said.open(QIODevice::ReadOnly) ? said.readAll().toStdString() : std::string());
}
