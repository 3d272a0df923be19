#include "TelnetData.h"

#include "IdleTime.h"
#include "MainData.h"
#include "MainThread.h"
#include "NetState.h"
#include "Paths.h"
#include "zantDetectors.h"
#include "zantTelnet.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

TTelnetDataDM *TelnetDataDM = nullptr;

namespace {

std::mutex GTimingLock;
TTelnetTiming GTiming;

// A user idle for longer than this reports idle time.
constexpr qint64 IdleThresholdMs = 60000;

// Round half to even, clamped to the 32-bit range of the wire.
qint32 RoundToInt(double Value)
{
    // nearbyint follows the current rounding mode, by default to the nearest even number: 2.5
    // gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(Value);
    // NaN has to be caught here: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(rounded))
        return 0;
    if (rounded <= double(INT_MIN))
        return INT_MIN;
    if (rounded >= double(INT_MAX))
        return INT_MAX;
    return qint32(rounded);
}

qint64 Gcd(qint64 A, qint64 B)
{
    // Euclid's algorithm: (2, 10) becomes (10, 2), then (2, 0), and the answer is 2. The caller
    // passes positive numbers only.
    while (B != 0) {
        const qint64 rest = A % B;
        A = B;
        B = rest;
    }
    return A;
}

bool MultipleOf(int Count, int Period)
{
    // The first test also keeps a period of 0 out of the division; a period of 0 or less is never
    // due.
    return Period > 0 && Count % Period == 0;
}

} // namespace

TTelnetTiming TelnetTiming()
{
    std::lock_guard lock(GTimingLock);
    return GTiming;
}

void SetTelnetTiming(const TTelnetTiming &Timing)
{
    std::lock_guard lock(GTimingLock);
    GTiming = Timing;
}

TAppFrequency FrequencyWithDefaults(const TAppFrequency &Frequency)
{
    TAppFrequency result = Frequency;
    // Only 0 is replaced. A negative value passes through, and HeartbeatRequest then treats that
    // check as never due.
    if (result.Interval == 0)
        result.Interval = 20000;
    if (result.OfflineDetect == 0)
        result.OfflineDetect = 1;
    if (result.SpeedDetect == 0)
        result.SpeedDetect = 2;
    if (result.MailDetect == 0)
        result.MailDetect = 10;
    if (result.RepeatHit == 0)
        result.RepeatHit = 30000;
    return result;
}

int FrequencyLCM(const TAppFrequency &Frequency)
{
    const auto lcm = [](qint64 A, qint64 B) -> qint64 {
        if (A <= 0 || B <= 0)
            return 0;
        return A * B / Gcd(A, B);
    };
    // With the default periods 1, 2 and 10 the inner call gives 2 and the outer one 10. A 0 from
    // the inner call makes the outer one 0 too.
    const qint64 result = lcm(lcm(Frequency.OfflineDetect, Frequency.SpeedDetect), Frequency.MailDetect);
    // A multiple too large for int is reported as 0, which SendHeartbeat takes as a count that
    // does not wrap.
    return result > INT_MAX ? 0 : int(result);
}

int HeartbeatRequest(const TAppFrequency &Frequency, int Count)
{
    int request = 0;
    // With periods 1, 2 and 10, heartbeat 1 asks for 1, heartbeat 2 for 1 + 2 = 3 and heartbeat 10
    // for 7. A Count of 0 would match every positive period, so counting starts at 1.
    if (MultipleOf(Count, Frequency.OfflineDetect))
        request += 1;
    if (MultipleOf(Count, Frequency.SpeedDetect))
        request += 2;
    if (MultipleOf(Count, Frequency.MailDetect))
        request += 4;
    return request;
}

