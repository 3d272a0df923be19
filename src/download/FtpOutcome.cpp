#include "FtpOutcome.h"

#include "TlsPins.h"

#include "DownTaskTexts.h"

#include <algorithm>
#include <cerrno>

using Platform::TFtpErrorKind;

namespace {

// libcurl's codes this mapping looks at (stable numbers of its API).
constexpr int CurlCouldntResolveProxy = 5;
constexpr int CurlCouldntResolveHost = 6;
constexpr int CurlCouldntConnect = 7;
constexpr int CurlOperationTimedOut = 28;
constexpr int CurlLoginDenied = 67;

// A connection the peer reset or closed under us: on Windows the same
// failure reads WSAECONNRESET, whatever call met it first (a TLS layer
// writing its alert meets EPIPE, a read ECONNRESET).
bool IsConnectionLost(int OsErrno)
{
    return OsErrno == ECONNRESET || OsErrno == EPIPE || OsErrno == ECONNABORTED;
}

bool IsLoginRefused(const TFtpFailure &Failure)
{
    return Failure.Kind == TFtpErrorKind::Reply
        && (Failure.Code == 530 || Failure.ReplyCode == 530 || Failure.CurlCode == CurlLoginDenied);
}

} // namespace

TFtpFailure FtpFailureOf(const Platform::TFtpError &Error, TFtpStage Stage)
{
    TFtpFailure failure;
    failure.Kind = Error.Kind;
    failure.Code = Error.Code;
    failure.CurlCode = Error.CurlCode;
    failure.ReplyCode = Error.ReplyCode;
    failure.OsErrno = Error.OsErrno;
    failure.Name = Error.Name;
    failure.KeyServer = Error.KeyServer;
    failure.KeyRemembered = Error.KeyRemembered;
    failure.KeyShown = Error.KeyShown;
    failure.Stage = Stage;
    return failure;
}

QString ServerLabel(const TFailurePlace &Place)
{
    const QString name = Place.ServerName.trimmed();
    const QString host = Place.ServerHost.trimmed();
    if (name.isEmpty())
        return host;
    if (host.isEmpty() || host == name)
        return name;
    return QStringLiteral("%1（%2）").arg(name, host);
}

int WindowsSocketNumber(int OsErrno, int CurlCode)
{
    if (const int number = Platform::WindowsSocketNumberOf(OsErrno); number != 0)
        return number;
    // No number, or one Windows has no socket error for: what libcurl saw.
    switch (CurlCode) {
    case CurlCouldntResolveHost:
    case CurlCouldntResolveProxy:
        return 11001;  // host not found
    case CurlCouldntConnect:
        return 10061;  // refused
    case CurlOperationTimedOut:
        return 10060;
    default:
        // The server went away in the middle of a reply or a transfer.
        return 10054;
    }
}

QString ManualRetryStep(bool Resumes)
{
    return Resumes ? QStringLiteral("再点“开始”将从断点续传。") : QStringLiteral("稍后再点“开始”重试。");
}

QString AutoRetryStep(bool Resumes)
{
    return Resumes ? QStringLiteral("将自动从断点续传；也可立即点“开始”。")
                   : QStringLiteral("稍后将自动重试；也可立即点“开始”。");
}

QString FailureHint(TFailureClass Class, const TFailurePlace &Place)
{
    const QString server = ServerLabel(Place);
    const QString folder = Place.Folder;
    switch (Class) {
    case TFailureClass::None:
        return QString();
    case TFailureClass::ServiceUnreachable:
        return QStringLiteral("无法连接曲库服务，请检查网络连接，") + ManualRetryStep();
    case TFailureClass::ServiceRefused:
        return QStringLiteral("曲库服务拒绝了请求，请稍后再点“开始”重试；仍然如此请联系客服。");
    case TFailureClass::ServerUnreachable:
        return QStringLiteral("无法连接下载服务器 %1，请检查网络或防火墙，").arg(server) + ManualRetryStep();
    case TFailureClass::ServerRefusedLogin:
        return QStringLiteral("下载服务器 %1 拒绝了下载账号的登录，请稍后再点“开始”重试；仍然如此请联系客服。")
            .arg(server);
    case TFailureClass::NoRights:
        return QStringLiteral("没有下载这首歌曲的权限，请确认账号的下载权限后再试。");
    case TFailureClass::LevelTooLow:
        return QStringLiteral("这首歌曲需要更高的会员级别，请升级会员后再下载。");
    case TFailureClass::DiskFull:
        return QStringLiteral("下载文件夹 %1 所在的磁盘空间不足，请清理磁盘或在设置中换一个下载文件夹，再点“开始”。")
            .arg(folder);
    case TFailureClass::FolderNotWritable:
        return QStringLiteral("无法写入下载文件夹 %1，请在设置中换一个可写的下载文件夹，再点“开始”。").arg(folder);
    case TFailureClass::ConnectionCut:
        return QStringLiteral("与下载服务器 %1 的连接中断，").arg(server) + ManualRetryStep(true);
    case TFailureClass::FileDamaged:
        return QStringLiteral("从下载服务器 %1 收到的文件已损坏，请删除任务后重新下载。").arg(server);
    case TFailureClass::ServerKeyChanged:
        return QStringLiteral("下载服务器 %1 出示的证书与上次不同，为保护账号已停止下载；确认新证书可信后，"
                              "在任务上或设置的“服务器证书”中接受新证书，再点“开始”。")
            .arg(server);
    case TFailureClass::Other:
        break;
    }
    return QStringLiteral("从下载服务器 %1 下载失败，请稍后再点“开始”重试。").arg(server);
}

