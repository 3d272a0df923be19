#pragma once
// The service simulator (outside/service-sim) for tests: started in a state
// folder of the test's sandbox, ready once it has written ready.json, stopped
// when the test ends. Helpers reach its control endpoint: read the requests it
// received, change its scenario, reset it.
//
//   class MyTest : public ServiceSimTest {};      // simulator running, lanemap.ini installed
//   TEST_F(MyTest, X) {
//       Sim.Patch(QJsonObject{{"repeat_count", 0}});
//       Sim.InstallLanemap(ProgramDir());          // after a change of addresses or counts
//       ... run the program's code ...
//       QJsonArray got = Sim.Requests("portal", "GET_MYINFO");
//   }
//
// Each recorded request is an object; see outside/service-sim/README.md for its
// members ("kind", "portal", "command", "params_raw", "headers", "cookie", ...).
#include "TestSupport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>

class TChildProcess;

class TServiceSim
{
public:
    TServiceSim();
    ~TServiceSim();
    TServiceSim(const TServiceSim &) = delete;
    TServiceSim &operator=(const TServiceSim &) = delete;

    // Starts the simulator with its state in StateDir; ScenarioPatch, when not
    // empty, is a JSON merge patch of the default scenario. Waits up to
    // TimeoutMs for ready.json; false (with the reason in LastError) otherwise.
    // (The default leaves time for the real songs' clips, made with ffmpeg once
    // per machine into the shared media cache by the first simulator to start.)
    bool Start(const QString &StateDir, const QJsonObject &ScenarioPatch = {}, int TimeoutMs = 60000);
    // Stops it (SIGTERM, then SIGKILL after 5 s). Safe to call twice.
    void Stop();
    bool Running() const;
    QString LastError() const { return FLastError; }

    // What ready.json said.
    const QJsonObject &Ready() const { return FReady; }
    QString ControlUrl() const;
    QStringList PortalUrls() const;
    QString DetectUrl() const;
    QString CookieDomain() const;
    QString LanemapFile() const;
    int FtpPort(int Index) const;

    // Copies the simulator's current lanemap.ini into Folder (a program
    // folder). The simulator rewrites its file when the repeat count or an
    // address changes; install it again then.
    bool InstallLanemap(const QString &Folder) const;

    // The control endpoint. Answers are parsed JSON; an undefined value when
    // the call failed or the answer is not JSON.
    QJsonValue ControlGet(const QString &PathAndQuery) const;
    QJsonValue ControlPost(const QString &Path, const QJsonValue &Body = QJsonObject()) const;
    // POST /scenario with a merge patch; the scenario now in force.
    QJsonObject Patch(const QJsonObject &ScenarioPatch) const;
    QJsonObject Scenario() const;
    // The catalogue's song files (by file number) as the page hands them to
    // Downloading.AddTasks: a compact JSON array.
    QString SongFilesJson(const QStringList &Numbers) const;
    bool Reset() const;
    // The requests received, oldest first; Kind ("portal", "check", "detect",
    // ...) and Command filter when not empty; Since: sequence number after which.
    QJsonArray Requests(const QString &Kind = QString(), const QString &Command = QString(), qint64 Since = 0) const;
    // Requests(), once it holds at least Count entries or TimeoutMs have passed
    // (the simulator logs a request just after answering it).
    QJsonArray WaitForRequests(int Count, const QString &Kind = QString(), const QString &Command = QString(),
                               int TimeoutMs = 3000) const;
    // Empties the log; the last sequence number given so far.
    qint64 ClearRequests() const;

private:
    std::unique_ptr<TChildProcess> FProcess;
    QString FStateDir;
    QJsonObject FReady;
    QString FLastError;
};

// A sandboxed test with the simulator running: its state in <sandbox>/sim and
// its lanemap.ini in the sandbox's program folder. Override StartScenario() to
// start it with a patch of the default scenario.
class ServiceSimTest : public SandboxTest
{
protected:
    void SetUp() override;
    void TearDown() override;
    virtual QJsonObject StartScenario() const { return {}; }

    TServiceSim Sim;
};

// The simulator's start command (outside/service-sim/service-sim in the sources).
QString ServiceSimProgram();
