#include "zantPortals.h"

#include "CookieStore.h"
#include "HttpClient.h"
#include "MainThread.h"
#include "zantGlobal_Protocol_Json.h"

#include <zant/Lanemap.h>

#include <QCoreApplication>

#include <rapidjson/document.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <set>

namespace {

std::atomic<int> ConnectTimeOutMs{TPortalTuning().ConnectTimeOutMs};
std::atomic<int> ReadTimeOutMs{TPortalTuning().ReadTimeOutMs};
std::atomic<int> SlowAnswerMs{TPortalTuning().SlowAnswerMs};
std::atomic<int> CloseGraceMs{TPortalTuning().CloseGraceMs};

const QString SessionCookieName = QStringLiteral("PHPSESSID");
// The session cookie never expires in practice; the store wants a date.
const QString SessionCookieExpiry = QStringLiteral(";Expires=Sun, 01-12-2093 00:00:00 GMT");
// The cookie look-up reads at most this many characters.
constexpr qsizetype CookieBufferChars = 4096;

QString FromLanemap(const char16_t *Text)
{
    return Text ? QString::fromUtf16(Text) : QString();
}

bool IsFormSafe(unsigned char Byte)
{
    return (Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z') || (Byte >= '0' && Byte <= '9')
        || Byte == '*' || Byte == '-' || Byte == '.' || Byte == '_';
}

QByteArray EncodeFormText(const QString &Text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    const QByteArray utf8 = Text.toUtf8();
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsFormSafe(byte)) {
            out.append(char(byte));
        } else if (byte == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0F]);
        }
    }
    return out;
}

// A status 200 answer whose top-level member "Error" reads as an integer is
// the service refusing the command.
bool IsRefusal(const QByteArray &Body)
{
    rapidjson::Document document;
    if (!ZantJsonRead::Parse(Body, document) || !document.IsObject())
        return false;
    const rapidjson::Value *error = ZantJsonRead::Member(document, "Error");
    qint32 code = 0;
    return error && ZantJsonRead::TextToInt(ZantJsonRead::Text(*error), code);
}

int ErrorCodeOf(const Platform::THttpResponse &Response)
{
    using Platform::THttpFailure;
    switch (Response.Failure) {
    case THttpFailure::None:
        break;
    case THttpFailure::ConnectTimeOut:
        return TPortal::ErrConnectTimeOut;
    case THttpFailure::ReadTimeOut:
        return TPortal::ErrReadTimeOut;
    case THttpFailure::Socket:
        return Response.SocketError != 0 ? Response.SocketError : TPortal::ErrOther;
    case THttpFailure::Other:
        return TPortal::ErrOther;
    }
    // Redirects are not followed: 3xx, 4xx and 5xx are error answers.
    return Response.Status >= 300 ? Response.Status : 0;
}

quint32 Stamp(quint32 Start, qint64 OffsetMs)
{
    if (OffsetMs < 0)
        return 0;
    const quint32 tick = Start + quint32(OffsetMs);
    return tick == 0 ? 1 : tick;
}

int WorkCountOf(const Platform::THttpResponse &Response)
{
    return int(qMin<qint64>(Response.BodyBytes, INT_MAX));
}

} // namespace

// ------------------------------------------------------------ settings

TPortalTuning PortalTuning()
{
    return {ConnectTimeOutMs.load(), ReadTimeOutMs.load(), SlowAnswerMs.load(), CloseGraceMs.load()};
}

void SetPortalTuning(const TPortalTuning &Tuning)
{
    ConnectTimeOutMs.store(Tuning.ConnectTimeOutMs);
    ReadTimeOutMs.store(Tuning.ReadTimeOutMs);
    SlowAnswerMs.store(Tuning.SlowAnswerMs);
    CloseGraceMs.store(Tuning.CloseGraceMs);
}

quint32 TickCount()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto tick = quint32(quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1000000u);
    return tick == 0 ? 1 : tick;
}

qint64 TickDiff(quint32 Later, quint32 Earlier)
{
    return qint64(qint32(Later - Earlier));
}

