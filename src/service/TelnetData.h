#pragma once
// The session controller: keeps the program's connection with the online
// service alive. One timer drives it: while the portals are not known to be
// reachable it checks them, once they are it fetches the program's
// configuration (the key of the encrypted FTP accounts, the page's named
// addresses, the heartbeat schedule, an upgrade command) and, while a user is
// signed in, reports the user's status on the service's schedule. It signs the
// user in and out, reports actions, and acts on the answers: VIP state, the
// rated total download speed, trial speed-up offers and the order to go
// offline. Short hint texts tell the window what it is doing.
//
// While nobody is signed in no heartbeat goes: the service's detect page is
// read instead on the same schedule (one small GET), and when it does not
// answer or says the service is off the portals are checked again. Each
// failed pass waits longer before the next (RetryMs, doubled each time up to
// MaxRetryMs); RetryAt says when the next one is due, for the countdown the
// window shows.
//
// A sign-in can be cancelled: its answer, when it comes, changes nothing
// (and a session the service opened for it is closed again).
//
// It owns the program's command client (Portals), which the download engine
// also uses from its own threads. It writes the signed-in user into the main
// data module (skipped while there is none). What the download engine is to
// know or tell goes through events that whoever wires the program connects
// (see AppWiring.h): the speed the service grants, the trial offers, and the
// readings of the actual speed and traffic for the heartbeat; an event
// without a handler is skipped (no grant applied, no offer, speed 0 and no
// traffic reported).
//
// Threads. Create, use and destroy it on the UI thread. The timer, every
// command's completion and every event run there. The commands themselves run
// on the command client's worker threads. AddObjectCount with InThread set may
// be called from any thread.
#include "Event.h"
#include "zantGlobal_Protocol.h"

#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <mutex>

class QThread;
class QTimer;
class TPortalList;
class TPortals;

enum TPrepareState : int {
    psNone,       // no configuration yet
    psPreparing,  // the configuration is being fetched
    psPrepared,   // the configuration has arrived
};

enum TTelnetResult : int {
    trUnKnown,
    trOk,
    trNoInternet,
    trClientFail,
    trRoutFail,
    trServerFail,
    trUnknownFail,
};

using TTelnetHintEvent = TEvent<const QString &>;
using TTelnetAfterPrepareEvent = TEvent<>;
using TTelnetAfterLoginEvent = TEvent<const TLoginResult &>;
using TTelnetAfterGetMyInfoEvent = TEvent<const TMyInfoResult &>;
using TReceiveUpgradeCommandEvent = TEvent<const TUpgradeInfo &>;
using TReceiveOfflineCommandEvent = TEvent<>;
// The total download speed the service grants, bytes per second.
using TTelnetGrantedSpeedEvent = TEvent<double>;
// A trial speed-up offer of a status answer (any, also one not enabled).
using TTelnetTasteOfferEvent = TEvent<const TTasteDown &>;
// Asked by each heartbeat: the handler fills in the total actual speed
// (bytes per second) and the traffic text of the downloads.
using TTelnetReadTrafficEvent = TEvent<double &, QString &>;

// The intervals of the timer, milliseconds. Tests shorten them with
// SetTelnetTiming; the program never calls it.
struct TTelnetTiming
{
    int FirstTickMs = 1000;      // the interval the timer starts with
    int RetryMs = 5000;          // after a failure; doubled after each further one
    int NoScheduleMs = 10000;    // after a success while the schedule has no Interval
    int MaxRetryMs = 60000;      // the longest wait after failures
};
TTelnetTiming TelnetTiming();
void SetTelnetTiming(const TTelnetTiming &Timing);

// The heartbeat schedule with every member that is 0 replaced by its default:
// Interval 20000 ms, OfflineDetect 1, SpeedDetect 2, MailDetect 10, RepeatHit 30000.
TAppFrequency FrequencyWithDefaults(const TAppFrequency &Frequency);
// Least common multiple of the three check periods (a × b / gcd, Euclid);
// 0 when a period is 0 or less.
int FrequencyLCM(const TAppFrequency &Frequency);
// The Request bits of heartbeat number Count: 1 when Count is a multiple of
// OfflineDetect, 2 of SpeedDetect, 4 of MailDetect.
int HeartbeatRequest(const TAppFrequency &Frequency, int Count);
// What one heartbeat reports, except Request: online for the interval, VIP
// time when VipId is above 0, idle time (capped at the interval) once the
// user has been idle more than a minute, the total speed and traffic. Seconds
// and speeds are rounded half to even.
TNotifyMyStatusInfo HeartbeatStatus(const TAppFrequency &Frequency, int UserId, int VipId, qint64 IdleMs,
                                    double ActualSpeed, const QString &Traffic);

class TTelnetDataDM
{
public:
    // Creates the command client; the timer stays off until Start.
    TTelnetDataDM();
    // Sends the action reports still on their way from other threads, then
    // destroys the command client, which lets the commands asked for go out
    // (at most a few seconds) and waits for them; their completions then do
    // not run.
    ~TTelnetDataDM();
    TTelnetDataDM(const TTelnetDataDM &) = delete;
    TTelnetDataDM &operator=(const TTelnetDataDM &) = delete;

    // Switches the timer on and runs one tick at once.
    void Start();
    // Switches the timer off; commands already started still finish and report.
    void Stop();

