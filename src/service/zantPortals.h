#pragma once
// One portal of the online service: an HTTP address that takes commands.
//
// DoTelnet posts one command (a list of "NAME=value" lines, sent as an HTML
// form) and keeps the service's session id, learned from the user's cookie
// store or the first answer that sets one, for every later exchange; through
// the cookie store it outlives the program. Each exchange uses a connection of
// its own and leaves its statistics behind: status, error code, consecutive
// error count and the millisecond stamps of its phases. DoCheck only asks
// whether the portal can be reached.
//
// Several threads may exchange through one portal at once; its session id and
// statistics are guarded, but statistics describe whichever exchange ended last.
//
// Also here: the exchange time-outs, the tick counter, the form encoding, the
// Lanemap look-ups, and TOwnedThreads, the self-freeing worker threads whose
// completions run on the main thread.
#include "Event.h"
#include "HttpClient.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// ------------------------------------------------------------ settings

// Time limits of every exchange with a portal or the detect page, and the
// answer time above which a portal counts as slow; milliseconds.
struct TPortalTuning
{
    int ConnectTimeOutMs = 3500;
    int ReadTimeOutMs = 12000;
    int SlowAnswerMs = 5000;
    // How long the command client, when it goes, lets the commands already
    // asked for (the sign-out of a close, the last action reports) go out
    // before it cuts them short.
    int CloseGraceMs = 3000;
};

TPortalTuning PortalTuning();
// Tests shorten the limits with this; the program never calls it.
void SetPortalTuning(const TPortalTuning &Tuning);

// The system's 32-bit millisecond counter (milliseconds since the computer
// started, wrapping after 49.7 days); never 0, which marks "not stamped".
quint32 TickCount();
// The 32-bit difference of two tick counts, widened with its sign.
qint64 TickDiff(quint32 Later, quint32 Earlier);

// The command lines as an HTML form body: each line split at its first "="
// into name and value, each encoded on its own (UTF-8; letters, digits and
// "*-._" kept, space as "+", every other byte "%XX"), rejoined with "="; a line
// without "=" is encoded whole; lines joined with "&".
QByteArray EncodeFormLines(const QStringList &Lines);

// What the outside library Lanemap says, copied at once.
QString LanemapProtocolUrls();
QString LanemapDetectUrlDefault();
QString LanemapCookieDomain();
int LanemapRepeatCount();

// ------------------------------------------------------------ threads

// Worker threads that free themselves: once a thread's run() has returned, its
// completion runs on the main thread and the thread object is deleted after it.
// The owner joins the threads still running when it goes (JoinAll or the
// destructor); their completions then do not run.
class TOwnedThreads
{
public:
    TOwnedThreads();
    ~TOwnedThreads();
    TOwnedThreads(const TOwnedThreads &) = delete;
    TOwnedThreads &operator=(const TOwnedThreads &) = delete;

    // Takes Thread (created, not started, no parent) and starts it. False when
    // the owner is already going; the thread is then deleted unstarted.
    bool Start(QThread *Thread, std::function<void()> Completion);
    // Waits for every running thread and deletes it; no thread starts afterwards.
    // May take as long as the longest exchange still running.
    void JoinAll();
    // The same, but when a thread is still running once Grace has expired,
    // OnOverdue runs (on this thread) to make the threads end, before the wait
    // goes on.
    void JoinAll(QDeadlineTimer Grace, const std::function<void()> &OnOverdue);
    int RunningCount() const;

private:
    struct TShared;
    std::shared_ptr<TShared> FShared;
};

// ------------------------------------------------------------ portal

class TPortal;

// The background check of one portal.
class TCheckPortalThrd : public QThread
{
public:
    explicit TCheckPortalThrd(TPortal *APortal);

protected:
    void run() override;  // on the check thread

private:
    TPortal *FPortal;
};

class TPortal
{
public:
    // An empty CheckUrl takes TelnetUrl.
    explicit TPortal(const QString &TelnetUrl, const QString &CheckUrl = QString());
    // Waits for a background check still running.
    ~TPortal();
    TPortal(const TPortal &) = delete;
    TPortal &operator=(const TPortal &) = delete;

    // One exchange: true when the portal answered with status 200 and the
    // answer is no refusal; _Return then holds the answer body (it also holds a
    // refusal's body).
    bool DoTelnet(const QStringList &Params, QString &_Return);
    // Up to RepeatCount exchanges until one succeeds; 0 or less tries none.
    bool RepeatTelnet(const QStringList &Params, QString &_Return, int RepeatCount);
    // The same with Lanemap's repeat count.
    bool RepeatTelnet(const QStringList &Params, QString &_Return);

    // One check exchange (a GET of the check address) on the calling thread.
    void DoCheck();
    // DoCheck on a TCheckPortalThrd; OnFinishedCheck then fires on the main
    // thread. From the call on, TotalTime is negative until the check has ended.
    void DoCheckInThread();
    // From any thread: the exchanges running now and later end at once as
    // failures (for a client that is closing). Not undone.
    void Abort();
    bool Aborted() const { return FAborted.load(); }

    QString TelnetUrl() const { return FTelnetUrl; }
    QString CheckUrl() const { return FCheckUrl; }
    int WorkCount() const;
    int ResponseCode() const;
    // 0, a socket error number, an HTTP status, 458 connect time-out, 459 read
    // time-out, 450 other error, -510 the service refused the command.
    int LastError() const;
    int ErrorCount() const;
    // Durations of the last exchange in milliseconds. TotalTime is negative
    // while an exchange or check is running.
    qint64 ResolveTime() const;
    qint64 ConnectTime() const;
    qint64 ReadTime() const;
    qint64 TotalTime() const;

    // Fired on the main thread when a background check has ended.
    TEvent<TPortal *> OnFinishedCheck;

    // Error codes of LastError.
    static constexpr int ErrConnectTimeOut = 458;
    static constexpr int ErrReadTimeOut = 459;
    static constexpr int ErrOther = 450;
    static constexpr int ErrRefused = -510;

private:
    struct TStamps
    {
        quint32 Start = 0, Resolved = 0, Connected = 0, BeginWork = 0, EndWork = 0, Finished = 0;
    };

    // Resets the statistics for a new exchange: its stamps (only the start is
    // set) and, in Previous, the last exchange's error.
    TStamps BeginExchange(int &Previous);
    static TStamps StampsOf(quint32 Start, const Platform::THttpResponse &Response);
    void EndExchange(int Previous, const TStamps &Stamps, int WorkCount, int ResponseCode, int Error);
    QString SessionID() const;
    void LearnSessionID(const QString &Id);

    const QString FTelnetUrl;
    const QString FCheckUrl;

    mutable std::mutex FLock;  // guards everything below
    int FWorkCount = 0;
    int FResponseCode = -1;
    QString FSessionID;  // a secret: never log it
    int FLastError = 0;
    int FErrorCount = 0;
    TStamps FTicks;

    std::atomic<bool> FAborted{false};
    TOwnedThreads FChecks;
};
