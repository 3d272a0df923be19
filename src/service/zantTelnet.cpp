#include "zantTelnet.h"

#include "zantGlobal_Protocol_Json.h"
#include "zantGlobal_Song_V3_Json.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <chrono>

// ------------------------------------------------------------ worker threads

TGetAppConfigThrd::TGetAppConfigThrd(TPortals *APortals, const TAppConfigRequest &ARequest)
    : FPortals(APortals), FRequest(ARequest)
{
}

void TGetAppConfigThrd::run()
{
    // Written on the worker thread without a lock: DoThreadTerminate reads both members only after
    // run() has returned. The other threads that keep a result rely on the same order.
    FTelnetResult = FPortals->GetAppConfig(FRequest, FGetResult);
}

TGetMyInfoThrd::TGetMyInfoThrd(TPortals *APortals, const TMyInfoRequest &ARequest)
    : FPortals(APortals), FRequest(ARequest)
{
}

void TGetMyInfoThrd::run()
{
    FTelnetResult = FPortals->GetMyInfo(FRequest, FGetResult);
}

TDoLoginThrd::TDoLoginThrd(TPortals *APortals, const TLoginRequest &ARequest, int ATicket)
    : FPortals(APortals), FRequest(ARequest), FTicket(ATicket)
{
}

void TDoLoginThrd::run()
{
    FTelnetResult = FPortals->DoLogin(FRequest, FLoginResult);
}

TNotifyMyStatusThrd::TNotifyMyStatusThrd(TPortals *APortals, const TNotifyMyStatusInfo &AMyInfo)
    : FPortals(APortals), FMyInfo(AMyInfo)
{
}

void TNotifyMyStatusThrd::run()
{
    FTelnetResult = FPortals->NotifyMyStatus(FMyInfo, FNotifyResult);
}

TNotifyMyActionThrd::TNotifyMyActionThrd(TPortals *APortals, const TNotifyMyActionInfo &AMyInfo)
    : FPortals(APortals), FMyInfo(AMyInfo)
{
}

void TNotifyMyActionThrd::run()
{
    // The return value is dropped because no event reports this command.
    FPortals->NotifyMyAction(FMyInfo);
}

// ------------------------------------------------------------ the client

TPortals::TPortals()
{
    static const QRegularExpression separators(QStringLiteral("[;,]"));
    for (const QString &piece : LanemapProtocolUrls().split(separators)) {
        const QString url = piece.trimmed();
        // Doubled or trailing separators leave empty pieces, which are skipped: "a;b,,c;" gives
        // three portals, a, b and c.
        if (!url.isEmpty())
            Add(new TPortal(url, url));
    }
}

TPortals::~TPortals()
{
    // The commands already asked for go out first: the program's close asks
    // for the sign-out and the last action reports right before the client
    // goes. For a bounded time: past it, what still runs is cut short.
    const QDeadlineTimer grace(PortalTuning().CloseGraceMs);
    // Runs only if workers outlast the grace time. The flag is set before Abort so that later
    // commands are refused instead of started, and the lock is released first because each ending
    // command needs it to count itself out.
    const auto cutShort = [this] {
        {
            std::lock_guard lock(FCallLock);
            FClosing = true;
        }
        Abort();
    };
    // The workers use this client: they end before any of it goes.
    FWorkers.JoinAll(grace, cutShort);
    {
        // Commands called directly from other threads (a download worker
        // whose task is gone) within the same bound; none starts afterwards.
        std::unique_lock lock(FCallLock);
        // The workers and the direct calls share one deadline: if joining the workers took 2000 of
        // 3000 ms, 1000 ms remain here. Once it has expired the remaining time is 0 and the wait
        // merely tests the count.
        const bool done = FCallsDone.wait_for(lock, std::chrono::milliseconds(grace.remainingTime()),
                                              [this] { return FCalls == 0; });
        // Set while the lock is still held after the wait, so no command can enter between the
        // count reaching 0 and the refusal of new ones.
        FClosing = true;
        if (!done) {
            lock.unlock();
            Abort();
            lock.lock();
        }
        // Has no time limit, since going on with a command inside would free members it still
        // uses. With the count already 0 it returns at once.
        FCallsDone.wait(lock, [this] { return FCalls == 0; });
    }
    // Checks still running are of no use any more.
    Abort();
}

// Posts one command; on an answer, Decode reads it into the caller's record
// (a decoding failure keeps what was read).
template <typename Decode>
int TPortals::Command(const QString &Name, const QString &Params, Decode &&DecodeAnswer)
{
    {
        // The test and the count share one lock, so a command is either refused or seen by the
        // destructor's wait. A refused one returns before TLeave exists and therefore is not
        // counted down.
        std::lock_guard lock(FCallLock);
        if (FClosing)
            return ErrClassifyFailed;
        ++FCalls;
    }
    // Counts the command out on every way out of the function, an exception from the exchange
    // included; a missed decrement would leave the destructor waiting forever.
    struct TLeave
    {
        TPortals &Portals;
        ~TLeave()
        {
            // Notified under the lock: the destructor may free the client right after.
            std::lock_guard lock(Portals.FCallLock);
            --Portals.FCalls;
            Portals.FCallsDone.notify_all();
        }
    } leave{*this};
    QString answer;
    const int result = ExcuteTelnet(CommandLines(Name, Params), answer);
    if (result > 0) {
        // A decoder's exception stops here, so the caller still gets the positive result: it says
        // that a portal answered, not that the whole record was read.
        try {
            DecodeAnswer(answer);
        } catch (...) {
        }
    }
    return result;
}

