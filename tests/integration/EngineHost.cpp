// A host for the download engine without a window, for the integration
// tests: creates the data modules in the program's order, signs in, follows a
// short scenario and writes what it saw as JSON.
//
//   zant_engine_host --report FILE [--add SONGFILES.json] [--start]
//                    [--until-idle] [--run-ms N] [--timeout-ms N]
//                    [--thread-max N] [--download-path DIR]
//                    [--user NAME --password TEXT]
//
// The program folder and the user data folder come from the environment
// (ZANT_PROGRAM_DIR, LOCALAPPDATA), as for the program. Exit codes: 0 done,
// 2 no configuration or sign-in, 3 the wait timed out (report still written),
// 4 bad arguments.
#include "DownData.h"
#include "EngineLinks.h"
#include "DownListBatchDatas.h"
#include "DownListDatas.h"
#include "DownResources.h"
#include "DownSongTasks.h"
#include "MainData.h"
#include "NetState.h"
#include "TelnetData.h"
#include "zantLiteSongBase.h"
#include "zantPortals.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <functional>
#include <mutex>

namespace {

// Guards both arrays below: Record takes it for each append, and main takes it once more when it
// copies them into the report.
std::mutex EventLock;
QJsonArray Events;  // what the window would have shown in the page
QJsonArray Hints;   // the session controller's hints, in order

void Record(QJsonArray &Target, const QString &Text)
{
    std::lock_guard lock(EventLock);
    Target.append(Text);
}

// Tests Condition before it looks at the clock, so a condition that already holds returns at once,
// and one that came true in the last turn still counts even if the time is up by then. Each turn
// runs pending Qt events for up to 20 ms, so work queued to this thread goes on while main waits,
// then calls EachTurn if one was given and sleeps 10 ms.
bool Wait(const std::function<bool()> &Condition, int TimeoutMs, const std::function<void()> &EachTurn = {})
{
    QElapsedTimer clock;
    clock.start();
    while (!Condition()) {
        if (clock.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (EachTurn)
            EachTurn();
        QThread::msleep(10);
    }
    return true;
}

QString Numbers(const QList<TDownSongTask *> &Tasks)
{
    QStringList numbers;
    for (const TDownSongTask *task : Tasks)
        numbers << task->TaskNumber();
    return numbers.join(u',');
}

// The handlers outlive this call, so each one holds its own copy of Name. Only changes made after
// this call are recorded; tasks already in the list are seen through ListReport.
void Watch(TDownSongTaskList *List, const QString &Name)
{
    List->AfterTaskAdd.Set([Name](TDownSongTaskList *, const QList<TDownSongTask *> &Tasks) {
        Record(Events, Name + QStringLiteral(".AddTaskItems ") + Numbers(Tasks));
    });
    // Here Numbers is the handler's text parameter, which hides the function of that name, so it
    // is appended as it stands.
    List->AfterTaskDelete.Set([Name](TDownSongTaskList *, const QString &Numbers) {
        Record(Events, Name + QStringLiteral(".DeleteTaskItems ") + Numbers);
    });
    List->AfterTaskClear.Set([Name](TDownSongTaskList *) { Record(Events, Name + QStringLiteral(".ClearTaskItems")); });
}

QJsonArray ListReport(TDownSongTaskList *List)
{
    QJsonArray tasks;
    // Held for the whole walk, so the list and its tasks are read under one lock. The result holds
    // copied values and can still be used once the tasks are gone.
    TDownSongTaskList::TLocker lock(*List);
    for (TDownSongTask *task : List->Tasks()) {
        tasks.append(QJsonObject{
            {"number", task->TaskNumber()},
            {"state", int(task->State())},
            {"completed", task->Completed()},
            {"recycled", task->Recycled()},
            {"booked", task->Booked()},
            {"dir", task->TargetDir()},
            {"file", task->TargetFile()},
            {"size", double(task->FileSize())},
            {"error", task->ErrorText()},
        });
    }
    return tasks;
}

// Every row of the task store's two tables, every value as text.
QJsonObject StoreReport(const QString &File)
{
    QJsonObject store;
    // A store that does not exist gives an empty object without an "error" entry, so it can be
    // told from one that failed to open.
    if (!QFile::exists(File))
        return store;
    try {
        SQLite::Database db(File.toStdString(), SQLite::OPEN_READONLY);
        for (const char *table : {"MyTaskList", "SongFiles"}) {
            QJsonArray rows;
            // Ordering by rowid gives rows in a repeatable order, which lets a test compare the
            // stores of two runs as plain JSON text.
            SQLite::Statement query(db, std::string("select * from ") + table + " order by rowid");
            while (query.executeStep()) {
                QJsonObject row;
                // A NULL column becomes JSON null, not an empty string, so the two stay distinct
                // in the report.
                for (int i = 0; i < query.getColumnCount(); ++i)
                    row.insert(QString::fromUtf8(query.getColumnName(i)),
                               query.getColumn(i).isNull() ? QJsonValue() : QJsonValue(QString::fromStdString(query.getColumn(i).getString())));
                rows.append(row);
            }
            store.insert(QString::fromLatin1(table), rows);
        }
    } catch (const std::exception &e) {
        // A table is inserted only after its last row was read. If the second one fails, the first
        // stays in the report beside the error.
        store.insert(QStringLiteral("error"), QString::fromLocal8Bit(e.what()));
    }
    return store;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString report, addFile, downloadPath, user = QStringLiteral("demo"), password = QStringLiteral("demo123");
    bool start = false, untilIdle = false;
    int runMs = 0, timeoutMs = 120000, threadMax = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // Takes the following argument and moves i past it, so the loop does not read a value as
        // an option. At the end of the line it gives an empty string: a final "--run-ms" becomes
        // 0, and a final "--report" ends in exit code 4 below.
        const auto next = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == "--report") report = next();
        else if (a == "--add") addFile = next();
        else if (a == "--download-path") downloadPath = next();
        else if (a == "--user") user = next();
        else if (a == "--password") password = next();
        else if (a == "--start") start = true;
        else if (a == "--until-idle") untilIdle = true;
        else if (a == "--run-ms") runMs = next().toInt();
        else if (a == "--timeout-ms") timeoutMs = next().toInt();
        else if (a == "--thread-max") threadMax = next().toInt();
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(a));
            return 4;
        }
    }
    if (report.isEmpty())
        return 4;

    // The test machine has no route to the Internet; the simulator is local.
    Platform::SetInternetConnectedOverride(true);
    SetTelnetTiming({200, 500, 2000});
    InitDownloadResources();

    // The program's creation order.
    MainDataDM = new TMainDataDM();
    MainDataDM->SetDownThreadMax(threadMax);
    if (!downloadPath.isEmpty())
        MainDataDM->SetDownloadPath(downloadPath);
    new TTelnetDataDM();
    TelnetDataDM->OnTelnetHint.Set([](const QString &Hint) { Record(Hints, Hint); });
    new TDownDataDM();
    auto links = std::make_unique<TEngineLinks>(TelnetDataDM, DownDataDM);
    Watch(DownDataDM->Downloading(), QStringLiteral("Downloading"));
    Watch(DownDataDM->Downloaded(), QStringLiteral("Downloaded"));
    Watch(DownDataDM->Recycled(), QStringLiteral("Recycled"));
    TDownloadingDataList *downloading = DownDataDM->Downloading();
    // Taken before the session starts and before any task is added, so it shows what the lists
    // hold straight after creation. The restart test compares it with the lists of the run before.
    const QJsonObject loaded{{"downloading", ListReport(downloading)},
                             {"downloaded", ListReport(DownDataDM->Downloaded())},
                             {"recycled", ListReport(DownDataDM->Recycled())}};

    int exitCode = 0;
    int maxRunning = 0;
    // The peak is sampled once per turn of the waits that get this function, so a shorter peak
    // between two turns can go unseen.
    const auto sample = [&] { maxRunning = std::max(maxRunning, downloading->DownThreadCount()); };
    TelnetDataDM->Start();
    int loginCode = 0;
    // 0 is kept for "no answer yet". Every result code but 1 becomes -1, so even a refusal with
    // code 0 ends the wait below.
    TelnetDataDM->AfterLogIn.Set([&](const TLoginResult &Result) { loginCode = Result.Code == 1 ? 1 : -1; });
    if (!Wait([] { return TelnetDataDM->Prepare() == psPrepared; }, 15000, sample)) {
        exitCode = 2;
    } else {
        TelnetDataDM->DoLogIn(user, password);
        if (!Wait([&] { return loginCode != 0; }, 15000, sample) || loginCode != 1)
            exitCode = 2;
    }
    const int userId = MainDataDM->MyInfo().UserId;
    // Recorded whatever the sign-in gave; the exit code tells whether it succeeded.
    Record(Events, QStringLiteral("SignedIn %1").arg(userId));

    if (exitCode == 0) {
        if (!addFile.isEmpty()) {
            QFile file(addFile);
            file.open(QIODevice::ReadOnly);
            const QString songFiles = QString::fromUtf8(file.readAll());
            const int before = downloading->Count();
            const int wanted = QJsonDocument::fromJson(songFiles.toUtf8()).array().size();
            AddTasks(downloading, songFiles, MainDataDM->DownloadPath(), userId, TelnetDataDM->Portals());
            // Waits for the list to grow by the number of array entries: with 2 tasks before and
            // 10 songs in the file, until it holds 12. Text that is not a JSON array counts as 0
            // entries, so the wait ends at once.
            Wait([&] { return downloading->Count() >= before + wanted; }, 15000, sample);
        }
        if (start)
            StartTasks(downloading, QStringLiteral("*"), userId, TelnetDataDM->Portals());
        // Started before the idle wait, so --run-ms covers that time too: with 1500, an idle wait
        // of 1000 ms leaves about 500 ms to run, and one of 2000 ms leaves nothing.
        QElapsedTimer clock;
        clock.start();
        if (untilIdle) {
            const auto idle = [&] {
                // A failed task stays booked but is not started again.
                if (downloading->DownThreadCount() > 0)
                    return false;
                // No running worker is not enough: a task still preparing or waiting may yet get
                // one, so the states are checked as well.
                TDownSongTaskList::TLocker lock(*downloading);
                for (TDownSongTask *task : downloading->Tasks())
                    if (task->State() == dksPreparing || task->State() == dksWaiting)
                        return false;
                return true;
            };
            // A timeout only sets the exit code. The shutdown and the report below still follow.
            if (!Wait(idle, timeoutMs, sample))
                exitCode = 3;
        }
        if (runMs > 0)
            Wait([&] { return clock.elapsed() >= runMs; }, runMs + 1000, sample);
    }

    // As the window closes: the session, then the downloads, then sign out.
    TelnetDataDM->Stop();
    DownDataDM->StopAll();
    // Lets the workers end before the lists are reported and the modules deleted, for at most 15
    // seconds.
    Wait([&] { return downloading->DownThreadCount() == 0; }, 15000);
    TelnetDataDM->DoLogOut(false);

    // Built while the data modules still exist, since the lists, speed and path are read from
    // them.
    QJsonObject out{{"loaded", loaded},
                    {"lists", QJsonObject{{"downloading", ListReport(downloading)},
                                          {"downloaded", ListReport(DownDataDM->Downloaded())},
                                          {"recycled", ListReport(DownDataDM->Recycled())}}},
                    {"user_id", userId},
                    {"max_running", maxRunning},
                    {"rated_speed", DownDataDM->RatedTotalDownSpeed()},
                    {"download_path", MainDataDM->DownloadPath()},
                    {"exit", exitCode}};

    // The links were given both modules, so they go first; the modules then follow in the reverse
    // of their creation order.
    links.reset();
    delete DownDataDM;
    delete TelnetDataDM;
    delete MainDataDM;
    MainDataDM = nullptr;
    FreeSharedSongBase();
    FreeDownloadResources();

    {
        // Copied only now, so that anything recorded during the shutdown is included.
        std::lock_guard lock(EventLock);
        out.insert(QStringLiteral("events"), Events);
        out.insert(QStringLiteral("hints"), Hints);
    }
    const QString programDir = qEnvironmentVariable("ZANT_PROGRAM_DIR");
    // Read after the modules are deleted, so it shows what is on disk once the engine is gone.
    out.insert(QStringLiteral("store"), StoreReport(programDir + QStringLiteral("/tasklist.dat")));
    // Written under another name and renamed when complete, so a reader waiting for the report's
    // name does not find it half written.
    QFile file(report + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly))
        return 4;
    file.write(QJsonDocument(out).toJson());
    file.close();
    // QFile::rename does not replace an existing file, so a report from an earlier run has to go
    // first.
    QFile::remove(report);
    file.rename(report);
    return exitCode;
}