QByteArray EncodeFormLines(const QStringList &Lines)
{
    QByteArray body;
    for (qsizetype i = 0; i < Lines.size(); ++i) {
        if (i > 0)
            body.append('&');
        const QString &line = Lines.at(i);
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) {
            body.append(EncodeFormText(line));
        } else {
            body.append(EncodeFormText(line.left(equals)));
            body.append('=');
            body.append(EncodeFormText(line.mid(equals + 1)));
        }
    }
    return body;
}

QString LanemapProtocolUrls() { return FromLanemap(GetProtocolUrls()); }
QString LanemapDetectUrlDefault() { return FromLanemap(GetDetectUrlDefault()); }
QString LanemapCookieDomain() { return FromLanemap(GetCookieDomain()); }
int LanemapRepeatCount() { return int(GetRepeatCount()); }

// ------------------------------------------------------------ threads

struct TOwnedThreads::TShared
{
    // Held while a completion runs and while the owner joins, so that the owner
    // does not go on another thread in the middle of a completion. Recursive: a
    // completion may end its own owner.
    std::recursive_mutex Busy;
    mutable std::mutex Lock;  // guards the two below
    bool Alive = true;
    std::set<QThread *> Threads;
};

TOwnedThreads::TOwnedThreads()
    : FShared(std::make_shared<TShared>())
{
}

TOwnedThreads::~TOwnedThreads()
{
    JoinAll();
}

bool TOwnedThreads::Start(QThread *Thread, std::function<void()> Completion)
{
    // The thread object lives on the main thread, whose loop deletes it.
    if (QCoreApplication *app = QCoreApplication::instance())
        Thread->moveToThread(app->thread());
    {
        std::lock_guard lock(FShared->Lock);
        if (!FShared->Alive) {
            delete Thread;
            return false;
        }
        FShared->Threads.insert(Thread);
    }
    std::shared_ptr<TShared> shared = FShared;
    QObject::connect(Thread, &QThread::finished, Thread, [shared, Thread, Completion = std::move(Completion)]() {
        // On the ending worker thread: hand over to the main thread. What this
        // handler needs after the hand-over is copied first: once the posted part
        // has run, the main thread deletes the thread object, and this handler's
        // captures with it.
        const std::shared_ptr<TShared> own = shared;
        Platform::RunOnMainThread([shared, Thread, Completion]() {
            // On the main thread.
            std::lock_guard busy(shared->Busy);
            {
                std::lock_guard lock(shared->Lock);
                if (!shared->Alive || shared->Threads.erase(Thread) == 0)
                    return;  // the owner has joined and deleted it
            }
            try {
                if (Completion)
                    Completion();
            } catch (...) {
            }
            Thread->deleteLater();
        });
        // Last step of the handler: JoinAll takes this lock after waiting, which
        // orders the handler before the thread's deletion for race checkers
        // (they cannot see into QThread::wait).
        std::lock_guard lock(own->Lock);
    }, Qt::DirectConnection);
    Thread->start();
    return true;
}

void TOwnedThreads::JoinAll()
{
    JoinAll(QDeadlineTimer(QDeadlineTimer::Forever), {});
}

void TOwnedThreads::JoinAll(QDeadlineTimer Grace, const std::function<void()> &OnOverdue)
{
    std::lock_guard busy(FShared->Busy);
    std::set<QThread *> threads;
    {
        std::lock_guard lock(FShared->Lock);
        FShared->Alive = false;
        threads.swap(FShared->Threads);
    }
    bool overdue = false;
    for (QThread *thread : threads)
        if (!thread->wait(Grace))
            overdue = true;
    if (overdue && OnOverdue)
        OnOverdue();
    for (QThread *thread : threads)
        thread->wait();
    {
        // See the finished handler in Start.
        std::lock_guard lock(FShared->Lock);
    }
    for (QThread *thread : threads)
        delete thread;
}

int TOwnedThreads::RunningCount() const
{
    std::lock_guard lock(FShared->Lock);
    return int(FShared->Threads.size());
}

