/*
 * Runs the service simulator as a child process and talks to it over HTTP. Start launches it and
 * polls for a ready.json in the state folder; the addresses and ports in that file feed the
 * accessors and the control calls. Control calls build a request, send it and reduce the answer to
 * JSON, with an undefined value for a failure. The fixture at the end ties one simulator to each
 * test, started after the sandbox is set up and stopped before it is torn down.
 */
#include "ServiceSimFixture.h"

#include "ChildProcess.h"
#include "HttpClient.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QUrlQuery>

namespace {

// Gives Undefined for a failed exchange or a body that is not JSON. Callers chain toObject() and
// value() on it, which turn Undefined into empty objects, false or 0, so they need no checks of
// their own. The status code is not judged further: an error answer with a JSON body is passed on.
QJsonValue ParseAnswer(const Platform::THttpResponse &Response)
{
    if (Response.Failure != Platform::THttpFailure::None || Response.Status <= 0)
        return QJsonValue(QJsonValue::Undefined);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(Response.Body, &error);
    if (error.error != QJsonParseError::NoError)
        return QJsonValue(QJsonValue::Undefined);
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue(QJsonValue::Undefined);
}

Platform::THttpResponse Exchange(const QByteArray &Method, const QString &Url, const QByteArray &Body = {})
{
    Platform::THttpRequest request;
    request.Method = Method;
    request.Url = Url;
    request.Body = Body;
    request.ConnectTimeOutMs = 5000;
    request.ReadTimeOutMs = 30000;
    if (Method == "POST")
        request.Headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    return Platform::HttpExchange(request);
}

} // namespace

// The path contains a slash, so TChildProcess takes it as it is and does not search PATH.
QString ServiceSimProgram()
{
    return SourceDir() + QStringLiteral("/outside/service-sim/service-sim");
}

TServiceSim::TServiceSim() = default;

TServiceSim::~TServiceSim()
{
    Stop();
}

// On failure LastError tells why and no process is left behind. Calling it again first stops the
// simulator that is still running.
bool TServiceSim::Start(const QString &StateDir, const QJsonObject &ScenarioPatch, int TimeoutMs)
{
    Stop();
    FStateDir = StateDir;
    FReady = {};
    FLastError.clear();
    QDir().mkpath(StateDir);
    const QString readyFile = StateDir + QStringLiteral("/ready.json");
    // A file left by an earlier run in the same folder would be taken for the new simulator's
    // answer, with old addresses.
    QFile::remove(readyFile);

    QStringList arguments{QStringLiteral("--state"), StateDir};
    // Without a patch no file is written and the option is left out, so the simulator starts with
    // its own scenario.
    if (!ScenarioPatch.isEmpty()) {
        const QString scenarioFile = StateDir + QStringLiteral("/scenario-start.json");
        QFile file(scenarioFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(QJsonDocument(ScenarioPatch).toJson()) < 0) {
            FLastError = QStringLiteral("cannot write ") + scenarioFile;
            return false;
        }
        arguments << QStringLiteral("--scenario") << scenarioFile;
    }

    FProcess = std::make_unique<TChildProcess>();
    if (!FProcess->Start(ServiceSimProgram(), arguments)) {
        FLastError = QStringLiteral("the simulator did not start: ") + FProcess->ErrorString();
        FProcess.reset();
        return false;
    }
    QDeadlineTimer deadline(TimeoutMs);
    while (!deadline.hasExpired()) {
        // Checked in every round, so a simulator that dies early is reported at once with its exit
        // code and not only after the whole time-out. The code has to be read before the process
        // object is dropped.
        if (!FProcess->Running()) {
            FLastError = QStringLiteral("the simulator ended before it was ready (exit code %1)").arg(FProcess->ExitCode());
            FProcess.reset();
            return false;
        }
        QFile file(readyFile);
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
            // A file that is only partly written does not parse as an object, so the loop simply
            // tries again 20 ms later.
            if (document.isObject()) {
                FReady = document.object();
                return true;
            }
        }
        QThread::msleep(20);
    }
    FLastError = QStringLiteral("no ready.json within %1 ms").arg(TimeoutMs);
    Stop();
    return false;
}

// Asks with SIGTERM and allows five seconds for a clean end, then uses SIGKILL and waits up to two
// more. Does nothing when no process is held, so it may be called repeatedly.
void TServiceSim::Stop()
{
    if (!FProcess)
        return;
    if (FProcess->Running()) {
        FProcess->Terminate();
        if (!FProcess->WaitForFinished(5000)) {
            FProcess->Kill();
            FProcess->WaitForFinished(2000);
        }
    }
    FProcess.reset();
}

bool TServiceSim::Running() const
{
    return FProcess && FProcess->Running();
}

// Comes from ready.json, like the other addresses, so it is empty until a Start has succeeded.
QString TServiceSim::ControlUrl() const
{
    return FReady.value(QStringLiteral("control")).toString();
}

QStringList TServiceSim::PortalUrls() const
{
    QStringList urls;
    for (const QJsonValue &value : FReady.value(QStringLiteral("portals")).toArray())
        urls.append(value.toString());
    return urls;
}

QString TServiceSim::DetectUrl() const
{
    return FReady.value(QStringLiteral("detect")).toString();
}

QString TServiceSim::CookieDomain() const
{
    return FReady.value(QStringLiteral("cookie_domain")).toString();
}

QString TServiceSim::LanemapFile() const
{
    const QString path = FReady.value(QStringLiteral("lanemap")).toString();
    // Falls back to the file's usual place in the state folder when ready.json does not name one.
    return path.isEmpty() ? FStateDir + QStringLiteral("/lanemap.ini") : path;
}