TNotifyMyStatusInfo HeartbeatStatus(const TAppFrequency &Frequency, int UserId, int VipId, qint64 IdleMs,
                                    double ActualSpeed, const QString &Traffic)
{
    TNotifyMyStatusInfo info;
    info.UserId = UserId;
    info.IsOnlne = true;
    info.OnlSecond = RoundToInt(Frequency.Interval / 1000.0);
    info.VipSecond = VipId > 0 ? info.OnlSecond : 0;
    // With an Interval of 20000, 70000 ms of idling reports 20 seconds, since the rest was covered
    // by earlier heartbeats. Exactly 60000 ms still reports 0.
    info.IdleSecond = IdleMs > IdleThresholdMs ? RoundToInt(double(std::min<qint64>(IdleMs, Frequency.Interval)) / 1000.0) : 0;
    info.ActualSpeed = RoundToInt(ActualSpeed);
    info.Traffic = Traffic;
    return info;
}

// ------------------------------------------------------------ the module

TTelnetDataDM::TTelnetDataDM()
    : FPortals(std::make_unique<TPortals>()),
      tmrMain(std::make_unique<QTimer>())
{
    tmrMain->setInterval(TelnetTiming().FirstTickMs);
    QObject::connect(tmrMain.get(), &QTimer::timeout, tmrMain.get(), [this] { tmrMainTimer(); });
    // The client fires these on the UI thread.
    FPortals->OnCompletedCheck.Set([this](TPortalList *, int Result) { CheckCompleted(Result); });
    FPortals->OnFinishedGetAppConfig.Set([this](int Code, const TAppConfigResult &Result) { ConfigCompleted(Code, Result); });
    FPortals->OnFinishedNotifyStatus.Set([this](int Code, const TNotifyMyStatusResult &Result,
                                                const TNotifyMyStatusInfo &Report) {
        StatusCompleted(Code, Result, Report);
    });
    FPortals->OnFinishedDoLogin.Set([this](int Code, const TLoginResult &Result, int Ticket) {
        LoginCompleted(Code, Result, Ticket);
    });
    FPortals->OnFinishedGetMyInfo.Set([this](int Code, const TMyInfoResult &Result) { MyInfoCompleted(Code, Result); });
    TelnetDataDM = this;
}

TTelnetDataDM::~TTelnetDataDM()
{
    if (TelnetDataDM == this)
        TelnetDataDM = nullptr;
    tmrMain->stop();
    // A read of the detect page ends within its time-outs; its completion,
    // queued to the timer, goes with the timer, and finds the module going
    // should the waits below run the queue.
    FClosing = true;
    if (FProbe) {
        FProbe->wait();
        FProbe.reset();
    }
    // Action reports of other threads still on their way here go out with
    // the rest.
    SendPendingActions();
    // Lets the commands asked for go out (the sign-out of the close among
    // them), for a few seconds at most, and waits for them; their completions
    // do not run.
    FPortals.reset();
    tmrMain.reset();
}

void TTelnetDataDM::Start()
{
    tmrMain->start();
    tmrMainTimer();
}

void TTelnetDataDM::Stop()
{
    tmrMain->stop();
}

bool TTelnetDataDM::Active() const
{
    return tmrMain->isActive();
}

int TTelnetDataDM::Interval() const
{
    return tmrMain->interval();
}

TZantUser TTelnetDataDM::SignedInUser()
{
    // Without a main data module the result is a cleared user, whose UserId 0 the callers read as
    // nobody signed in.
    return MainDataDM ? MainDataDM->MyInfo() : TZantUser{};
}

void TTelnetDataDM::Hint(const QString &Text)
{
    OnTelnetHint.FireQuietly(Text);
}

