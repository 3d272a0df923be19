// Song tasks against the service simulator: song information, rights, account
// and address from its portals, the file from its FTP servers, the reports it
// records, the naming formula and the import plug-in with its broadcast.
#include "ChildProcess.h"
#include "ServiceSimFixture.h"

#include "../fixtures/RecordingPlugin.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "FileLinks.h"
#include "SongBroadcast.h"
#include "zantLiteAppData.h"
#include "zantLiteSongBase.h"
#include "zantTelnet.h"

#include <QDate>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

constexpr int UserDemo = 1001;  // the simulator's user "demo" (no VIP level)

// Lets a nested patch be written as plain braces: each inner Object call becomes the value of one
// member, so a path such as commands, then a command's name, then its fields reads in one
// expression.
QJsonObject Object(std::initializer_list<QPair<QString, QJsonValue>> Members)
{
    return QJsonObject(Members);
}

// A private session bus and a dbus-monitor on it, for the broadcast.
class TPrivateBus
{
public:
    // The monitor is a client of the daemon, so it is stopped first. Clearing the variable keeps
    // later code in this process from looking for a bus whose daemon has gone.
    ~TPrivateBus()
    {
        for (TChildProcess *process : {&FMonitor, &FDaemon}) {
            process->Kill();
            process->WaitForFinished(2000);
        }
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // Starts the bus with its socket in Folder, points DBUS_SESSION_BUS_ADDRESS
    // at it and starts watching the program's signals.
    bool Start(const QString &Folder)
    {
        // The folder comes first because the daemon's output file and its socket are both created
        // in it.
        QDir().mkpath(Folder);
        const QString daemonOutput = Folder + QStringLiteral("/daemon.out");
        // With --nofork the daemon stays the very child started here, so the Kill in the
        // destructor reaches it. The address goes to descriptor 1, its standard output, which is
        // collected in daemonOutput.
        if (!FDaemon.Start(QStringLiteral("dbus-daemon"),
                           {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                            QStringLiteral("--address=unix:tmpdir=") + Folder},
                           daemonOutput))
            return false;
        // The first line it prints is the bus address.
        if (!WaitUntil([&] { return ReadFile(daemonOutput).contains(u'\n'); }, 5000))
            return false;
        // The wait above ended on a line break, so the first line is complete here and not a
        // half-written address.
        FAddress = ReadFile(daemonOutput).section(u'\n', 0, 0).trimmed();
        // Set in the test's own environment, so Start has to run before the program code opens its
        // session bus connection.
        qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress.toUtf8());
        FMonitorOutput = Folder + QStringLiteral("/monitor.out");
        if (!FMonitor.Start(QStringLiteral("dbus-monitor"),
                            {QStringLiteral("--address"), FAddress,
                             QStringLiteral("type='signal',interface='%1'").arg(QLatin1String(Platform::SongBroadcastInterface))},
                            FMonitorOutput))
            return false;
        // The monitor is in place once the bus has told it its name.
        return WaitUntil([&] { return Output().contains(QStringLiteral("NameLost")); }, 5000);
    }

    // Reads the whole file again on every call, so a WaitUntil condition built on it sees what the
    // monitor has written since the last look. Before Start has set the name it gives an empty
    // text.
    QString Output() const { return ReadFile(FMonitorOutput); }