// An Index past the end, or a missing list, gives 0.
int TServiceSim::FtpPort(int Index) const
{
    return FReady.value(QStringLiteral("ftp")).toArray().at(Index).toObject().value(QStringLiteral("port")).toInt();
}

// Copies the file under the fixed name lanemap.ini, replacing an existing one. False if the source
// cannot be read or not all bytes were accepted.
bool TServiceSim::InstallLanemap(const QString &Folder) const
{
    QFile source(LanemapFile());
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = source.readAll();
    QDir().mkpath(Folder);
    QFile target(Folder + QStringLiteral("/lanemap.ini"));
    return target.open(QIODevice::WriteOnly | QIODevice::Truncate) && target.write(content) == content.size();
}

// PathAndQuery is appended to the address as it stands, so it must start with a slash and already
// be encoded.
QJsonValue TServiceSim::ControlGet(const QString &PathAndQuery) const
{
    return ParseAnswer(Exchange("GET", ControlUrl() + PathAndQuery));
}

// An array is sent as an array; anything else goes through toObject(), so a value that is neither
// is sent as {}.
QJsonValue TServiceSim::ControlPost(const QString &Path, const QJsonValue &Body) const
{
    const QByteArray body = Body.isArray() ? QJsonDocument(Body.toArray()).toJson(QJsonDocument::Compact)
                                           : QJsonDocument(Body.toObject()).toJson(QJsonDocument::Compact);
    return ParseAnswer(Exchange("POST", ControlUrl() + Path, body));
}

QJsonObject TServiceSim::Patch(const QJsonObject &ScenarioPatch) const
{
    return ControlPost(QStringLiteral("/scenario"), ScenarioPatch).toObject();
}

QJsonObject TServiceSim::Scenario() const
{
    return ControlGet(QStringLiteral("/scenario")).toObject();
}

// Builds a song list in the service's JSON form from the simulator's current catalogue, in the
// order of Numbers. A number the catalogue does not know still yields an entry, with empty texts.
// Values are taken with toString(), so a field that is not a JSON string also comes out empty.
QString TServiceSim::SongFilesJson(const QStringList &Numbers) const
{
    const QJsonObject catalogue = Scenario().value(QStringLiteral("catalogue")).toObject();
    QJsonArray files;
    for (const QString &number : Numbers) {
        const QJsonObject entry = catalogue.value(number).toObject();
        QJsonObject info;
        for (const char *key : {"SongNumber", "SongName", "SingerName", "LanguageName", "Tag"})
            info.insert(QLatin1String(key), entry.value(QLatin1String(key)).toString());
        QJsonObject file;
        for (const char *key : {"FileNumber", "FileName", "Quality", "FileSize", "Sound", "Track"})
            file.insert(QLatin1String(key), entry.value(QLatin1String(key)).toString());
        file.insert(QStringLiteral("SongInfo"), info);
        files.append(file);
    }
    return QString::fromUtf8(QJsonDocument(files).toJson(QJsonDocument::Compact));
}

bool TServiceSim::Reset() const
{
    return ControlPost(QStringLiteral("/reset")).toObject().value(QStringLiteral("ok")).toBool();
}

// Filters that are empty or zero are left out of the query. Kind "ftp" with Since 5 and no Command
// asks for /requests?since=5&kind=ftp.
QJsonArray TServiceSim::Requests(const QString &Kind, const QString &Command, qint64 Since) const
{
    QUrlQuery query;
    if (Since > 0)
        query.addQueryItem(QStringLiteral("since"), QString::number(Since));
    if (!Kind.isEmpty())
        query.addQueryItem(QStringLiteral("kind"), Kind);
    if (!Command.isEmpty())
        query.addQueryItem(QStringLiteral("command"), Command);
    const QString suffix = query.isEmpty() ? QString() : u'?' + query.toString(QUrl::FullyEncoded);
    return ControlGet(QStringLiteral("/requests") + suffix).toObject().value(QStringLiteral("requests")).toArray();
}

// Returns the last list fetched even when the time ran out, so the caller has to check its size.
// It asks without a Since, so requests from before the call count too, unless ClearRequests was
// called.
QJsonArray TServiceSim::WaitForRequests(int Count, const QString &Kind, const QString &Command, int TimeoutMs) const
{
    QJsonArray requests;
    WaitUntil([&] {
        requests = Requests(Kind, Command);
        return requests.size() >= Count;
    }, TimeoutMs);
    return requests;
}

qint64 TServiceSim::ClearRequests() const
{
    // Numbers in QJsonValue are read as doubles, which hold whole numbers exactly up to 2^53. A
    // failed call gives 0.
    return qint64(ControlPost(QStringLiteral("/requests/clear")).toObject().value(QStringLiteral("next")).toDouble());
}

void ServiceSimTest::SetUp()
{
    // Must come first, because the simulator's state folder lies under Root(). If an assertion
    // here fails, GoogleTest skips the test body but still runs TearDown, where stopping a
    // simulator that never started is harmless.
    SandboxTest::SetUp();
    ASSERT_TRUE(Sim.Start(Root() + QStringLiteral("/sim"), StartScenario())) << Sim.LastError().toStdString();
    ASSERT_TRUE(Sim.InstallLanemap(ProgramDir()));
}

void ServiceSimTest::TearDown()
{
    // Stopped before the sandbox is torn down, so that the simulator no longer uses its state
    // folder there.
    Sim.Stop();
    SandboxTest::TearDown();
}
