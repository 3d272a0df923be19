/*
 * Turns the song service's answers into the text, class and operator's line of a failed task.
 * MapSongAddress goes through an address answer from the call itself to the file path and stops at
 * the first thing that fails, while MapSongInfoFailure and MapSongFileName build the outcome of
 * failures their caller has already found. The level helpers word refusals for one song or for
 * several. Everything is computed from the arguments, and the class chosen here decides whether
 * RetryableFailure lets the task be retried automatically.
 */
#include "SongOutcome.h"

#include "zantPortalLists.h"

namespace {

// The service's rights code of a song above the user's membership level.
constexpr int RightsLevelTooLow = -4;

} // namespace

// The service's own name wins unless it is blank. Without one, 0 gives the ordinary user's name, 2
// gives "VIP 2", and a negative number gives an empty string, which LevelHint takes as unknown.
QString SongLevelName(const TSongLevel &Level)
{
    const QString name = Level.VipName.trimmed();
    if (!name.isEmpty())
        return name;
    if (Level.VipId == 0)
        return QStringLiteral("普通用户");
    if (Level.VipId > 0)
        return QStringLiteral("VIP %1").arg(Level.VipId);
    return QString();
}

bool IsLevelRefusal(const TDwonloadRights &Rights)
{
    // Zero and above is no refusal, so the reason's wording is looked at only for negative codes.
    if (Rights.Code >= 0)
        return false;
    if (Rights.Code == RightsLevelTooLow)
        return true;
    // Another code whose reason speaks of the membership level.
    const QString reason = Rights.Reason;
    return reason.contains(QStringLiteral("级别")) || reason.contains(QStringLiteral("VIP"), Qt::CaseInsensitive);
}

// An unknown user level drops the bracketed part, and an unknown needed level selects the second
// sentence, which names no level to reach.
QString LevelHint(const TSongLevels &Levels, bool Several)
{
    const QString songs = Several ? QStringLiteral("这些歌曲") : QStringLiteral("这首歌曲");
    const QString needed = SongLevelName(Levels.Needed);
    const QString user = SongLevelName(Levels.User);
    const QString yours = user.isEmpty() ? QString() : QStringLiteral("（%1）").arg(user);
    if (!needed.isEmpty())
        return QStringLiteral("%1需要%2或以上级别，您的会员级别%3不够；请升级账号或选择其他歌曲。")
            .arg(songs, needed, yours);
    return QStringLiteral("您的会员级别%1不够下载%2，请升级账号或选择其他歌曲。").arg(yours, songs);
}

// Five names give the count 5, the first three titles and "等"; a single name gives the short form
// without a count. The reason is put before the level line as it came, only trimmed, and may be
// empty.
QString RefusedSongsLine(const QStringList &SongNames, const QString &Reason, const TSongLevels &Levels)
{
    if (SongNames.isEmpty())
        return QString();
    QStringList shown;
    for (const QString &name : SongNames.mid(0, 3))
        shown.append(QStringLiteral("《%1》").arg(name));
    QString what = SongNames.size() == 1
        ? QStringLiteral("未添加%1").arg(shown.constFirst())
        : QStringLiteral("%1 首歌曲未添加：%2%3")
              .arg(QString::number(SongNames.size()), shown.join(u'、'),
                   SongNames.size() > 3 ? QStringLiteral("等") : QString());
    const QString reason = Reason.trimmed();
    return QStringLiteral("%1。%2%3").arg(what, reason, LevelHint(Levels, SongNames.size() > 1));
}

QString ServiceAwayReason(int CallResult)
{
    switch (CallResult) {
    case TPortalList::ErrNoInternet:
        return QStringLiteral("本机没有网络连接");
    case TPortalList::ErrServiceDown:
        return QStringLiteral("曲库服务正在维护");
    case TPortalList::ErrClientFault:
        return QStringLiteral("曲库服务的检测页无法访问");
    default:
        return QStringLiteral("曲库服务没有应答");
    }
}