void TTelnetDataDM::tmrMainTimer()
{
    if (!Platform::InternetConnected()) {
        // Asked of this machine, not of the line: cheap enough on every tick.
        FIsOk = false;
        FRetryAt = QDateTime::currentMSecsSinceEpoch() + tmrMain->interval();
        Hint(AwayText(-100, QString()));
        return;
    }
    if (FIsOk) {
        // Signed in, the heartbeat tells whether the service answers; signed
        // out, the detect page does.
        if (SignedInUser().UserId != 0)
            SendHeartbeat();
        else
            StartProbe();
        return;
    }
    // A pass after the detect page stopped answering says nothing until it
    // knows: the service may be there all the same.
    if (FFailures > 0)
        Hint(QStringLiteral("正在重新连接曲库服务…"));
    else if (FTelnetResult == trUnKnown)
        Hint(QStringLiteral("正在检查网络......"));
    FChecking = true;
    FPortals->SyncCheckAll();
}

void TTelnetDataDM::StartProbe()
{
    if (FProbing)
        return;
    if (FProbe) {
        FProbe->wait();  // ended: its completion has run
        FProbe.reset();
    }
    FProbing = true;
    auto served = std::make_shared<bool>(false);
    FProbe.reset(QThread::create([served] {
        TPortalDetector detector;
        *served = detector.Excute() && DetectSaysServed(detector.DetectResult());
    }));
    // Queued to the UI thread, where the timer lives.
    QObject::connect(FProbe.get(), &QThread::finished, tmrMain.get(), [this, served] { ProbeCompleted(*served); });
    FProbe->start();
}

bool TTelnetDataDM::DetectSaysServed(const TDetectorResult &Answer)
{
    if (Answer.Status == drtDisbled)
        return false;
    // A page that lists the portals says whether any of them is up; one that
    // lists none leaves that to the portals' own check.
    if (Answer.Portals.isEmpty())
        return true;
    return std::any_of(Answer.Portals.cbegin(), Answer.Portals.cend(),
                       [](const TPortalRunInfo &Portal) { return Portal.Status == 1; });
}

void TTelnetDataDM::ProbeCompleted(bool Served)
{
    FProbing = false;
    if (FClosing)
        return;
    // A user may have signed in meanwhile, or a heartbeat failed: whatever
    // came since knows better.
    if (!FIsOk || SignedInUser().UserId != 0)
        return;
    if (Served) {
        // Said again as a heartbeat's answer says it: a window that loaded
        // after the first pass learns it here.
        Hint(QStringLiteral("通讯正常."));
        return;
    }
    // The service may be away: the portals say for sure, at once.
    FIsOk = false;
    tmrMainTimer();
}

int TTelnetDataDM::RetryInterval(const TTelnetTiming &Timing, int Failures)
{
    qint64 wait = std::max(Timing.RetryMs, 1);
    for (int i = 1; i < Failures && wait < Timing.MaxRetryMs; ++i)
        wait *= 2;
    return int(std::min<qint64>(wait, std::max(Timing.MaxRetryMs, Timing.RetryMs)));
}

QString TTelnetDataDM::AwayText(int Code, const QString &Notice)
{
    // The cause as far as it is known, never a guess at the operator's
    // firewall or proxy: the portals' failure alone does not tell which
    // side of the line is at fault.
    if (Code == -100)
        return QStringLiteral("本机没有连接网络，{n} 秒后重试");
    if (Code == -500) {
        const QString notice = Notice.simplified();
        return notice.isEmpty() ? QStringLiteral("无法连接曲库服务（服务正在维护），{n} 秒后重试")
                                : QStringLiteral("无法连接曲库服务，{n} 秒后重试。服务公告：") + notice;
    }
    return QStringLiteral("无法连接曲库服务，{n} 秒后重试");
}