QString TPortals::DesKey() const
{
    std::lock_guard lock(FLock);
    return FDesKey;
}

void TPortals::SetDesKey(const QString &Value)
{
    std::lock_guard lock(FLock);
    FDesKey = Value;
}

QStringList TPortals::CommandLines(const QString &Command, const QString &Params)
{
    // The JSON may itself contain "=": EncodeFormLines splits a line only at its first one, so
    // PARAMS={"a":"b=c"} keeps {"a":"b=c"} as its value.
    return {QStringLiteral("VER=6.0"), QStringLiteral("CMD=") + Command, QStringLiteral("PARAMS=") + Params};
}

int TPortals::GetAppConfig(const TAppConfigRequest &Request, TAppConfigResult &_Result)
{
    return Command(QStringLiteral("GET_APPCONFIG"), ToJson(Request),
                   [&](const QString &Answer) { FromJson(Answer, _Result); });
}

int TPortals::GetMyInfo(const TMyInfoRequest &Request, TMyInfoResult &_Result)
{
    return Command(QStringLiteral("GET_MYINFO"), ToJson(Request),
                   [&](const QString &Answer) { FromJson(Answer, _Result); });
}

int TPortals::GetSongFileInfo(const TSongFileInfoRequest &Request, TZantSongFile &_Result)
{
    return Command(QStringLiteral("GET_SONGINFO_A"), ToJson(Request),
                   [&](const QString &Answer) { FromJson(Answer, _Result); });
}

int TPortals::GetDownSongAddr(const TDownSongAddrRequest &Request, TDownSongAddr &_Result)
{
    // Copied before the exchange, so FLock is not held while the network is busy, and a SetDesKey
    // during the exchange does not change the key this answer is decoded with.
    const QString key = DesKey();
    return Command(QStringLiteral("GET_DOWNSONGADDR"), ToJson(Request),
                   [&](const QString &Answer) { FromJson(Answer, _Result, key); });
}

int TPortals::DoLogin(const TLoginRequest &Request, TLoginResult &_Result)
{
    return Command(QStringLiteral("DO_LOGIN"), ToJson(Request),
                   [&](const QString &Answer) { FromJson(Answer, _Result); });
}

int TPortals::NotifyMyStatus(const TNotifyMyStatusInfo &MyInfo, TNotifyMyStatusResult &_Result)
{
    return Command(QStringLiteral("NOTIFY_MYSTATUS"), ToJson(MyInfo),
                   [&](const QString &Answer) { FromJson(Answer, _Result); });
}

int TPortals::NotifyMyAction(const TNotifyMyActionInfo &MyInfo)
{
    // The empty decoder ignores the answer's body; only the return value tells whether a portal
    // answered.
    return Command(QStringLiteral("NOTIFY_MYACTION"), ToJson(MyInfo), [](const QString &) {});
}

int TPortals::NotifyMyError(const TNotifyMyErrorInfo &MyInfo)
{
    return Command(QStringLiteral("NOTIFY_MYERROR"), ToJson(MyInfo), [](const QString &) {});
}

// Ownership of Thread passes to FWorkers. Capturing the raw pointer works because the completion
// runs before the thread object is deleted.
void TPortals::StartThread(QThread *Thread)
{
    try {
        FWorkers.Start(Thread, [this, Thread]() { DoThreadTerminate(Thread); });
    } catch (...) {
    }
}

void TPortals::GetAppConfigInThread(const TAppConfigRequest &Request)
{
    StartThread(new TGetAppConfigThrd(this, Request));
}

void TPortals::GetMyInfoInThread(const TMyInfoRequest &Request)
{
    StartThread(new TGetMyInfoThrd(this, Request));
}

void TPortals::DoLoginInThread(const TLoginRequest &Request, int Ticket)
{
    StartThread(new TDoLoginThrd(this, Request, Ticket));
}

void TPortals::NotifyMyStatusInThread(const TNotifyMyStatusInfo &MyInfo)
{
    StartThread(new TNotifyMyStatusThrd(this, MyInfo));
}

void TPortals::NotifyMyActionInThread(const TNotifyMyActionInfo &MyInfo)
{
    StartThread(new TNotifyMyActionThrd(this, MyInfo));
}

void TPortals::DoThreadTerminate(QThread *Thread)
{
    if (auto *thread = dynamic_cast<TGetAppConfigThrd *>(Thread))
        OnFinishedGetAppConfig.FireQuietly(thread->TelnetResult(), thread->GetResult());
    else if (auto *thread = dynamic_cast<TGetMyInfoThrd *>(Thread))
        OnFinishedGetMyInfo.FireQuietly(thread->TelnetResult(), thread->GetResult());
    else if (auto *thread = dynamic_cast<TDoLoginThrd *>(Thread))
        OnFinishedDoLogin.FireQuietly(thread->TelnetResult(), thread->LoginResult(), thread->Ticket());
    else if (auto *thread = dynamic_cast<TNotifyMyStatusThrd *>(Thread))
        OnFinishedNotifyStatus.FireQuietly(thread->TelnetResult(), thread->NotifyResult(), thread->MyInfo());
}