// Failure is set at the start and taken back only at the end, so each early return reports a
// failure. On success the texts stay empty and the class None.
TSongOutcome MapSongAddress(int CallResult, const TDownSongAddr &Address, const TSongLevels &Levels)
{
    TSongOutcome out;
    out.Failure = true;
    // A result of 0 counts as no answer too, and ServiceAwayReason words any code it does not list
    // in general terms.
    if (CallResult < 1) {
        // No portal answered: nothing of the record is the service's.
        out.TaskText = QStringLiteral("下载帐号获取失败！");
        out.Class = TFailureClass::ServiceUnreachable;
        // The line has to end with ManualRetryStep, because RetryHint recognises that ending and
        // replaces it while an automatic retry is planned.
        out.Hint = QStringLiteral("无法连接曲库服务（%1），取不到下载账号；请检查网络连接，").arg(ServiceAwayReason(CallResult))
                   + ManualRetryStep();
        return out;
    }
    const TDwonloadRights &rights = Address.Rights;
    // Rights are judged before the account and the path, so a refusal that comes without an
    // account is still shown with the service's reason.
    if (rights.Code < 0) {
        out.TaskText = rights.Reason.isEmpty() ? QStringLiteral("未能取得歌曲下载权限！") : rights.Reason;
        if (IsLevelRefusal(rights)) {
            out.Class = TFailureClass::LevelTooLow;
            out.Hint = LevelHint(Levels);
        } else {
            out.Class = TFailureClass::NoRights;
            // The service's reason is the task's text, shown right above the line.
            out.Hint = rights.Reason.isEmpty()
                ? QStringLiteral("曲库服务拒绝了这首歌曲的下载，没有说明原因；请确认账号的下载权限，或重新登录后再点“开始”。")
                : QStringLiteral("曲库服务拒绝了这首歌曲的下载；请确认账号的下载权限，或重新登录后再点“开始”。");
        }
        return out;
    }
    if (Address.DownAccount.ServerIP.isEmpty() || Address.DownAccount.Port == 0) {
        // The service answered, but not with an account: an error answer, or
        // one whose account could not be read.
        out.TaskText = QStringLiteral("下载帐号获取失败！");
        // RetryableFailure does not accept ServiceRefused, so this line asks the operator to press
        // again in its own words instead of using ManualRetryStep.
        out.Class = TFailureClass::ServiceRefused;
        out.Hint = QStringLiteral("曲库服务没有给出可用的下载账号，请稍后再点“开始”重试；仍然如此请联系客服。");
        return out;
    }
    if (Address.FileUrl.isEmpty()) {
        out.TaskText = QStringLiteral("下载地址获取失败！");
        out.Class = TFailureClass::ServiceRefused;
        out.Hint = QStringLiteral("曲库服务没有给出这首歌曲在下载服务器上的地址，请稍后再点“开始”重试；仍然如此请联系客服。");
        return out;
    }
    out.Failure = false;
    return out;
}

TSongOutcome MapSongInfoFailure(int CallResult, const QString &FileNumber)
{
    TSongOutcome out;
    out.Failure = true;
    out.TaskText = QStringLiteral("歌曲信息获取失败！");
    // Same split as in MapSongAddress: below 1 the service was away and the task can be retried
    // automatically; otherwise it answered, and the operator is asked to check the number.
    if (CallResult < 1) {
        out.Class = TFailureClass::ServiceUnreachable;
        out.Hint = QStringLiteral("无法连接曲库服务（%1），取不到歌曲信息；请检查网络连接，").arg(ServiceAwayReason(CallResult))
                   + ManualRetryStep();
    } else {
        out.Class = TFailureClass::ServiceRefused;
        out.Hint = QStringLiteral("曲库服务没有编号为 %1 的歌曲的信息，请确认歌曲编号，或稍后再点“开始”重试。")
                       .arg(FileNumber);
    }
    return out;
}

// Does not examine FileUrl: the caller has already found that it names no file, and the text is
// only quoted in the line.
TSongOutcome MapSongFileName(const QString &FileUrl)
{
    TSongOutcome out;
    out.Failure = true;
    out.TaskText = QStringLiteral("未取得目标文件名！");
    out.Class = TFailureClass::ServiceRefused;
    out.Hint = QStringLiteral("曲库服务给出的下载地址“%1”不是一个文件名，无法保存；请稍后再点“开始”重试，仍然如此请联系客服。")
                   .arg(FileUrl);
    return out;
}