TFtpOutcome MapFtpFailure(const TFtpFailure &Failure, const TFailurePlace &Place)
{
    TFtpOutcome out;
    out.Failure = true;
    const bool inTransfer = Failure.Stage == TFtpStage::Transfer;
    TFtpErrorKind kind = Failure.Kind;
    // A TLS layer that met a reset connection reports its own failure; it is
    // still the socket that broke.
    if (kind == TFtpErrorKind::Other && IsConnectionLost(Failure.OsErrno))
        kind = TFtpErrorKind::Socket;
    switch (kind) {
    case TFtpErrorKind::None:
    case TFtpErrorKind::Aborted:
        // Asked to end (pause, shutdown): not a failure of the attempt.
        out.Failure = false;
        out.Code = 0;
        out.Class = TFailureClass::None;
        return out;
    case TFtpErrorKind::Socket:
        out.Code = WindowsSocketNumber(Failure.OsErrno, Failure.CurlCode);
        out.Message = QStringLiteral("访问服务器失败.");
        out.Tag = QStringLiteral("ERR-SOCKET");
        out.Class = inTransfer ? TFailureClass::ConnectionCut : TFailureClass::ServerUnreachable;
        break;
    case TFtpErrorKind::Reply:
        out.Code = Failure.Code;
        out.Message = QStringLiteral("网络响应异常.");
        out.Tag = QStringLiteral("ERR-REPLY");
        if (IsLoginRefused(Failure)) {
            // The same password a moment later is refused again; sending it
            // twice more only looks like guessing to the server.
            out.Code = 530;
            out.GiveUp = true;
            out.Class = TFailureClass::ServerRefusedLogin;
            out.TaskText = QStringLiteral("下载服务器拒绝登录：%1").arg(ServerLabel(Place));
        } else if (Failure.Code == 426 || Failure.Code == 451) {
            out.Class = TFailureClass::ConnectionCut;
        }
        break;
    case TFtpErrorKind::ReadTimeout:
        out.Code = 2;
        out.Message = QStringLiteral("网络读取超时.");
        out.Tag = QStringLiteral("ERR-READTIMEOUT");
        out.Class = inTransfer ? TFailureClass::ConnectionCut : TFailureClass::ServerUnreachable;
        break;
    case TFtpErrorKind::ConnectTimeout:
        out.Code = 2;
        out.Message = QStringLiteral("网络连接超时.");
        out.Tag = QStringLiteral("ERR-CONNECTTIMEOUT");
        out.Class = TFailureClass::ServerUnreachable;
        break;
    case TFtpErrorKind::Unsupported:
        out.Message = QStringLiteral("不支持的代理类型.");
        out.Tag = Failure.Name;
        out.Hint = QStringLiteral("设置中的代理类型不受支持，请在设置中改用 HTTP 代理或不用代理，再点“开始”。");
        break;
    case TFtpErrorKind::BadAccount:
        // Nothing was sent, and no later attempt can do better.
        out.GiveUp = true;
        out.Message = QStringLiteral("下载账号含有非法字符，已拒绝连接.");
        out.Tag = Failure.Name;
        out.Class = TFailureClass::ServiceRefused;
        out.Hint = QStringLiteral("曲库服务给出的下载服务器 %1 的账号含有非法字符，已拒绝连接；请稍后重试或联系客服。")
                       .arg(ServerLabel(Place));
        break;
    case TFtpErrorKind::BadAddress:
        out.GiveUp = true;
        out.Message = QStringLiteral("下载服务器地址不正确.");
        out.Tag = Failure.Name;
        out.Class = TFailureClass::ServerUnreachable;
        out.Hint = QStringLiteral("曲库服务给出的下载服务器地址“%1”不正确，请稍后重试或联系客服。")
                       .arg(ServerLabel(Place));
        break;
    case TFtpErrorKind::KeyChanged: {
        // The account is not sent to a server that may not be the one it
        // was for; the user has to look into it.
        out.GiveUp = true;
        const QString server = Place.ServerName.isEmpty() ? Place.ServerHost.trimmed() : Place.ServerName;
        out.Message = QStringLiteral("下载服务器“%1”的证书已改变，为保护账号已拒绝连接！").arg(server);
        out.Tag = Failure.Name;
        out.Class = TFailureClass::ServerKeyChanged;
        const QString remembered = Platform::TlsFingerprint(Failure.KeyRemembered);
        const QString shown = Platform::TlsFingerprint(Failure.KeyShown);
        // The row shows the heads of both fingerprints; the line gives them whole.
        const auto head = [](const QString &Fingerprint) {
            return Fingerprint.size() > 23 ? Fingerprint.left(23) + QStringLiteral("…") : Fingerprint;
        };
        if (!remembered.isEmpty() && !shown.isEmpty())
            out.TaskText = QStringLiteral("%1 原证书 %2，新证书 %3").arg(out.Message, head(remembered), head(shown));
        out.Hint = QStringLiteral("下载服务器 %1（%2）出示的证书与上次不同，为保护账号已停止下载。原证书指纹：%3；"
                                  "新证书指纹：%4。确认新证书可信后，在任务上或设置的“服务器证书”中接受新证书，再点“开始”。")
                       .arg(ServerLabel(Place), Failure.KeyServer, remembered, shown);
        break;
    }
    case TFtpErrorKind::DiskFull:
        out.Message = QStringLiteral("磁盘空间不足！");
        out.Tag = QStringLiteral("ERR-DISKFULL");
        out.Class = TFailureClass::DiskFull;
        break;
    case TFtpErrorKind::Other:
        out.Message = QStringLiteral("下载文件未知错误.");
        out.Tag = Failure.Name;
        if (Failure.Stage == TFtpStage::DataFile)
            out.Class = TFailureClass::FolderNotWritable;
        break;
    }
    if (out.TaskText.isEmpty())
        out.TaskText = out.Message;
    if (out.Hint.isEmpty())
        out.Hint = FailureHint(out.Class, Place);
    return out;
}