    // The broadcasts seen so far, one text per signal (its arguments' lines).
    QStringList Signals() const
    {
        // Each piece after a split begins with the rest of the signal's header line, and section
        // from 1 drops that line. A signal with the arguments 7 and "100001" therefore leaves
        // "int32 7", a line break and the string line. The text before the first signal has no
        // member name and is passed over.
        QStringList result;
        const QStringList blocks = Output().split(QStringLiteral("signal time="));
        for (const QString &block : blocks)
            if (block.contains(QStringLiteral("member=WM_SONGINFO_IMPORTED")))
                result << block.section(u'\n', 1).trimmed();
        return result;
    }

private:
    // A file that is not there yet reads as empty, so the conditions that poll it go on waiting
    // instead of failing.
    static QString ReadFile(const QString &Name)
    {
        QFile file(Name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    TChildProcess FDaemon;
    TChildProcess FMonitor;
    QString FAddress;
    QString FMonitorOutput;
};

// Holds what a task needs around it: the simulator of the base class, one service client shared by
// the tasks, and the process-wide download resources. A test makes its tasks with NewTask, drives
// them with Run, then compares their state with what the simulator recorded.
class SongTaskSimTest : public ServiceSimTest
{
protected:
    void SetUp() override
    {
        // A bus address inherited from the desktop would let a test broadcast to real programs. It
        // goes first; a test that wants a bus starts a TPrivateBus in its body.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        ServiceSimTest::SetUp();
        // A fatal assertion in the base only leaves the base's own function, so without this check
        // the set-up would go on without a working simulator.
        if (HasFatalFailure())
            return;
        Songs = Root() + QStringLiteral("/songs");
        LoadResources();
        Portals = std::make_unique<TPortals>();
        // The key is taken from the simulator's own scenario, so that both ends of the exchange
        // work with the same one.
        Portals->SetDesKey(Sim.Scenario().value(QStringLiteral("app_for")).toString());
    }

    void TearDown() override
    {
        // The order matters: the tasks hold a plain pointer to the client, so they go before it.
        // The client then waits for its threads, and only after that are the song base and the
        // shared resources freed.
        Tasks.clear();
        Portals.reset();  // waits for its threads (action 32)
        FreeSharedSongBase();
        FreeDownloadResources();
        ServiceSimTest::TearDown();
    }

    // The process-wide resources, with the plug-in of the program folder.
    void LoadResources()
    {
        // SetUp comes here before any plug-in is installed and InstallPlugin comes here again
        // afterwards, so the values below are set after each initialisation rather than once.
        InitDownloadResources();
        RepeatSpace = 0;
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Read"), QStringLiteral("2000"));
        SharedAppData->SetSetting(QStringLiteral("FtpTimeOut_Transfer"), QStringLiteral("2000"));
        SharedAppData->SetSetting(QStringLiteral("DiskFreeWarning"), QStringLiteral("1"));
    }

    // A failed assertion leaves only this helper: the test is marked failed but its body goes on
    // after the call.
    void InstallPlugin(const QString &Library)
    {
        QDir().mkpath(ProgramDir() + QStringLiteral("/Plugin"));
        const QString target = ProgramDir() + QStringLiteral("/Plugin/XELD.so");
        // QFile::copy refuses to overwrite, so a library already at that place has to go first.
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(Library, target));
        // SetUp loaded the resources while the plug-in folder was still without this library; only
        // a second load gives PluginHandle a value.
        LoadResources();
        ASSERT_NE(PluginHandle, nullptr) << ::dlerror();
    }

    // T is the pointer type of the function looked up. The lookup uses the program's own handle,
    // so the records read here are those of the library instance the workers call. The result is
    // not checked for null, so Name must be one the installed fixture exports.
    template <typename T>
    T PluginFunction(const char *Name)
    {
        return reinterpret_cast<T>(::dlsym(PluginHandle, Name));
    }

    // Needs no reload of the resources: the naming test rewrites the file between runs, and the
    // next task follows the new content.
    void WriteSystemIni(const QByteArray &Content)
    {
        WriteFile(QStringLiteral("program/system.ini"), Content);
    }

    // Only sets the task up; the caller starts it. The list owns it, and since it holds pointers,
    // the returned reference stays good while more tasks are added, until Tasks is cleared.
    TDownSongTask &NewTask(const QString &Number, int UserId = UserDemo)
    {
        auto task = std::make_unique<TDownSongTask>();
        task->SetPortals(Portals.get());
        task->SetUserID(UserId);
        task->SetTaskNumber(Number);
        task->SetTargetDir(Songs);
        Tasks.push_back(std::move(task));
        return *Tasks.back();
    }

    // Starts the task and waits until its worker's end has been handled.
    bool Run(TDownSongTask &Task, int TimeoutMs = 30000)
    {
        // True means that the worker has ended, also when the task failed; false means that the
        // time ran out. Tests therefore check State as well.
        Task.Start();
        return WaitUntil([&] { return !Task.HasDownloadThrd(); }, TimeoutMs);
    }

    // The reports about Number in the order the service got them: the action
    // codes, and "ERR" for an error report.
    QStringList Reports(const QString &Number)
    {
        // Walks the one common log of the portals instead of asking for each command separately,
        // because only the common log keeps the order between action and error reports. The song's
        // number sits in ObjectId for the first kind and in FileNumber for the second.
        QStringList reports;
        for (const QJsonValue &value : Sim.Requests(QStringLiteral("portal"))) {
            const QJsonObject entry = value.toObject();
            const QJsonObject params = entry.value(QStringLiteral("params")).toObject();
            const QString command = entry.value(QStringLiteral("command")).toString();
            if (command == QStringLiteral("NOTIFY_MYACTION") && params.value(QStringLiteral("ObjectId")).toString() == Number)
                reports << params.value(QStringLiteral("Action")).toString();
            else if (command == QStringLiteral("NOTIFY_MYERROR") && params.value(QStringLiteral("FileNumber")).toString() == Number)
                reports << QStringLiteral("ERR");
        }
        return reports;
    }

    // The reports once action 32 (sent last, from another thread) is in.
    QStringList FinalReports(const QString &Number)
    {
        // The result of the wait is not used: if 32 never arrives, the caller's comparison fails
        // and shows the reports that did come.
        WaitUntil([&] { return Reports(Number).contains(QStringLiteral("32")); }, 15000);
        return Reports(Number);
    }

    // Starts Task with the service holding its download address back for
    // 2.5 s; true once the worker is waiting for that answer.
    bool StartWaitingForTheAddress(TDownSongTask &Task)
    {
        // Prepare runs before the delay is set, so the song's information is already settled and
        // the worker's wait is the one for the address.
        if (!Task.Prepare())
            return false;
        Sim.Patch(Object({{"commands", Object({{"GET_DOWNSONGADDR", Object({{"delay_ms", 2500}, {"times", 1}})}})}}));
        Task.Start();
        // 500 ms lets the worker reach the request and leaves about 2 s of the 2.5 s delay, which
        // is the time a test has to act during the exchange.
        SpinFor(500);
        return Task.HasDownloadThrd();
    }

    QJsonArray Commands(const QString &Command) { return Sim.Requests(QStringLiteral("portal"), Command); }

    // The target folder given to each new task; it lies under the fixture's root, and nothing here
    // creates it beforehand.
    QString Songs;
    // The tasks only borrow this pointer, so it must outlive them.
    std::unique_ptr<TPortals> Portals;
    std::vector<std::unique_ptr<TDownSongTask>> Tasks;
};

// ------------------------------------------------------------ whole runs

TEST_F(SongTaskSimTest, FullRunReports31Then33Then32AndCompletes)
{
    TDownSongTask &task = NewTask(QStringLiteral("100001"));
    // Changes are reported from the worker and from the test's own thread.
    std::mutex changesLock;
    QStringList changes;
    task.OnDownTaskChanged.Set([&](TDownloadTask *, const QString &Fields) {
        std::lock_guard lock(changesLock);
        changes << Fields;
    });
    ASSERT_TRUE(Run(task));
    // Copied under the same lock the callback takes. With no change recorded, value(-1) gives an
    // empty text instead of reading outside the list, and the comparison below fails plainly.
    const QString lastChange = [&] {
        std::lock_guard lock(changesLock);
        return changes.value(changes.size() - 1);
    }();

    EXPECT_EQ(task.ErrorText(), QString());
    EXPECT_EQ(task.State(), dksCompleted);
    EXPECT_EQ(task.DoneStep(), dtpDoEnd);
    EXPECT_EQ(task.TaskName(), QStringLiteral("月光下的约定_林晓雨_国语[高清]"));
    EXPECT_EQ(task.TargetFile(), QStringLiteral("100001.mpg"));
    EXPECT_EQ(QFileInfo(Songs + QStringLiteral("/100001.mpg")).size(), 4096);
    EXPECT_EQ(task.FtpAccount().ServerIP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(lastChange, QStringLiteral("State,Completed"));
    // Compared with the failing runs further down: one that stops before its first attempt sends
    // 32 alone, one whose transfers break sends 31, ERR, 32. So 33 stands for the success and 32
    // closes the run either way.
    EXPECT_EQ(FinalReports(QStringLiteral("100001")), QStringList({"31", "33", "32"}));

    // Whatever the action, the report names the task's own user.
    const QJsonArray actions = Commands(QStringLiteral("NOTIFY_MYACTION"));
    for (const QJsonValue &action : actions)
        EXPECT_EQ(action.toObject().value(QStringLiteral("params")).toObject().value(QStringLiteral("UserId")).toString(),
                  QStringLiteral("1001"));
    const QJsonArray address = Commands(QStringLiteral("GET_DOWNSONGADDR"));
    ASSERT_EQ(address.size(), 1);
    EXPECT_EQ(address[0].toObject().value(QStringLiteral("params")).toObject().value(QStringLiteral("FileNumber")).toString(),
              QStringLiteral("100001"));

    // The service's answer went into the song cache: a new task of the same
    // file is named without asking the service again.
    EXPECT_EQ(Commands(QStringLiteral("GET_SONGINFO_A")).size(), 1);
    // Prepare alone is enough to name a task, so no second download is needed here. The count of
    // information requests staying at 1 shows that the name came from the cache.
    TDownSongTask &again = NewTask(QStringLiteral("100001"));
    EXPECT_TRUE(again.Prepare());
    EXPECT_EQ(again.TaskName(), task.TaskName());
    EXPECT_EQ(Commands(QStringLiteral("GET_SONGINFO_A")).size(), 1);
}

TEST_F(SongTaskSimTest, Action32DoesNotHoldTheUiThread)
{
    // Every action report takes 2 s to be answered.
    Sim.Patch(Object({{"commands", Object({{"NOTIFY_MYACTION", Object({{"delay_ms", 2000}})}})}}));
    TDownSongTask &task = NewTask(QStringLiteral("100003"));
    // Not started through Run, since each single pass of the event loop has to be timed.
    task.Start();
    qint64 longest = 0;
    QElapsedTimer total;
    total.start();
    // The 10 ms given to processEvents end the pass only between events; a handler that blocks is
    // not interrupted. An end handler waiting for the answer to its report would therefore show up
    // as one pass of 2000 ms or more. The sleep comes after the measurement and does not count.
    while (task.HasDownloadThrd() && total.elapsed() < 30000) {
        QElapsedTimer pass;
        pass.start();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        longest = std::max(longest, pass.elapsed());
        QThread::msleep(2);
    }
    ASSERT_FALSE(task.HasDownloadThrd());
    EXPECT_EQ(task.State(), dksCompleted);
    // 200 ms below the simulated delay: far above what a pass normally takes, yet low enough to
    // catch a single wait for the service.
    EXPECT_LT(longest, 1800) << "the end handler waited for the service (2 s)";
    EXPECT_EQ(FinalReports(QStringLiteral("100003")), QStringList({"31", "33", "32"}));
}

TEST_F(SongTaskSimTest, ThirdFailedAttemptSendsTheErrorReport)
{
    // Every transfer of the first FTP server breaks after 2000 bytes.
    Sim.Patch(Object({{"assign_server", 0},
                      {"ftp", QJsonArray{Object({{"drop_after", 2000}, {"drop_count", 3}})}}}));
    TDownSongTask &task = NewTask(QStringLiteral("100032"));
    ASSERT_TRUE(Run(task));

    EXPECT_EQ(task.State(), dksError);
    EXPECT_FALSE(task.ErrorText().isEmpty());
    // The error report takes the place of 33, and though three transfers broke it appears once.
    EXPECT_EQ(FinalReports(QStringLiteral("100032")), QStringList({"31", "ERR", "32"}));

    const QJsonArray errors = Commands(QStringLiteral("NOTIFY_MYERROR"));
    ASSERT_EQ(errors.size(), 1);
    const QJsonObject report = errors[0].toObject().value(QStringLiteral("params")).toObject();
    EXPECT_EQ(report.value(QStringLiteral("UserId")).toString(), QStringLiteral("1001"));
    EXPECT_EQ(report.value(QStringLiteral("FileNumber")).toString(), QStringLiteral("100032"));
    EXPECT_EQ(report.value(QStringLiteral("ServerNumber")).toString(), QStringLiteral("1"));
    // The code depends on how the broken transfer shows itself, so the test asks only for a number
    // and not for a certain one.
    bool numeric = false;
    report.value(QStringLiteral("ErrCode")).toString().toInt(&numeric);
    EXPECT_TRUE(numeric) << report.value(QStringLiteral("ErrCode")).toString().toStdString();
    // "[step](progress%)message:detail": three transfers of 2000 bytes of
    // 16384 before the report; the detail is the worker's "[TAG] text".
    EXPECT_EQ(task.Progress(), 36.62);
    // The progress is 3 x 2000 = 6000 bytes of 16384, or 36.621 percent, rounded to 36.62. It adds
    // up only because each attempt continues where the one before broke off; starting over each
    // time would leave 2000 bytes, about 12.21 percent.
    const QString description = report.value(QStringLiteral("ErrDescription")).toString();
    const QString head = QStringLiteral("[DOWNLOAD](36.62%)") + task.ErrorText() + u':';
    ASSERT_TRUE(description.startsWith(head)) << description.toStdString();
    // What follows the head must be a tag of capitals and hyphens in brackets, one space and a
    // text that does not begin with a blank.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[[A-Z-]+\\] \\S.*$")).match(description.mid(head.size())).hasMatch())
        << description.toStdString();
}

TEST_F(SongTaskSimTest, ARefusedLoginIsReportedAfterTheFirstAttempt)
{
    // The password the server refused is not sent twice more; the report
    // keeps the reply's code and message, the task names the server.
    Sim.Patch(Object({{"assign_server", 0}, {"ftp", QJsonArray{Object({{"refuse_login", true}})}}}));
    TDownSongTask &task = NewTask(QStringLiteral("100033"));
    ASSERT_TRUE(Run(task));

    EXPECT_EQ(task.State(), dksError);
    EXPECT_TRUE(task.ErrorText().startsWith(QStringLiteral("下载服务器拒绝登录："))) << task.ErrorText().toStdString();
    EXPECT_TRUE(task.ErrorText().contains(task.FtpAccount().ServerIP.trimmed())) << task.ErrorText().toStdString();
    EXPECT_EQ(task.ErrorClass(), TFailureClass::ServerRefusedLogin);
    // Counted at the server, so a silent second login would be noticed even if the task's own
    // state looked the same.
    EXPECT_EQ(Sim.Requests(QStringLiteral("ftp"), QStringLiteral("LOGIN")).size(), 1);

    const QJsonArray errors = Commands(QStringLiteral("NOTIFY_MYERROR"));
    ASSERT_EQ(errors.size(), 1);
    const QJsonObject report = errors[0].toObject().value(QStringLiteral("params")).toObject();
    // 530 is the FTP reply code for "not logged in", passed on as the server gave it.
    EXPECT_EQ(report.value(QStringLiteral("ErrCode")).toString(), QStringLiteral("530"));
    const QString description = report.value(QStringLiteral("ErrDescription")).toString();
    EXPECT_TRUE(description.contains(QStringLiteral("(0.00%)网络响应异常.:[ERR-REPLY] "))) << description.toStdString();
}

// One way for a task to fail before it transfers anything, with the text and class it must end in.
// An empty AddressPatch leaves the service's answer as it is; the fault then lies in the number,
// the user or the folder.
struct TEarlyFailure
{
    const char *Name;
    const char *FileNumber;
    int UserId;
    QJsonObject AddressPatch;  // merged into the GET_DOWNSONGADDR answer
    bool NoTarget;  // the target folder cannot be created
    const char *ErrorText;
    TFailureClass Class;
};

TEST_F(SongTaskSimTest, FailuresBeforeTheFirstAttemptSendOnly32)
{
    // The empty reason makes the task fall back on its own text. The row with user 4242 is the
    // counterpart, where the service gives a reason.
    const QJsonObject noRights = Object({{"Rights", Object({{"Code", "-1"}, {"Reason", ""}})}});
    const QJsonObject noAccount = Object({{"DownAccount", ""}});  // not an object: no account read
    const QJsonObject noPort = Object({{"DownAccount", Object({{"Port", ""}})}});
    const QJsonObject noUrl = Object({{"FileUrl", ""}});
    // The file name is what follows the last slash. The three addresses leave an empty name, ".."
    // and ".", none of which can name a file: the last two would point at the parent folder and at
    // the target folder itself.
    const QJsonObject folderUrl = Object({{"FileUrl", "/mv/国语/"}});
    const QJsonObject parentUrl = Object({{"FileUrl", "/mv/.."}});
    const QJsonObject dotUrl = Object({{"FileUrl", "/mv/."}});
    const TEarlyFailure cases[] = {
        {"unknown song", "999999", UserDemo, {}, false, "歌曲信息获取失败！", TFailureClass::ServiceRefused},
        {"target folder under a file", "100003", UserDemo, {}, true, "指定的下载目标路径不正确！",
         TFailureClass::FolderNotWritable},
        // Rights.Code -1 with the service's own reason: shown as it stands.
        {"unknown user", "100004", 4242, {}, false, "用户未登录或不存在！", TFailureClass::NoRights},
        {"higher VIP level", "100011", UserDemo, {}, false, "该歌曲仅限更高级别的会员下载！",
         TFailureClass::LevelTooLow},
        {"refused without reason", "100005", UserDemo, noRights, false, "未能取得歌曲下载权限！",
         TFailureClass::NoRights},
        {"no account", "100006", UserDemo, noAccount, false, "下载帐号获取失败！", TFailureClass::ServiceRefused},
        {"no port", "100007", UserDemo, noPort, false, "下载帐号获取失败！", TFailureClass::ServiceRefused},
        {"no address", "100008", UserDemo, noUrl, false, "下载地址获取失败！", TFailureClass::ServiceRefused},
        {"address of a folder", "100009", UserDemo, folderUrl, false, "未取得目标文件名！",
         TFailureClass::ServiceRefused},
        {"address ending in ..", "100010", UserDemo, parentUrl, false, "未取得目标文件名！",
         TFailureClass::ServiceRefused},
        {"address ending in .", "100012", UserDemo, dotUrl, false, "未取得目标文件名！",
         TFailureClass::ServiceRefused},
    };
    // Each row uses a song number of its own. Reports reads the log of the whole test, so a number
    // used twice would bring along the 32 of the earlier row and the final comparison would fail.
    for (const TEarlyFailure &c : cases) {
        SCOPED_TRACE(c.Name);
        // A merge patch: the fault of the case before goes first.
        Sim.Patch(Object({{"commands", Object({{"GET_DOWNSONGADDR", QJsonValue::Null}})}}));
        if (!c.AddressPatch.isEmpty())
            Sim.Patch(Object({{"commands", Object({{"GET_DOWNSONGADDR", Object({{"patch", c.AddressPatch}})}})}}));
        const QString number = QString::fromLatin1(c.FileNumber);
        TDownSongTask &task = NewTask(number, c.UserId);
        // A folder cannot be created below a plain file, whatever rights the test runs with, so
        // this fails for root as well, which taking away write permission would not.
        if (c.NoTarget)
            task.SetTargetDir(WriteFile(QStringLiteral("blocker"), "a file") + QStringLiteral("/songs"));
        ASSERT_TRUE(Run(task));
        EXPECT_EQ(task.ErrorText().toStdString(), c.ErrorText);
        EXPECT_EQ(task.ErrorClass(), c.Class);
        EXPECT_FALSE(task.ErrorHint().isEmpty()) << "the operator's line";
        EXPECT_EQ(task.State(), dksError);
        EXPECT_EQ(FinalReports(number), QStringList({"32"}));
    }
    // Nothing was downloaded.
    EXPECT_TRUE(Commands(QStringLiteral("NOTIFY_MYERROR")).isEmpty());
    EXPECT_TRUE(Sim.Requests(QStringLiteral("ftp")).isEmpty());
}

// A service that no portal reaches is told apart from one that refuses: the
// task's text stays as it was, the class is the one the automatic retry picks.
TEST_F(SongTaskSimTest, AServiceAwayIsNotARefusal)
{
    // All three portals have to refuse, since a single one that answered would be enough to serve
    // the request.
    const QJsonObject refuse = Object({{"refuse", true}});
    Sim.Patch(Object({{"portals", QJsonArray{refuse, refuse, refuse}}}));
    const struct
    {
        const char *name;
        bool infoKnown;  // the song's information came with the add
        const char *errorText;
    } cases[] = {
        {"song information", false, "歌曲信息获取失败！"},
        {"download address", true, "下载帐号获取失败！"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TDownSongTask &task = NewTask(QStringLiteral("100003"));
        // With the information at hand the task gets past its first question to the service and
        // fails at the next one, the address. Without it, the task stops at the song information.
        // The two rows thus cover both places.
        if (c.infoKnown) {
            TZantSongFile info;
            info.FileNumber = QStringLiteral("100003");
            info.SongInfo.SongName = QStringLiteral("歌");
            task.SetSongFileInfo(info);
        }
        ASSERT_TRUE(Run(task));
        EXPECT_EQ(task.ErrorText().toStdString(), c.errorText);
        // The texts are the same as for a refusal in the test before, where the class is
        // ServiceRefused; only the class and the hint tell the two apart.
        EXPECT_EQ(task.ErrorClass(), TFailureClass::ServiceUnreachable);
        EXPECT_TRUE(task.ErrorHint().startsWith(QStringLiteral("无法连接曲库服务"))) << task.ErrorHint().toStdString();
    }
    EXPECT_TRUE(Sim.Requests(QStringLiteral("ftp")).isEmpty());
}

TEST_F(SongTaskSimTest, PauseWhileTheAddressIsAskedEndsWithoutError)
{
    TDownSongTask &task = NewTask(QStringLiteral("100003"));
    ASSERT_TRUE(StartWaitingForTheAddress(task));
    // About 2 s of the held-back answer are left, so the pause falls into the exchange itself.
    task.Pause();
    EXPECT_EQ(task.State(), dksPausing);
    // The worker may have to sit out the delayed answer before it notices the pause, hence a limit
    // well above 2.5 s.
    ASSERT_TRUE(WaitUntil([&] { return !task.HasDownloadThrd(); }, 15000));
    EXPECT_EQ(task.ErrorText(), QString());
    EXPECT_FALSE(task.OnError());
    EXPECT_EQ(task.State(), dksPausing);
    // The pause came before the first attempt, so there is no 31, and a pause is not an error, so
    // there is no ERR either.
    EXPECT_EQ(FinalReports(QStringLiteral("100003")), QStringList({"32"}));
    EXPECT_TRUE(Sim.Requests(QStringLiteral("ftp")).isEmpty());
}

TEST_F(SongTaskSimTest, TheServiceClientOutlivesAWorkerWhoseTaskWasFreed)
{
    // Shutting down in the middle of an exchange: the task goes first, its
    // worker is still waiting for the service, then the client is freed.
    TDownSongTask &task = NewTask(QStringLiteral("100003"));
    ASSERT_TRUE(StartWaitingForTheAddress(task));
    // Frees the task while its worker is running; the reference above must not be used from here
    // on.
    Tasks.clear();
    // A limit of 0 only asks whether workers are still there. False is needed here: had the worker
    // ended already, the rest would prove nothing.
    EXPECT_FALSE(WaitForDownloadWorkers(0)) << "the worker is still in the exchange";
    Portals.reset();  // waits for the exchange in progress
    // Checked after the client is gone: the worker has to come to its end without the task and
    // without the client.
    EXPECT_TRUE(WaitForDownloadWorkers(5000));
    EXPECT_TRUE(Sim.Requests(QStringLiteral("ftp")).isEmpty());
}

TEST_F(SongTaskSimTest, SpecialSpeedOfTheServiceIsTaken)
{
    Sim.Patch(Object({{"catalogue", Object({{"100003", Object({{"SpecialDownSpeed", "65536"}})}})}}));
    TDownSongTask &task = NewTask(QStringLiteral("100003"));
    // Changes are reported from the worker and from the test's own thread.
    std::mutex changesLock;
    QStringList changes;
    task.OnDownTaskChanged.Set([&](TDownloadTask *, const QString &Fields) {
        std::lock_guard lock(changesLock);
        changes << Fields;
    });
    ASSERT_TRUE(Run(task));
    const QString lastChange = [&] {
        std::lock_guard lock(changesLock);
        return changes.value(changes.size() - 1);
    }();
    EXPECT_EQ(task.State(), dksCompleted);
    // The service sends the speed as text, the task holds it as a number.
    EXPECT_EQ(task.SpecialSpeed(), 65536);
    EXPECT_TRUE(changes.contains(QStringLiteral("SpecialSpeed")));
}

// ------------------------------------------------------------ naming

TEST_F(SongTaskSimTest, FinishedSongsAreNamedByTheFormula)
{
    // Two songs whose formula gives the same name, with a "/" in it.
    Sim.Patch(Object({{"catalogue", Object({{"100001", Object({{"SongName", "黑/白"}})},
                                             {"100033", Object({{"SongName", "黑/白"}})}})}}));
    // With this formula the song's name alone becomes the file name, so the two songs collide on
    // purpose.
    WriteSystemIni("[Function]\r\nRename=1\r\n[Naming]\r\nFormula=n?\r\n");
    TDownSongTask &first = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(first));
    TDownSongTask &second = NewTask(QStringLiteral("100033"));
    ASSERT_TRUE(Run(second));
    EXPECT_EQ(first.State(), dksCompleted);
    EXPECT_EQ(second.State(), dksCompleted);
    // A slash cannot stand in a file name and becomes "&". The second song finds the name taken
    // and gets "(1)" before the extension.
    EXPECT_EQ(first.TargetFile(), QStringLiteral("黑&白.mpg"));
    EXPECT_EQ(second.TargetFile(), QStringLiteral("黑&白(1).mpg"));
    // The two songs differ in size, 4096 and 24576 bytes, so the sizes show that neither file
    // replaced the other.
    EXPECT_EQ(QFileInfo(Songs + QStringLiteral("/黑&白.mpg")).size(), 4096);
    EXPECT_EQ(QFileInfo(Songs + QStringLiteral("/黑&白(1).mpg")).size(), 24 * 1024);
    EXPECT_FALSE(QFileInfo::exists(Songs + QStringLiteral("/100001.mpg")));

    // Rename off (or an empty formula): the file keeps the server's name.
    WriteSystemIni("[Function]\r\nRename=1\r\n[Naming]\r\nFormula=\r\n");
    // Each of the last two runs takes a song not yet downloaded here, so no earlier file can
    // affect its name.
    TDownSongTask &third = NewTask(QStringLiteral("100003"));
    ASSERT_TRUE(Run(third));
    EXPECT_EQ(third.TargetFile(), QStringLiteral("100003.mpg"));
    WriteSystemIni("[Function]\r\nRename=0\r\n[Naming]\r\nFormula=n?\r\n");
    TDownSongTask &fourth = NewTask(QStringLiteral("100005"));
    ASSERT_TRUE(Run(fourth));
    EXPECT_EQ(fourth.TargetFile(), QStringLiteral("100005.mpg"));
}

TEST_F(SongTaskSimTest, AFinishCutShortIsCompletedWithoutASecondCopy)
{
    // The state a run leaves when it stops between naming the finished file
    // by the formula and storing the task as completed: the data file, the
    // server's name and the formula's name all hold the same file.
    WriteSystemIni("[Function]\r\nRename=1\r\n[Naming]\r\nFormula=n?\r\n");
    // A normal run comes first to produce the finished file; the links below then put back the two
    // names it had given up.
    TDownSongTask &first = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(first));
    const QString song = Songs + u'/' + first.TargetFile();
    ASSERT_TRUE(QFileInfo::exists(song));
    ASSERT_FALSE(QFileInfo::exists(first.DownDataFile()));
    // Linking adds a second name for the same file and copies nothing, which is what lets the next
    // run recognise the three names as one song.
    ASSERT_EQ(Platform::LinkFile(song, first.DownDataFile()), Platform::TLinkResult::Linked);
    ASSERT_EQ(Platform::LinkFile(song, Songs + QStringLiteral("/100001.mpg")), Platform::TLinkResult::Linked);
    const qsizetype transfers = Sim.Requests(QStringLiteral("ftp"), QStringLiteral("TRANSFER")).size();

    TDownSongTask &again = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(again));
    EXPECT_EQ(again.State(), dksCompleted);
    // The same name again, without "(1)": the file already standing there is the task's own and
    // not another song's.
    EXPECT_EQ(again.TargetFile(), first.TargetFile());
    // Hidden files are listed too, so a leftover data file would show up whatever its name begins
    // with.
    EXPECT_EQ(QDir(Songs).entryList(QDir::Files | QDir::Hidden), QStringList{first.TargetFile()});
    EXPECT_EQ(QFileInfo(song).size(), 4096);
    // The whole file was there: nothing was fetched again.
    EXPECT_EQ(Sim.Requests(QStringLiteral("ftp"), QStringLiteral("TRANSFER")).size(), transfers);
}

