// The song worker's own failures: the download address answer mapped to the
// task's text, the class and the operator's line; which classes pass by
// themselves.
#include "TestSupport.h"

#include "SongOutcome.h"
#include "zantPortalLists.h"


namespace {

// Builds an answer holding just the fields the mapping is tested on; whatever else TDownSongAddr
// has keeps its default. The texts go through fromUtf8 because the cases pass Chinese literals.
TDownSongAddr Address(int RightsCode, const char *Reason, const char *Ip, int Port, const char *Url)
{
    TDownSongAddr address;
    address.Rights.Code = RightsCode;
    address.Rights.Reason = QString::fromUtf8(Reason);
    address.DownAccount.ServerIP = QString::fromUtf8(Ip);
    address.DownAccount.Port = Port;
    address.FileUrl = QString::fromUtf8(Url);
    return address;
}

// Sets the user's level and leaves the needed one at its default, so the level hints in the
// address cases take the form that names only 普通用户.
TSongLevels NormalUser()
{
    TSongLevels levels;
    levels.User = {0, QStringLiteral("普通用户")};
    return levels;
}

} // namespace

TEST(SongOutcome, AddressAnswersMapToTextClassAndNextStep)
{
    // The rows also fix the order of the checks. "level too low" has no server and port 0 as well,
    // yet expects the refusal's text, so rights come before the account. "no account" lacks the
    // file address too, yet expects 下载帐号获取失败！, so the account comes before the address.
    const struct
    {
        const char *name;
        // What the call for the address returned: 1 when a portal answered, otherwise one of
        // TPortalList's error codes.
        int called;
        TDownSongAddr address;
        bool failure;
        const char *taskText;
        TFailureClass klass;
        const char *hintHas;  // a part the line must hold
    } cases[] = {
        {"usable", 1, Address(1, "", "10.0.0.5", 21, "/mv/国语/100001.mpg"), false, "", TFailureClass::None, ""},
        // Code 0 is no refusal: only a negative code refuses.
        {"rights code 0", 1, Address(0, "", "10.0.0.5", 21, "/mv/a.mpg"), false, "", TFailureClass::None, ""},
        // No portal answered: the record is empty, and the known text for a
        // missing account stays; the class tells it from a refusal.
        {"no portal answered", TPortalList::ErrClassifyFailed, TDownSongAddr(), true, "下载帐号获取失败！",
         TFailureClass::ServiceUnreachable, "无法连接曲库服务（曲库服务没有应答）"},
        {"no connection", TPortalList::ErrNoInternet, TDownSongAddr(), true, "下载帐号获取失败！",
         TFailureClass::ServiceUnreachable, "本机没有网络连接"},
        {"service switched off", TPortalList::ErrServiceDown, TDownSongAddr(), true, "下载帐号获取失败！",
         TFailureClass::ServiceUnreachable, "曲库服务正在维护"},
        {"detect page unreadable", TPortalList::ErrClientFault, TDownSongAddr(), true, "下载帐号获取失败！",
         TFailureClass::ServiceUnreachable, "检测页无法访问"},
        // A record left over from a failed call is not believed.
        {"failed call with a record", TPortalList::ErrRouteFault, Address(1, "", "10.0.0.5", 21, "/mv/a.mpg"),
         true, "下载帐号获取失败！", TFailureClass::ServiceUnreachable, "稍后再点“开始”重试"},
        {"level too low", 1, Address(-4, "该歌曲仅限更高级别的会员下载！", "", 0, ""), true,
         "该歌曲仅限更高级别的会员下载！", TFailureClass::LevelTooLow, "您的会员级别（普通用户）不够下载这首歌曲"},
        {"level by its reason", 1, Address(-9, "需要 VIP 会员", "", 0, ""), true, "需要 VIP 会员",
         TFailureClass::LevelTooLow, "请升级账号或选择其他歌曲"},
        {"unknown user", 1, Address(-1, "用户未登录或不存在！", "", 0, ""), true, "用户未登录或不存在！",
         TFailureClass::NoRights, "曲库服务拒绝了这首歌曲的下载；"},
        {"refused without reason", 1, Address(-1, "", "", 0, ""), true, "未能取得歌曲下载权限！",
         TFailureClass::NoRights, "没有说明原因"},
        // The service answered but gave no account (an error answer reads so).
        {"no account", 1, Address(1, "", "", 0, ""), true, "下载帐号获取失败！", TFailureClass::ServiceRefused,
         "没有给出可用的下载账号"},
        {"no port", 1, Address(1, "", "10.0.0.5", 0, "/mv/a.mpg"), true, "下载帐号获取失败！",
         TFailureClass::ServiceRefused, "下载账号"},
        {"no address", 1, Address(1, "", "10.0.0.5", 21, ""), true, "下载地址获取失败！",
         TFailureClass::ServiceRefused, "没有给出这首歌曲在下载服务器上的地址"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TSongOutcome out = MapSongAddress(c.called, c.address, NormalUser());
        EXPECT_EQ(out.Failure, c.failure);
        // toStdString gives UTF-8 bytes, and comparing a std::string with a literal compares the
        // text, not the pointers.
        EXPECT_EQ(out.TaskText.toStdString(), c.taskText);
        EXPECT_EQ(out.Class, c.klass);
        EXPECT_TRUE(out.Hint.contains(QString::fromUtf8(c.hintHas))) << out.Hint.toStdString();
        // Holds for each failing row, whatever part hintHas pins: the line must tell the operator
        // to press “开始” again or to upgrade the account. A new failure text without either phrase
        // breaks here.
        if (c.failure) {
            EXPECT_TRUE(out.Hint.contains(QStringLiteral("“开始”")) || out.Hint.contains(QStringLiteral("升级账号")))
                << "a next step: " << out.Hint.toStdString();
        }
    }
}

TEST(SongOutcome, LevelLineNamesBothLevelsAsFarAsKnown)
{
    const struct
    {
        const char *name;
        // An empty {} means the level is not known, which differs from a known level without a
        // name. {0, QString()} still reads 普通用户 and {3, QString()} reads VIP 3, while {} for the
        // user drops the bracketed name altogether.
        TSongLevel user, needed;
        const char *hint;
    } cases[] = {
        {"both named", {0, QStringLiteral("普通用户")}, {3, QStringLiteral("钻石会员")},
         "这首歌曲需要钻石会员或以上级别，您的会员级别（普通用户）不够；请升级账号或选择其他歌曲。"},
        {"needed unknown", {2, QStringLiteral("黄金会员")}, {},
         "您的会员级别（黄金会员）不够下载这首歌曲，请升级账号或选择其他歌曲。"},
        {"names missing", {0, QString()}, {3, QString()},
         "这首歌曲需要VIP 3或以上级别，您的会员级别（普通用户）不够；请升级账号或选择其他歌曲。"},
        {"user unknown", {}, {}, "您的会员级别不够下载这首歌曲，请升级账号或选择其他歌曲。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole sentence is compared, so a change of wording or punctuation in LevelHint has
        // to be made in this table too.
        EXPECT_EQ(LevelHint({c.user, c.needed}).toStdString(), c.hint);
    }
}

TEST(SongOutcome, RefusedSongsAreCountedAndNamedUpToThree)
{
    TSongLevels levels;
    levels.User = {0, QStringLiteral("普通用户")};
    // The reason ends with its own “！”; the expected lines put it between the song names and the
    // level hint with nothing added.
    const QString reason = QStringLiteral("该歌曲仅限更高级别的会员下载！");
    const struct
    {
        const char *name;
        // One song gives its name without a count and the wording 这首歌曲; three give a count and
        // 这些歌曲. With four, the count still says 4, but 丁 is replaced by 等.
        QStringList songs;
        const char *line;
    } cases[] = {
        {"one", {"甲"}, "未添加《甲》。该歌曲仅限更高级别的会员下载！您的会员级别（普通用户）不够下载这首歌曲，请升级账号或选择其他歌曲。"},
        {"three", {"甲", "乙", "丙"},
         "3 首歌曲未添加：《甲》、《乙》、《丙》。该歌曲仅限更高级别的会员下载！您的会员级别（普通用户）不够下载这些歌曲，"
         "请升级账号或选择其他歌曲。"},
        {"four", {"甲", "乙", "丙", "丁"},
         "4 首歌曲未添加：《甲》、《乙》、《丙》等。该歌曲仅限更高级别的会员下载！您的会员级别（普通用户）不够下载这些歌曲，"
         "请升级账号或选择其他歌曲。"},
        {"none", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list must give an empty line, even though a reason and a level are passed in.
        EXPECT_EQ(RefusedSongsLine(c.songs, reason, levels).toStdString(), c.line);
    }
}

TEST(SongOutcome, InformationAndFileNameFailuresNameTheirThing)
{
    const struct
    {
        const char *name;
        // Filled while the table is built, so the mapping functions run before the loop sets its
        // trace; the loop only compares results.
        TSongOutcome out;
        const char *taskText;
        // Both information rows share one task text, and the class separates them: an error code
        // means the service was unreachable, while 1 means it answered without usable information.
        // The path /mv/国语/ ends in a slash, so no file name follows it, and this counts as the
        // service's refusal.
        TFailureClass klass;
        const char *hintHas;
    } cases[] = {
        {"information, service away", MapSongInfoFailure(TPortalList::ErrRouteFault, QStringLiteral("100003")),
         "歌曲信息获取失败！", TFailureClass::ServiceUnreachable, "取不到歌曲信息"},
        {"information, song unknown", MapSongInfoFailure(1, QStringLiteral("999999")), "歌曲信息获取失败！",
         TFailureClass::ServiceRefused, "编号为 999999 的歌曲"},
        {"file name", MapSongFileName(QStringLiteral("/mv/国语/")), "未取得目标文件名！", TFailureClass::ServiceRefused,
         "“/mv/国语/”"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // There is no expected flag in this table because each row is a failure.
        EXPECT_TRUE(c.out.Failure);
        EXPECT_EQ(c.out.TaskText.toStdString(), c.taskText);
        EXPECT_EQ(c.out.Class, c.klass);
        EXPECT_TRUE(c.out.Hint.contains(QString::fromUtf8(c.hintHas))) << c.out.Hint.toStdString();
    }
}