// ------------------------------------------------------------ portal

TCheckPortalThrd::TCheckPortalThrd(TPortal *APortal)
    : FPortal(APortal)
{
}

void TCheckPortalThrd::run()
{
    FPortal->DoCheck();
}

TPortal::TPortal(const QString &TelnetUrl, const QString &CheckUrl)
    : FTelnetUrl(TelnetUrl)
    , FCheckUrl(CheckUrl.isEmpty() ? TelnetUrl : CheckUrl)
{
}

TPortal::~TPortal()
{
    FChecks.JoinAll();
}

TPortal::TStamps TPortal::BeginExchange(int &Previous)
{
    std::lock_guard lock(FLock);
    Previous = FLastError;
    FTicks = TStamps();
    FWorkCount = 0;
    FResponseCode = -1;
    FLastError = 0;
    FTicks.Start = TickCount();
    return FTicks;
}

// The phases of an exchange as tick counts, from libcurl's timing of it.
TPortal::TStamps TPortal::StampsOf(quint32 Start, const Platform::THttpResponse &Response)
{
    TStamps stamps;
    stamps.Start = Start;
    stamps.Resolved = Stamp(Start, Response.ResolvedMs);
    stamps.Connected = Stamp(Start, Response.ConnectedMs);
    stamps.BeginWork = Stamp(Start, Response.FirstByteMs);
    if (Response.Failure == Platform::THttpFailure::None && Response.FirstByteMs >= 0)
        stamps.EndWork = Stamp(Start, Response.TotalMs);
    stamps.Finished = TickCount();
    return stamps;
}

void TPortal::EndExchange(int Previous, const TStamps &Stamps, int WorkCount, int ResponseCode, int Error)
{
    std::lock_guard lock(FLock);
    FTicks = Stamps;
    FWorkCount = WorkCount;
    FResponseCode = ResponseCode;
    FLastError = Error;
    if (Error == 0)
        FErrorCount = 0;
    else if (Error == Previous)
        FErrorCount = FErrorCount + 1;
    else
        FErrorCount = 1;
}

QString TPortal::SessionID() const
{
    std::lock_guard lock(FLock);
    return FSessionID;
}

void TPortal::LearnSessionID(const QString &Id)
{
    std::lock_guard lock(FLock);
    if (FSessionID.isEmpty())
        FSessionID = Id;
}