void TTelnetDataDM::ResultStep(int Code)
{
    const TTelnetTiming timing = TelnetTiming();
    FIsOk = Code == 1;
    // The result's kind stays what the service's reports expect.
    switch (Code) {
    case 1:
        FTelnetResult = trOk;
        break;
    case -100:
        FTelnetResult = trNoInternet;
        break;
    case -400:
        FTelnetResult = trClientFail;
        break;
    case -500:
        FTelnetResult = trServerFail;
        break;
    case -600:
        FTelnetResult = trRoutFail;
        break;
    case -700:
        FTelnetResult = trUnknownFail;
        break;
    default:
        FTelnetResult = trUnKnown;
        break;
    }
    if (FIsOk) {
        FFailures = 0;
        FRetryAt = 0;
        // (An Interval below 0 from the service counts as none: a timer cannot run on it.)
        tmrMain->setInterval(FAppFrequency.Interval > 0 ? FAppFrequency.Interval : timing.NoScheduleMs);
        Hint(QStringLiteral("通讯正常."));
        return;
    }
    ++FFailures;
    const int interval = RetryInterval(timing, FFailures);
    tmrMain->setInterval(interval);
    FRetryAt = QDateTime::currentMSecsSinceEpoch() + interval;
    const TDetectorResult detect = Code == -500 ? TPortalDetector::LastAnswer() : TDetectorResult{};
    Hint(AwayText(Code, detect.Notice));
}

void TTelnetDataDM::CheckCompleted(int CheckResult)
{
    if (!FChecking)
        return;
    FChecking = false;
    ResultStep(CheckResult);
    FPortals->SortBySpeed();
    // Must follow ResultStep, which sets FIsOk from this check. Once the configuration has
    // arrived, later checks do not fetch it again.
    if (FIsOk && FPrepare == psNone)
        FetchConfig();
}

void TTelnetDataDM::FetchConfig()
{
    if (FPrepare != psNone)
        return;
    Hint(QStringLiteral("正在获取程序配置......"));
    // Marks the fetch as under way, so that another good check before the answer does not start a
    // second one.
    FPrepare = psPreparing;
    TAppConfigRequest request;
    if (MainDataDM) {
        request.ExeInfo.FileName = MainDataDM->ExeName();
        request.ExeInfo.FileVersion = MainDataDM->ExeVersion();
    } else {
        request.ExeInfo.FileName = Platform::ExecutableName();
    }
    FPortals->GetAppConfigInThread(request);
}

void TTelnetDataDM::ConfigCompleted(int Code, const TAppConfigResult &Result)
{
    if (Code == 1) {
        FPrepare = psPrepared;
        FPortals->SetDesKey(Result.AppFor);
        FAppUrls = Result.AppUrls;
        FAppFrequency = FrequencyWithDefaults(Result.AppFrequency);
        // Computed from the filled-in schedule, the same values SendHeartbeat works with, so that
        // the wrap of the count fits the periods.
        FFrequncyLCM = FrequencyLCM(FAppFrequency);
        // Every time, whatever Necessary says: the window decides.
        ReceivedUpgradeCommand.FireQuietly(Result.UpgradeInfo);
        SuccessedPrepare.FireQuietly();
    } else {
        // Lets the next good check fetch again; without this the state would stay at psPreparing
        // and FetchConfig would return at once.
        FPrepare = psNone;
    }
    // Runs after the schedule is stored, so that the new Interval already sets the time of the
    // next tick.
    ResultStep(Code);
}

void TTelnetDataDM::SendHeartbeat()
{
    const TZantUser me = SignedInUser();
    if (me.UserId == 0)
        return;
    // Before the configuration has arrived the schedule is all 0: the
    // configuration's defaults stand in for it.
    const TAppFrequency frequency = FrequencyWithDefaults(FAppFrequency);
    const int lcm = FFrequncyLCM > 0 ? FFrequncyLCM : FrequencyLCM(frequency);
    ++FNoifyCount;
    if (lcm > 0 && FNoifyCount > lcm)
        FNoifyCount = 1;

    double actual = 0;
    QString traffic;
    try {
        OnReadTraffic(actual, traffic);
    } catch (...) {
        // A reading that failed half way reports nothing rather than a mix.
        actual = 0;
        traffic.clear();
    }
    TNotifyMyStatusInfo info = HeartbeatStatus(frequency, me.UserId, me.VipId, Platform::IdleMilliseconds(), actual, traffic);
    info.Request = HeartbeatRequest(frequency, FNoifyCount);
    FPortals->NotifyMyStatusInThread(info);
}