// ------------------------------------------------------------ import plug-in

QString RecordedText(const TRecordedText &Text)
{
    // A null text is kept apart from an empty one, since the two are different values for a
    // plug-in. The length is taken as recorded, in UTF-16 units, and not found by looking for the
    // terminator, which is tested separately.
    return Text.IsNull ? QStringLiteral("<null>") : QString::fromUtf16(Text.Units, Text.Length);
}

TEST_F(SongTaskSimTest, PluginGetsTheSongAndTheBroadcastFollows)
{
    TPrivateBus bus;
    // The bus is up before the task runs, so that its address is in the environment by the time
    // the broadcast is sent.
    ASSERT_TRUE(bus.Start(Root() + QStringLiteral("/bus")));
    InstallPlugin(QStringLiteral(ZANT_FIXTURE_RECORDING_PLUGIN));
    // The value the plug-in will return from the import. It has to turn up in the broadcast below
    // as "int32 7", which shows that the result is passed on and not a fixed number.
    PluginFunction<TRecordingSetResult>("zant_recording_set_result")(7);

    TDownSongTask &task = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(task));
    ASSERT_EQ(task.State(), dksCompleted);

    ASSERT_EQ(PluginFunction<TRecordingCount>("zant_recording_count")(), 1);
    TRecordedSong song;
    ASSERT_EQ(PluginFunction<TRecordingGet>("zant_recording_get")(0, &song), 1);
    const TZantSongInfo_V1 &r = song.Record;
    const QString path = Songs + QStringLiteral("/100001.mpg");
    // In the order in which the fixture records the texts; index 2 is the full path of the
    // finished file, under its final name. The two "<null>" entries must arrive as null and not as
    // empty texts.
    const QString expected[RecordedTextCount] = {
        QStringLiteral("S0001"), QStringLiteral("月光下的约定"), path, QStringLiteral("林晓雨"),
        QStringLiteral("YGXDYD"), QStringLiteral("国语"), QStringLiteral("<null>"), QStringLiteral("流行,情歌"),
        QStringLiteral("故事"), QStringLiteral("流行"), QStringLiteral("<null>"), QStringLiteral("月光"),
    };
    for (int i = 0; i < RecordedTextCount; ++i) {
        SCOPED_TRACE(i);
        const TRecordedText &text = song.Texts[i];
        EXPECT_EQ(RecordedText(text), expected[i]);
        // A null text has no count, length or terminator to look at.
        if (!text.IsNull) {
            EXPECT_GE(text.RefCount, 1);
            EXPECT_EQ(text.Length, expected[i].size());
            EXPECT_TRUE(text.Terminated);
        }
    }
    EXPECT_EQ(r.SongID, 0);
    // The title 月光下的约定 has six characters; in UTF-8 it would be 18 bytes, so a count of bytes
    // would fail here.
    EXPECT_EQ(r.CharsCount, 6);
    EXPECT_EQ(r.StrokesNumber, 0);
    EXPECT_EQ(r.LanguageID, 0);
    EXPECT_EQ(r.TypeID, 0);
    // A date is passed as the number of days since 30 December 1899, as a floating-point value: 20
    // May 2019 is 43605.
    EXPECT_EQ(r.PublishDate, double(QDate(1899, 12, 30).daysTo(QDate(2019, 5, 20))));
    EXPECT_EQ(r.Track, 1);
    EXPECT_EQ(r.Sound, 2);
    EXPECT_EQ(r.FileSize, 0);
    EXPECT_EQ(r.IsNew, 0);
    EXPECT_EQ(r.DemandTimes, 0);
    // On the worker's thread, not the UI thread.
    EXPECT_NE(song.ThreadId, static_cast<long long>(::syscall(SYS_gettid)));

    // The signal travels through the daemon and the monitor's file, so it can appear some time
    // after the task has completed.
    ASSERT_TRUE(WaitUntil([&] { return !bus.Signals().isEmpty(); }));
    const QString broadcast = bus.Signals().first();
    EXPECT_TRUE(broadcast.contains(QStringLiteral("int32 7"))) << broadcast.toStdString();
    EXPECT_TRUE(broadcast.contains(QStringLiteral("string \"100001\"")));
    EXPECT_TRUE(broadcast.contains(QStringLiteral("string \"") + path + u'"'));
    EXPECT_EQ(FinalReports(QStringLiteral("100001")), QStringList({"31", "33", "32"}));
}