bool TPortal::DoTelnet(const QStringList &Params, QString &_Return)
{
    int previous = 0;
    const quint32 start = BeginExchange(previous).Start;
    const TPortalTuning tuning = PortalTuning();

    Platform::THttpRequest request;
    request.Method = "POST";
    request.Url = FTelnetUrl;
    request.ConnectTimeOutMs = tuning.ConnectTimeOutMs;
    request.ReadTimeOutMs = tuning.ReadTimeOutMs;
    request.Abort = &FAborted;
    request.Headers.append({QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")});

    // The session id: ours, or the one a previous run left in the cookie store.
    QString sessionId = SessionID();
    if (sessionId.isEmpty()) {
        try {
            QString cookie;
            if (Platform::InternetGetCookie(LanemapCookieDomain(), SessionCookieName, cookie)
                && cookie.size() < CookieBufferChars) {
                sessionId = cookie.mid(cookie.indexOf(u'=') + 1);
                if (!sessionId.isEmpty())
                    LearnSessionID(sessionId);
            }
        } catch (...) {
        }
    }
    if (!sessionId.isEmpty())
        request.Headers.append({QByteArray("Cookie"), QByteArrayLiteral("PHPSESSID=") + sessionId.toUtf8()});
    request.Body = EncodeFormLines(Params);

    const Platform::THttpResponse response = Platform::HttpExchange(request);
    const int error = ErrorCodeOf(response);

    // The first answer that sets a cookie gives the session id (whatever the
    // cookie's name), kept for this portal and in the cookie store.
    if (sessionId.isEmpty()) {
        try {
            QString cookie = QString::fromUtf8(response.Header("Set-Cookie"));
            if (const qsizetype semicolon = cookie.indexOf(u';'); semicolon >= 0)
                cookie.truncate(semicolon);
            const qsizetype equals = cookie.indexOf(u'=');
            const QString id = equals < 0 ? QString() : cookie.mid(equals + 1);
            if (!id.isEmpty()) {
                LearnSessionID(id);
                Platform::InternetSetCookie(LanemapCookieDomain(), SessionCookieName, id + SessionCookieExpiry);
            }
        } catch (...) {
        }
    }

    const TStamps stamps = StampsOf(start, response);

    bool result = false;
    int finalError = error;
    // A body cut short by a failure is no answer, even after a status 200.
    if (response.Status == 200 && response.Failure == Platform::THttpFailure::None) {
        _Return = QString::fromUtf8(response.Body);
        if (IsRefusal(response.Body))
            finalError = ErrRefused;
        else
            result = true;
    } else if (finalError == 0) {
        finalError = response.Status > 0 ? response.Status : ErrOther;  // e.g. 204: not an answer
    }
    EndExchange(previous, stamps, WorkCountOf(response), response.Status, finalError);
    return result;
}

bool TPortal::RepeatTelnet(const QStringList &Params, QString &_Return, int RepeatCount)
{
    for (int attempt = 0; attempt < RepeatCount && !Aborted(); ++attempt)
        if (DoTelnet(Params, _Return))
            return true;
    return false;
}

void TPortal::Abort()
{
    FAborted.store(true);
}

bool TPortal::RepeatTelnet(const QStringList &Params, QString &_Return)
{
    return RepeatTelnet(Params, _Return, LanemapRepeatCount());
}

void TPortal::DoCheck()
{
    int previous = 0;
    const quint32 start = BeginExchange(previous).Start;
    const TPortalTuning tuning = PortalTuning();
    Platform::THttpRequest request;
    request.Method = "GET";
    request.Url = FCheckUrl;
    request.ConnectTimeOutMs = tuning.ConnectTimeOutMs;
    request.ReadTimeOutMs = tuning.ReadTimeOutMs;
    request.Abort = &FAborted;
    request.KeepBody = false;
    const Platform::THttpResponse response = Platform::HttpExchange(request);
    EndExchange(previous, StampsOf(start, response), WorkCountOf(response), response.Status, ErrorCodeOf(response));
}

void TPortal::DoCheckInThread()
{
    try {
        {
            // Counts as running from now on, so that a pass of checks is not
            // judged complete before this one has begun.
            std::lock_guard lock(FLock);
            FTicks = TStamps();
            FTicks.Start = TickCount();
        }
        FChecks.Start(new TCheckPortalThrd(this), [this]() { OnFinishedCheck.FireQuietly(this); });
    } catch (...) {
    }
}

int TPortal::WorkCount() const
{
    std::lock_guard lock(FLock);
    return FWorkCount;
}

int TPortal::ResponseCode() const
{
    std::lock_guard lock(FLock);
    return FResponseCode;
}

int TPortal::LastError() const
{
    std::lock_guard lock(FLock);
    return FLastError;
}

int TPortal::ErrorCount() const
{
    std::lock_guard lock(FLock);
    return FErrorCount;
}

qint64 TPortal::ResolveTime() const
{
    std::lock_guard lock(FLock);
    return TickDiff(FTicks.Resolved, FTicks.Start);
}

qint64 TPortal::ConnectTime() const
{
    std::lock_guard lock(FLock);
    return TickDiff(FTicks.Connected, FTicks.Start);
}

qint64 TPortal::ReadTime() const
{
    std::lock_guard lock(FLock);
    return TickDiff(FTicks.EndWork, FTicks.BeginWork);
}

qint64 TPortal::TotalTime() const
{
    std::lock_guard lock(FLock);
    // Running: not finished yet. Said outright, because 0 minus a start tick
    // above 2^31 would read as positive.
    if (FTicks.Finished == 0 && FTicks.Start != 0)
        return -1;
    return TickDiff(FTicks.Finished, FTicks.Start);
}