void TTelnetDataDM::StatusCompleted(int Code, const TNotifyMyStatusResult &Result, const TNotifyMyStatusInfo &Report)
{
    // The answer's level, grant, trial and offline order are the reporting
    // user's: the answer to a sign-out's report, or to a heartbeat of a user
    // who has signed out since, must not set them for whoever is signed in
    // now. What it says of the line holds all the same.
    const bool mine = Report.IsOnlne && Report.UserId != 0 && Report.UserId == SignedInUser().UserId;
    if (Code == 1 && mine) {
        // Signed in elsewhere: the window stops and closes the program.
        if (Result.DisableOnline)
            ReceivedOfflineCommand.FireQuietly();
        try {
            if (MainDataDM) {
                MainDataDM->SetVipId(Result.VipId);
                MainDataDM->SetVipIds(Result.VipIds);
            }
        } catch (...) {
        }
        GrantSpeed(Result.TotalDownSpeed);
        OnTasteOffer.FireQuietly(Result.TasteDown);
    }
    ResultStep(Code);
}

void TTelnetDataDM::GrantSpeed(double Speed)
{
    OnGrantedSpeed.FireQuietly(Speed);
}

void TTelnetDataDM::DoLogIn(const QString &UserName, const QString &Password)
{
    if (UserName.isEmpty())
        return;
    // One sign-in is waited for: the answer of an earlier one is stale.
    FLoginWanted = ++FLoginTicket;
    if (FLoginTicket == INT_MAX)
        FLoginTicket = 0;
    TLoginRequest request;
    request.UserName = UserName;
    request.Password = Password;
    request.ExeName = Platform::ExecutableName();
    request.VerInfo = MainDataDM ? MainDataDM->ExeMultiInfo() : QString();
    request.ReferId = 0;
    request.UnionId = 0;
    FPortals->DoLoginInThread(request, FLoginWanted);
}

void TTelnetDataDM::CancelLogIn()
{
    FLoginWanted = 0;
    // Nothing is waited for any more: sessions of given-up sign-ins kept
    // for the answer of this one go now.
    SignOutGivenUp(std::exchange(FGivenUpUsers, {}));
}

void TTelnetDataDM::LoginCompleted(int Code, const TLoginResult &Result, int Ticket)
{
    if (Ticket != FLoginWanted || Ticket == 0) {
        // Given up: nothing of it stays. A session the service opened for it
        // is closed again, unless the same user has signed in since; while
        // another sign-in is out that waits for its answer (the service
        // knows users, not sessions: the same user's new session would go
        // offline with it).
        const int userId = Result.UserInfo.UserId;
        if (Code == 1 && Result.Code > 0 && userId > 0)
            FGivenUpUsers.append(userId);
        if (FLoginWanted == 0)
            SignOutGivenUp(std::exchange(FGivenUpUsers, {}));
        ResultStep(Code);
        return;
    }
    FLoginWanted = 0;
    const QList<int> givenUp = std::exchange(FGivenUpUsers, {});
    if (Code == 1 && Result.Code > 0) {
        try {
            FAppKey = Result.AppKey;
            if (MainDataDM) {
                MainDataDM->SetMyInfo(Result.UserInfo);
                MainDataDM->SetUnionInfo(Result.UnionInfo);
            }
        } catch (...) {
        }
        GrantSpeed(Result.TotalDownSpeed);
    }
    // A sign-in that never reached the service, or that the service refused
    // as a command, did not check the account: the page must not read it as
    // a wrong password.
    TLoginResult shown = Result;
    if (Code != 1 && shown.Reason.isEmpty())
        shown.Reason = LoginFailureText(Code);
    SignOutGivenUp(givenUp);
    AfterLogIn.FireQuietly(shown);
    ResultStep(Code);
}