TTargetOutcome MapTargetFailure(TTargetCheck Check, const TFailurePlace &Place, const QString &Drive,
                                qint64 FreeBytes, qint64 WarningMb)
{
    TTargetOutcome out;
    const QString folder = Place.Folder;
    switch (Check) {
    case TTargetCheck::NoFolder:
        out.TaskText = QStringLiteral("没有指定下载的目标路径！");
        out.Hint = QStringLiteral("还没有设置下载文件夹，请在设置中选择一个下载文件夹，再点“开始”。");
        break;
    case TTargetCheck::NoDrive:
        out.TaskText = QStringLiteral("驱动器%1不存在！").arg(Drive);
        out.Hint = QStringLiteral("下载文件夹 %1 所在的磁盘 %2 不存在，请接上磁盘或在设置中换一个下载文件夹，再点“开始”。")
                       .arg(folder, Drive);
        break;
    case TTargetCheck::BadFolder:
        out.TaskText = QStringLiteral("指定的下载目标路径不正确！");
        out.Hint = QStringLiteral("无法建立下载文件夹 %1，请在设置中换一个下载文件夹，再点“开始”。").arg(folder);
        break;
    case TTargetCheck::ReadOnly:
        out.TaskText = QStringLiteral("文件夹只读！");
        out.Hint = QStringLiteral("下载文件夹 %1 不能写入，请在设置中换一个可写的下载文件夹，再点“开始”。").arg(folder);
        break;
    case TTargetCheck::LowSpace:
        out.TaskText = QStringLiteral("磁盘空间不足！");
        out.Class = TFailureClass::DiskFull;
        out.Hint = QStringLiteral("下载文件夹 %1 所在的磁盘只剩 %2，少于“磁盘空间警告”设置的 %3 MB；"
                                  "请清理磁盘或在设置中换一个下载文件夹，再点“开始”。")
                       .arg(folder, SizeToText(double(std::max<qint64>(FreeBytes, 0))), QString::number(WarningMb));
        break;
    }
    return out;
}

TResumeDecision DecideResume(const TResumeFacts &Facts)
{
    TResumeDecision decision;
    const qint64 have = std::max<qint64>(Facts.DataLength, 0);
    // What the task knew of the file when its data file was begun: the size
    // an earlier attempt saw, else the service's; and the time.
    const qint64 knownSize = Facts.StoredSize >= 0 ? Facts.StoredSize : Facts.ServiceSize;
    const bool replaced = (knownSize > 0 && Facts.ServerSize >= 0 && Facts.ServerSize != knownSize)
        || (Facts.StoredTime >= 0 && Facts.ServerTime >= 0 && Facts.ServerTime != Facts.StoredTime);
    if (have > 0 && replaced) {
        // Another file than the one the data file holds the head of:
        // resuming would splice the two.
        decision.Replaced = true;
        return decision;
    }
    if (Facts.ServerSize >= 0 && have > Facts.ServerSize)
        return decision;  // longer than the server's file: cannot be resumed
    if (Facts.ServerSize > 0 && have == Facts.ServerSize) {
        decision.Action = TResumeAction::Complete;
        decision.Offset = have;
        return decision;
    }
    if (have > 0) {
        decision.Action = TResumeAction::Resume;
        decision.Offset = have;
    }
    return decision;
}