TEST_F(SongTaskSimTest, TwoWorkersCallThePluginAtOnce)
{
    InstallPlugin(QStringLiteral(ZANT_FIXTURE_RECORDING_PLUGIN));
    // Each call waits inside the plug-in until both have arrived.
    PluginFunction<TRecordingHold>("zant_recording_hold")(2, 10000);
    TDownSongTask &first = NewTask(QStringLiteral("100001"));
    TDownSongTask &second = NewTask(QStringLiteral("100033"));
    // Run would wait for the first task to end, while that task waits inside the plug-in for the
    // second. Both are therefore started before any waiting.
    first.Start();
    second.Start();
    ASSERT_TRUE(WaitUntil([&] { return !first.HasDownloadThrd() && !second.HasDownloadThrd(); }, 30000));
    EXPECT_EQ(first.State(), dksCompleted);
    EXPECT_EQ(second.State(), dksCompleted);
    ASSERT_EQ(PluginFunction<TRecordingCount>("zant_recording_count")(), 2);
    // Two at once is possible only if the calls are not made one after the other under a common
    // lock.
    EXPECT_EQ(PluginFunction<TRecordingMaxInside>("zant_recording_max_inside")(), 2);
    QStringList paths;
    for (int i = 0; i < 2; ++i) {
        TRecordedSong song;
        ASSERT_EQ(PluginFunction<TRecordingGet>("zant_recording_get")(i, &song), 1);
        paths << RecordedText(song.Texts[2]);
    }
    // Which worker arrives first is left open, so the paths are compared in sorted order.
    paths.sort();
    EXPECT_EQ(paths, QStringList({Songs + QStringLiteral("/100001.mpg"), Songs + QStringLiteral("/100033.mpg")}));
}