void TTelnetDataDM::SignOutGivenUp(const QList<int> &UserIds)
{
    const int me = SignedInUser().UserId;
    QList<int> sent;
    for (const int userId : UserIds) {
        if (userId == me || sent.contains(userId))
            continue;
        sent.append(userId);
        TNotifyMyStatusInfo info;
        info.UserId = userId;
        info.IsOnlne = false;
        FPortals->NotifyMyStatusInThread(info);
    }
}

QString TTelnetDataDM::LoginFailureText(int Code)
{
    switch (Code) {
    case -100:
        return QStringLiteral("本机没有连接网络，无法登录曲库服务。账号和密码尚未核对，请连上网络后重试。");
    case -500:
        return QStringLiteral("曲库服务正在维护，暂时无法登录。账号和密码尚未核对，请稍后重试。");
    default:
        return QStringLiteral("无法连接曲库服务（代码 %1），登录未完成。账号和密码尚未核对，请稍后重试。").arg(Code);
    }
}

void TTelnetDataDM::DoLogOut(bool InThread)
{
    const TZantUser me = SignedInUser();
    if (me.UserId == 0)
        return;
    // The times, speed and request bits stay 0: a sign-out reports nothing but the user and the
    // offline flag.
    TNotifyMyStatusInfo info;
    info.UserId = me.UserId;
    info.IsOnlne = false;
    if (InThread) {
        FPortals->NotifyMyStatusInThread(info);
    } else {
        TNotifyMyStatusResult ignored;
        FPortals->NotifyMyStatus(info, ignored);
    }
}

void TTelnetDataDM::AddObjectCount(int action, const QString &objectid, bool InThread)
{
    if (action <= 0 || objectid.isEmpty())
        return;
    if (InThread && !Platform::IsMainThread()) {
        // The signed-in user belongs to the UI thread: read it there. Kept
        // here until then, so that a module that goes first still sends it
        // (the trial's last report may come right before the close). The
        // timer is the context, so nothing runs once the module is gone.
        {
            std::lock_guard lock(FPendingLock);
            FPendingActions.append({action, objectid});
        }
        // Several reports may queue several calls; the first one sends the whole list and the
        // later ones find it empty.
        Platform::RunOnMainThread(tmrMain.get(), [this] { SendPendingActions(); });
        return;
    }
    TNotifyMyActionInfo info;
    info.UserId = SignedInUser().UserId;
    info.Action = action;
    info.ObjectId = objectid;
    if (InThread)
        FPortals->NotifyMyActionInThread(info);
    else
        FPortals->NotifyMyAction(info);
}

void TTelnetDataDM::SendPendingActions()
{
    QList<QPair<int, QString>> pending;
    {
        std::lock_guard lock(FPendingLock);
        // The list is taken out under the lock and sent after it is released, so that other
        // threads can add reports meanwhile.
        pending.swap(FPendingActions);
    }
    // On the UI thread AddObjectCount takes its direct path, so the reports are not queued again.
    // They go out in the order they were added.
    for (const auto &[action, objectid] : std::as_const(pending))
        AddObjectCount(action, objectid, true);
}

void TTelnetDataDM::StartGetMyInfo()
{
    const TZantUser me = SignedInUser();
    if (me.UserId <= 0)
        return;
    TMyInfoRequest request;
    request.UserId = me.UserId;
    FPortals->GetMyInfoInThread(request);
}

void TTelnetDataDM::MyInfoCompleted(int Code, const TMyInfoResult &Result)
{
    if (Code == 1) {
        try {
            if (MainDataDM) {
                MainDataDM->SetVipId(Result.VipId);
                MainDataDM->SetVipIds(Result.VipIds);
            }
        } catch (...) {
        }
        GrantSpeed(Result.TotalDownSpeed);
    }
    AfterGetMyInfo.FireQuietly(Result);
    ResultStep(Code);
}