    // Signs in on a worker thread; nothing when UserName is empty. A sign-in
    // still out is given up as by CancelLogIn.
    void DoLogIn(const QString &UserName, const QString &Password);
    // Gives up the sign-in still out, if any: its answer fires no AfterLogIn
    // and stores no user; had the service accepted it, the service is told
    // that user is offline again (unless that user is signed in meanwhile).
    void CancelLogIn();
    // A sign-in is out and not given up.
    bool LoginPending() const { return FLoginWanted != 0; }
    // Tells the service the user is offline: on a worker thread when InThread,
    // else on this thread (its answer ignored). Nothing when nobody is signed
    // in. The signed-in user is kept.
    void DoLogOut(bool InThread);
    // Reports an action of the signed-in user: on a worker thread when
    // InThread (from any thread), else on this thread (the UI thread).
    // Nothing when action is 0 or less or objectid is empty.
    void AddObjectCount(int action, const QString &objectid, bool InThread);
    // Refreshes the signed-in user's information on a worker thread; nothing
    // when nobody is signed in.
    void StartGetMyInfo();

    TPortals *Portals() const { return FPortals.get(); }
    TAppUrls AppUrls() const { return FAppUrls; }
    QString AppKey() const { return FAppKey; }
    TTelnetResult TelnetResult() const { return FTelnetResult; }
    bool IsOk() const { return FIsOk; }
    TPrepareState Prepare() const { return FPrepare; }
    TAppFrequency AppFrequency() const { return FAppFrequency; }
    int FrequncyLCM() const { return FFrequncyLCM; }
    int NoifyCount() const { return FNoifyCount; }
    bool Active() const;
    // The timer's interval now, milliseconds.
    int Interval() const;
    // While the service is away: when the next try is due (milliseconds since
    // the epoch); 0 while it answers. Set before the hint that reports it.
    qint64 RetryAt() const { return FRetryAt; }

    TTelnetHintEvent OnTelnetHint;
    TTelnetAfterPrepareEvent SuccessedPrepare;
    TTelnetAfterLoginEvent AfterLogIn;
    TTelnetAfterGetMyInfoEvent AfterGetMyInfo;
    TReceiveUpgradeCommandEvent ReceivedUpgradeCommand;
    TReceiveOfflineCommandEvent ReceivedOfflineCommand;
    // On the UI thread, after each successful login, status or information
    // answer.
    TTelnetGrantedSpeedEvent OnGrantedSpeed;
    // On the UI thread, after each successful status answer.
    TTelnetTasteOfferEvent OnTasteOffer;
    // On the UI thread, by each heartbeat of a signed-in user.
    TTelnetReadTrafficEvent OnReadTraffic;

    // What the operator reads when a sign-in ended without the service's
    // answer (Code: the command's negative result): the cause, and that the
    // account was not checked.
    static QString LoginFailureText(int Code);
    // The status bar's text while the service is away after a pass that
    // ended with Code, with "{n}" where the window puts the seconds left
    // until the next try; Notice is the detect page's notice, said when the
    // service is off (Code -500).
    static QString AwayText(int Code, const QString &Notice);
    // Whether a detect page's answer says the service serves: not switched
    // off, and at least one of the portals it lists (if any) up.
    static bool DetectSaysServed(const TDetectorResult &Answer);
    // The wait after Failures failed passes in a row (1 or more).
    static int RetryInterval(const TTelnetTiming &Timing, int Failures);

private:
    void tmrMainTimer();
    void Hint(const QString &Text);
    void ResultStep(int Code);
    void SendHeartbeat();
    void FetchConfig();
    // Completions, on the UI thread.
    void CheckCompleted(int CheckResult);
    void StartProbe();
    void ProbeCompleted(bool Served);
    void ConfigCompleted(int Code, const TAppConfigResult &Result);
    void StatusCompleted(int Code, const TNotifyMyStatusResult &Result, const TNotifyMyStatusInfo &Report);
    void LoginCompleted(int Code, const TLoginResult &Result, int Ticket);
    // Tells the service these users of given-up sign-ins are offline, but
    // not the one signed in now.
    void SignOutGivenUp(const QList<int> &UserIds);
    void MyInfoCompleted(int Code, const TMyInfoResult &Result);
    void GrantSpeed(double Speed);
    // On the UI thread: the action reports other threads handed over.
    void SendPendingActions();
    static TZantUser SignedInUser();

    bool FIsOk = false;
    // A pass of checks is out; its first completion ends it (the portal list
    // may report one pass more than once).
    bool FChecking = false;
    TPrepareState FPrepare = psNone;
    int FNoifyCount = 0;
    int FFrequncyLCM = 0;
    TAppFrequency FAppFrequency;
    std::unique_ptr<TPortals> FPortals;
    TAppUrls FAppUrls;
    QString FAppKey;
    TTelnetResult FTelnetResult = trUnKnown;
    int FFailures = 0;      // failed passes in a row
    qint64 FRetryAt = 0;
    int FLoginTicket = 0;   // the last sign-in asked for
    int FLoginWanted = 0;   // the one waited for; 0: none
    QList<int> FGivenUpUsers;  // accepted while given up, answered before the one waited for
    std::unique_ptr<QThread> FProbe;  // the detect page's read while signed out
    bool FProbing = false;
    bool FClosing = false;  // the destructor has begun
    std::unique_ptr<QTimer> tmrMain;
    std::mutex FPendingLock;  // guards FPendingActions, filled from any thread
    QList<QPair<int, QString>> FPendingActions;
};

// The one session controller of the process; null while none exists.
extern TTelnetDataDM *TelnetDataDM;