TEST_F(SongTaskSimTest, WithoutPluginNoImportNoBroadcast)
{
    TPrivateBus bus;
    ASSERT_TRUE(bus.Start(Root() + QStringLiteral("/bus")));
    // Checks the starting point: without InstallPlugin the resources were loaded with no library.
    ASSERT_EQ(PluginHandle, nullptr);
    TDownSongTask &task = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(task));
    EXPECT_EQ(task.State(), dksCompleted);
    EXPECT_EQ(FinalReports(QStringLiteral("100001")), QStringList({"31", "33", "32"}));
    // A signal that must not come cannot be waited for, so a late one gets 300 ms to arrive before
    // the list is looked at.
    SpinFor(300);
    EXPECT_TRUE(bus.Signals().isEmpty());
}

TEST_F(SongTaskSimTest, PluginWithoutImportSongStillBroadcasts)
{
    TPrivateBus bus;
    ASSERT_TRUE(bus.Start(Root() + QStringLiteral("/bus")));
    InstallPlugin(QStringLiteral(ZANT_FIXTURE_NOIMPORT_PLUGIN));
    // Makes sure that the fixture really lacks the function; otherwise the test would only repeat
    // the ordinary import.
    ASSERT_EQ(::dlsym(PluginHandle, "ImportSong"), nullptr);
    TDownSongTask &task = NewTask(QStringLiteral("100001"));
    ASSERT_TRUE(Run(task));
    EXPECT_EQ(task.State(), dksCompleted);
    ASSERT_TRUE(WaitUntil([&] { return !bus.Signals().isEmpty(); }));
    // With no import function to call, the broadcast carries 0 as its result.
    EXPECT_TRUE(bus.Signals().first().contains(QStringLiteral("int32 0")));
    // The fixture still exports its counting functions, so it can be asked and confirms that no
    // song reached it.
    EXPECT_EQ(PluginFunction<TRecordingCount>("zant_recording_count")(), 0);
    EXPECT_EQ(FinalReports(QStringLiteral("100001")), QStringList({"31", "33", "32"}));
}

} // namespace
