// What an attempt's outcome means, without a server: the failure mapping
// (report code, message, tag, task text, give-up, class, operator's line),
// the target folder checks and the resume decision.
#include "TestSupport.h"

#include "FtpOutcome.h"

#include <cerrno>

using Platform::TFtpErrorKind;

namespace {

// libcurl's codes as the client reports them.
constexpr int CurlResolveHost = 6;
// Written out by hand, so each must equal libcurl's own CURLcode value; a wrong one would feed the
// mapping a code the client never reports for that case.
constexpr int CurlConnect = 7;
constexpr int CurlSslConnect = 35;
constexpr int CurlGotNothing = 52;
constexpr int CurlRecv = 56;
constexpr int CurlSend = 55;
constexpr int CurlLoginDenied = 67;
constexpr int CurlRemoteFileNotFound = 78;
constexpr int CurlPartialFile = 18;
constexpr int CurlWeirdReply = 8;

// The place shared by the tests that need a server and a folder. MapFtpFailure, MapTargetFailure
// and FailureHint build the operator's line from it, so the expected texts below depend on these
// exact values.
TFailurePlace Place()
{
    TFailurePlace place;
    place.ServerName = QStringLiteral("电信一区");
    place.ServerHost = QStringLiteral(" 10.0.0.5 ");
    place.Folder = QStringLiteral("/home/ktv/songs/");
    return place;
}

// What the operator's line must name.
enum TNames { NamesServer, NamesFolder, NamesNeither };

} // namespace

// Each row is one failure as the client would report it, followed by the whole outcome expected
// from MapFtpFailure. Rows that differ in a single input show what that input decides, so keep
// such pairs together when adding cases.
TEST(FtpOutcome, FailuresMapToCodeTextClassAndNextStep)
{
    const struct
    {
        const char *name;
        TFtpErrorKind kind;
        // The client's code is not simply passed on. For a broken pipe it is 32, yet 10054 is
        // expected, worked out from osErrno and curl. osErrno can even change the kind of failure:
        // Other with curl 35 and ECONNRESET becomes ERR-SOCKET with 10054, while the same pair
        // with osErrno 0 stays a TLS failure with code 1.
        int clientCode, curl, reply, osErrno;
        // The client's own name for the failure. It becomes the tag where the mapping has nothing
        // more specific: CURLE_35 passes through for the TLS failure, but CURLE_23 for a full disk
        // turns into ERR-DISKFULL.
        const char *errorName;
        // Decides the class when the rest is equal. A read timeout gives code 2 and the same
        // message in both stages, but Session means the server was not reached and Transfer means
        // the connection was cut. DataFile puts the fault on the local folder instead of the
        // server.
        TFtpStage stage;
        int code;
        const char *message, *tag;
        // True where another attempt would meet the same answer: a refused login, an unusable
        // account or address, a changed certificate. A 550 reply and a full disk stay false, so
        // giving up does not follow from the class of reply or from the fault being local.
        bool giveUp;
        TFailureClass klass;
        const char *taskText;  // nullptr: the message
        TNames names;
    } cases[] = {
        {"connection refused", TFtpErrorKind::Socket, 10061, CurlConnect, 0, ECONNREFUSED, "CURLE_7",
         TFtpStage::Session, 10061, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ServerUnreachable,
         nullptr, NamesServer},
        {"reset plain connection", TFtpErrorKind::Socket, 10054, CurlRecv, 0, ECONNRESET, "CURLE_56",
         TFtpStage::Transfer, 10054, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ConnectionCut,
         nullptr, NamesServer},
        // A TLS layer meets the reset as a broken pipe when it writes first.
        {"reset TLS data connection", TFtpErrorKind::Socket, 32, CurlRecv, 0, EPIPE, "CURLE_56",
         TFtpStage::Transfer, 10054, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ConnectionCut,
         nullptr, NamesServer},
        {"reset during the TLS handshake", TFtpErrorKind::Other, CurlSslConnect, CurlSslConnect, 0, ECONNRESET,
         "CURLE_35", TFtpStage::Session, 10054, "访问服务器失败.", "ERR-SOCKET", false,
         TFailureClass::ServerUnreachable, nullptr, NamesServer},
        // No system number: libcurl's own code must not leak into the report.
        {"server gone mid-reply", TFtpErrorKind::Socket, CurlRecv, CurlRecv, 0, 0, "CURLE_56",
         TFtpStage::Session, 10054, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ServerUnreachable,
         nullptr, NamesServer},
        {"server closed without a word", TFtpErrorKind::Socket, CurlGotNothing, CurlGotNothing, 0, 0,
         "CURLE_52", TFtpStage::Session, 10054, "访问服务器失败.", "ERR-SOCKET", false,
         TFailureClass::ServerUnreachable, nullptr, NamesServer},
        {"send failed", TFtpErrorKind::Socket, CurlSend, CurlSend, 0, 0, "CURLE_55", TFtpStage::Transfer, 10054,
         "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ConnectionCut, nullptr, NamesServer},
        {"host not found", TFtpErrorKind::Socket, 11001, CurlResolveHost, 0, 0, "CURLE_6", TFtpStage::Session,
         11001, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ServerUnreachable, nullptr, NamesServer},
        {"connect timed out by the system", TFtpErrorKind::Socket, 10060, CurlConnect, 0, ETIMEDOUT, "CURLE_7",
         TFtpStage::Session, 10060, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ServerUnreachable,
         nullptr, NamesServer},
        {"no route", TFtpErrorKind::Socket, 10065, CurlConnect, 0, EHOSTUNREACH, "CURLE_7", TFtpStage::Session,
         10065, "访问服务器失败.", "ERR-SOCKET", false, TFailureClass::ServerUnreachable, nullptr, NamesServer},
        // The refused password is not sent twice more.
        {"login refused", TFtpErrorKind::Reply, 530, CurlLoginDenied, 530, 0, "CURLE_67", TFtpStage::Session,
         530, "网络响应异常.", "ERR-REPLY", true, TFailureClass::ServerRefusedLogin,
         "下载服务器拒绝登录：电信一区（10.0.0.5）", NamesServer},
        {"530 to another command", TFtpErrorKind::Reply, 530, CurlWeirdReply, 530, 0, "CURLE_8",
         TFtpStage::Session, 530, "网络响应异常.", "ERR-REPLY", true, TFailureClass::ServerRefusedLogin,
         "下载服务器拒绝登录：电信一区（10.0.0.5）", NamesServer},
        {"no such file", TFtpErrorKind::Reply, 550, CurlRemoteFileNotFound, 550, 0, "CURLE_78",
         TFtpStage::Transfer, 550, "网络响应异常.", "ERR-REPLY", false, TFailureClass::Other, nullptr, NamesServer},
        {"transfer cut with 426", TFtpErrorKind::Reply, 426, CurlPartialFile, 426, 0, "CURLE_18",
         TFtpStage::Transfer, 426, "网络响应异常.", "ERR-REPLY", false, TFailureClass::ConnectionCut, nullptr,
         NamesServer},
        {"no reply", TFtpErrorKind::ReadTimeout, 0, 28, 0, 0, "CURLE_28", TFtpStage::Session, 2, "网络读取超时.",
         "ERR-READTIMEOUT", false, TFailureClass::ServerUnreachable, nullptr, NamesServer},
        {"stalled transfer", TFtpErrorKind::ReadTimeout, 0, 28, 0, 0, "CURLE_28", TFtpStage::Transfer, 2,
         "网络读取超时.", "ERR-READTIMEOUT", false, TFailureClass::ConnectionCut, nullptr, NamesServer},
        {"no connection in time", TFtpErrorKind::ConnectTimeout, 0, 28, 0, 0, "CURLE_28", TFtpStage::Session, 2,
         "网络连接超时.", "ERR-CONNECTTIMEOUT", false, TFailureClass::ServerUnreachable, nullptr, NamesServer},
        {"proxy kind", TFtpErrorKind::Unsupported, 3, 0, 0, 0, "ERR-PROXYTYPE", TFtpStage::Session, 1,
         "不支持的代理类型.", "ERR-PROXYTYPE", false, TFailureClass::Other, nullptr, NamesNeither},
        {"account with a control character", TFtpErrorKind::BadAccount, 1, 0, 0, 0, "ERR-ACCOUNT",
         TFtpStage::Session, 1, "下载账号含有非法字符，已拒绝连接.", "ERR-ACCOUNT", true,
         TFailureClass::ServiceRefused, nullptr, NamesServer},
        {"address that is no address", TFtpErrorKind::BadAddress, 1, 0, 0, 0, "ERR-ADDRESS", TFtpStage::Session,
         1, "下载服务器地址不正确.", "ERR-ADDRESS", true, TFailureClass::ServerUnreachable, nullptr, NamesServer},
        {"changed certificate", TFtpErrorKind::KeyChanged, 1, 60, 0, 0, "ERR-TLSKEY", TFtpStage::Session, 1,
         "下载服务器“电信一区”的证书已改变，为保护账号已拒绝连接！", "ERR-TLSKEY", true, TFailureClass::ServerKeyChanged,
         nullptr, NamesServer},
        {"disk full", TFtpErrorKind::DiskFull, 23, 23, 0, 0, "CURLE_23", TFtpStage::Transfer, 1, "磁盘空间不足！",
         "ERR-DISKFULL", false, TFailureClass::DiskFull, nullptr, NamesFolder},
        {"data file cannot be opened", TFtpErrorKind::Other, 1, 0, 0, 0, "ERR-DATAFILE", TFtpStage::DataFile, 1,
         "下载文件未知错误.", "ERR-DATAFILE", false, TFailureClass::FolderNotWritable, nullptr, NamesFolder},
        {"TLS failure", TFtpErrorKind::Other, 35, 35, 0, 0, "CURLE_35", TFtpStage::Session, 1,
         "下载文件未知错误.", "CURLE_35", false, TFailureClass::Other, nullptr, NamesServer},
    };
    // One place serves all rows, so differences between outcomes come from the failure alone.
    const TFailurePlace place = Place();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so no field carries over. The key fields stay empty here, which
        // is why the changed certificate row expects the plain message as its task text; the
        // fingerprints are covered by the next test.
        TFtpFailure failure;
        failure.Kind = c.kind;
        failure.Code = c.clientCode;
        failure.CurlCode = c.curl;
        failure.ReplyCode = c.reply;
        failure.OsErrno = c.osErrno;
        failure.Name = QString::fromLatin1(c.errorName);
        failure.Stage = c.stage;
        const TFtpOutcome out = MapFtpFailure(failure, place);
        EXPECT_TRUE(out.Failure);
        EXPECT_EQ(out.Code, c.code);
        EXPECT_EQ(out.Message, QString::fromUtf8(c.message));
        EXPECT_EQ(out.Tag, QString::fromLatin1(c.tag));
        EXPECT_EQ(out.GiveUp, c.giveUp);
        EXPECT_EQ(out.Class, c.klass);
        // The task's row normally repeats the report's message. The two 530 rows differ: the
        // report says "网络响应异常." while the row names the server that refused the login.
        EXPECT_EQ(out.TaskText, QString::fromUtf8(c.taskText ? c.taskText : c.message));
        // ASSERT leaves the whole test, not just this row: after an empty line the remaining rows
        // are not run.
        ASSERT_FALSE(out.Hint.isEmpty());
        switch (c.names) {
        case NamesServer:
            // The brackets are the full-width ones of the Chinese text; ASCII brackets would not
            // match.
            EXPECT_TRUE(out.Hint.contains(QStringLiteral("电信一区（10.0.0.5）"))) << out.Hint.toStdString();
            break;
        case NamesFolder:
            EXPECT_TRUE(out.Hint.contains(place.Folder)) << out.Hint.toStdString();
            break;
        // Nothing more to look for: an unsupported proxy kind is neither the server's nor the
        // folder's doing, so the line only has to be non-empty.
        case NamesNeither:
            break;
        }
        // A socket failure's code is a Windows socket number in every path.
        if (out.Tag == QStringLiteral("ERR-SOCKET")) {
            // The range takes in both the 100xx numbers and 11001 for a host that was not found. A
            // libcurl code such as 56 or a system number such as 32 slipping through falls below
            // it.
            EXPECT_GE(out.Code, 10000);
            EXPECT_LT(out.Code, 12000);
        }
    }
}

// A changed key is shown twice at different lengths: shortened in the task's row and whole in the
// operator's line, so that the operator can compare the remembered key with the one the server now
// shows.
TEST(FtpOutcome, AChangedKeyShowsBothFingerprints)
{
    TFtpFailure failure;
    failure.Kind = TFtpErrorKind::KeyChanged;
    failure.Name = QStringLiteral("ERR-TLSKEY");
    failure.KeyServer = QStringLiteral("10.0.0.5:21");
    // 32 equal bytes make the expected text easy to build: 32 pairs of hex digits joined by 31
    // colons, 95 characters.
    failure.KeyRemembered = QByteArray(32, '\x01');
    // 0xFE has letters in its hex form, so this key also pins upper case, which 0x01 could not
    // show.
    failure.KeyShown = QByteArray(32, '\xfe');
    const TFtpOutcome out = MapFtpFailure(failure, Place());
    const QString remembered = QStringLiteral("01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:"
                                              "01:01:01:01:01:01:01:01:01:01:01:01:01:01:01:01");
    // Replacing "01" is exact here because the colons keep the pairs apart: a match cannot span
    // two bytes, and the result is 32 times FE.
    const QString shown = QString(remembered).replace(QStringLiteral("01"), QStringLiteral("FE"));
    // The row: the report's own message, then the heads of both fingerprints.
    EXPECT_TRUE(out.TaskText.startsWith(out.Message)) << out.TaskText.toStdString();
    // Eight pairs directly followed by the ellipsis: a longer or uncut fingerprint has a colon
    // after the eighth pair and does not match.
    EXPECT_TRUE(out.TaskText.contains(QStringLiteral("01:01:01:01:01:01:01:01…"))) << out.TaskText.toStdString();
    EXPECT_TRUE(out.TaskText.contains(QStringLiteral("FE:FE:FE:FE:FE:FE:FE:FE…"))) << out.TaskText.toStdString();
    // The operator's line: the server, and both fingerprints whole.
    EXPECT_TRUE(out.Hint.contains(QStringLiteral("电信一区（10.0.0.5）"))) << out.Hint.toStdString();
    EXPECT_TRUE(out.Hint.contains(remembered)) << out.Hint.toStdString();
    EXPECT_TRUE(out.Hint.contains(shown)) << out.Hint.toStdString();
    EXPECT_TRUE(out.GiveUp);
}

// Being told to stop, and having no error at all, both come back with Failure false and class
// None, so neither may be shown or counted as a failed attempt.
TEST(FtpOutcome, AnEndRequestIsNoFailure)
{
    for (const TFtpErrorKind kind : {TFtpErrorKind::Aborted, TFtpErrorKind::None}) {
        TFtpFailure failure;
        failure.Kind = kind;
        const TFtpOutcome out = MapFtpFailure(failure, Place());
        EXPECT_FALSE(out.Failure);
        EXPECT_EQ(out.Class, TFailureClass::None);
        EXPECT_FALSE(out.GiveUp);
    }
}

TEST(FtpOutcome, SocketNumbers)
{
    // Every system number the sockets give, and none at all, ends up a
    // Windows socket number; what Windows has no number for falls back on
    // what libcurl saw.
    const struct { int osErrno, curl, code; } cases[] = {
        {ECONNRESET, CurlRecv, 10054}, {EPIPE, CurlSend, 10054},      {ECONNABORTED, CurlRecv, 10053},
        {ETIMEDOUT, CurlConnect, 10060}, {ECONNREFUSED, CurlConnect, 10061}, {ENETUNREACH, CurlConnect, 10051},
        {EHOSTUNREACH, CurlConnect, 10065}, {ENETDOWN, CurlConnect, 10050}, {EADDRNOTAVAIL, CurlConnect, 10049},
        {0, CurlRecv, 10054},          {0, CurlGotNothing, 10054},   {0, CurlConnect, 10061},
        {0, CurlResolveHost, 11001},   {EIO, CurlRecv, 10054},       {EIO, CurlConnect, 10061},
    };
    // The system number is looked at first, then curl's code. ETIMEDOUT with CurlConnect gives
    // 10060, although CurlConnect alone gives 10061. EIO has no counterpart, so it ends like 0
    // does: 10054 after CurlRecv, 10061 after CurlConnect.
    for (const auto &c : cases)
        EXPECT_EQ(WindowsSocketNumber(c.osErrno, c.curl), c.code) << c.osErrno << " " << c.curl;
}

// The label joins name and host, and drops whatever would be empty or said twice: without a name
// the trimmed host stands alone, without a host the name does, and a name equal to the host
// appears once without brackets.
TEST(FtpOutcome, ServerLabels)
{
    const struct { const char *name, *host, *label; } cases[] = {
        {"电信一区", "10.0.0.5", "电信一区（10.0.0.5）"},
        {"", " 10.0.0.5 ", "10.0.0.5"},
        {"ftp.example.com", "ftp.example.com", "ftp.example.com"},
        {"电信一区", "", "电信一区"},
    };
    for (const auto &c : cases) {
        // Folder is left empty, as the label is made from the name and the host.
        TFailurePlace place;
        place.ServerName = QString::fromUtf8(c.name);
        place.ServerHost = QString::fromUtf8(c.host);
        EXPECT_EQ(ServerLabel(place), QString::fromUtf8(c.label)) << c.name << "|" << c.host;
    }
}

// FailureHint is called directly here, without a failure to map, so classes that MapFtpFailure is
// not shown to give, such as NoRights or FileDamaged, have their line checked too. A new class
// needs a row of its own; the table does not notice one that is left out.
TEST(FtpOutcome, EveryClassHasALineThatNamesItsThing)
{
    const TFailurePlace place = Place();
    const struct { TFailureClass klass; TNames names; } cases[] = {
        {TFailureClass::Other, NamesServer},           {TFailureClass::ServiceUnreachable, NamesNeither},
        {TFailureClass::ServiceRefused, NamesNeither}, {TFailureClass::ServerUnreachable, NamesServer},
        {TFailureClass::ServerRefusedLogin, NamesServer}, {TFailureClass::NoRights, NamesNeither},
        {TFailureClass::LevelTooLow, NamesNeither},    {TFailureClass::DiskFull, NamesFolder},
        {TFailureClass::FolderNotWritable, NamesFolder}, {TFailureClass::ConnectionCut, NamesServer},
        {TFailureClass::FileDamaged, NamesServer},     {TFailureClass::ServerKeyChanged, NamesServer},
    };
    for (const auto &c : cases) {
        const QString hint = FailureHint(c.klass, place);
        SCOPED_TRACE(hint.toStdString());
        EXPECT_FALSE(hint.isEmpty());
        if (c.names == NamesServer) {
            // Compares with ServerLabel itself, so this proves that the line uses the label; the
            // label's form is pinned by the ServerLabels test.
            EXPECT_TRUE(hint.contains(ServerLabel(place)));
        }
        if (c.names == NamesFolder) {
            EXPECT_TRUE(hint.contains(place.Folder));
        }
    }
    // None is the one class here without a line: an empty text means there is nothing to tell the
    // operator.
    EXPECT_TRUE(FailureHint(TFailureClass::None, place).isEmpty());
}

// The checks made on the target folder give the task's text, a class and the operator's line. All
// of them blame the folder, except low space, which shares the DiskFull class with a disk that
// fills up during a transfer.
TEST(FtpOutcome, TargetFolderChecks)
{
    const TFailurePlace place = Place();
    // alsoNames is one piece of text the operator's line must hold besides the folder. A row can
    // check a single piece, which is why LowSpace stands twice: once for the free space and once
    // for the limit.
    const struct { TTargetCheck check; const char *text; TFailureClass klass; const char *alsoNames; } cases[] = {
        {TTargetCheck::NoFolder, "没有指定下载的目标路径！", TFailureClass::FolderNotWritable, "设置"},
        {TTargetCheck::NoDrive, "驱动器E:不存在！", TFailureClass::FolderNotWritable, "E:"},
        {TTargetCheck::BadFolder, "指定的下载目标路径不正确！", TFailureClass::FolderNotWritable, "/home/ktv/songs/"},
        {TTargetCheck::ReadOnly, "文件夹只读！", TFailureClass::FolderNotWritable, "/home/ktv/songs/"},
        // The free space and the setting it fell below.
        {TTargetCheck::LowSpace, "磁盘空间不足！", TFailureClass::DiskFull, "50.00 MB"},
        {TTargetCheck::LowSpace, "磁盘空间不足！", TFailureClass::DiskFull, "“磁盘空间警告”设置的 100 MB"},
    };
    for (const auto &c : cases) {
        // The two amounts are in different units: free space in bytes, 50 * 1048576 = 52428800,
        // shown as "50.00 MB", and the warning limit in MB already, shown as "100 MB". Swapping or
        // converting either one breaks the LowSpace rows.
        const TTargetOutcome out = MapTargetFailure(c.check, place, QStringLiteral("E:"), 50 * 1048576, 100);
        SCOPED_TRACE(out.Hint.toStdString());
        EXPECT_EQ(out.TaskText, QString::fromUtf8(c.text));
        EXPECT_EQ(out.Class, c.klass);
        EXPECT_TRUE(out.Hint.contains(QString::fromUtf8(c.alsoNames)));
        // With no folder set there is none to name, so that line is only required to point to the
        // settings.
        if (c.check != TTargetCheck::NoFolder) {
            EXPECT_TRUE(out.Hint.contains(place.Folder));
        }
    }
}

// DecideResume compares what is held locally with what the server reports now. The rows cover its
// three answers: go on from the held length, take the file as complete, or begin again from
// nothing.
TEST(FtpOutcome, ResumeDecision)
{
    using A = TResumeAction;
    const struct
    {
        const char *name;
        // -1 means unknown, and an unknown value is no evidence of a change: with serverSize -1
        // the 40000 bytes held are still resumed. A size is compared with the stored one if there
        // is one, otherwise with the service's; a time counts only when both the stored and the
        // server's are known.
        qint64 data, service, storedSize, storedTime, serverSize, serverTime;
        A action;
        // Equals the held length for Resume and Complete, and 0 for StartOver. A held 600010
        // against 600000 on the server therefore gives 0, not the server's size.
        qint64 offset;
        // True when held data is dropped because the server's file has changed. It stays false
        // with nothing held, even if size and time both differ, and for data that is merely too
        // long while the sizes agree.
        bool replaced;
    } cases[] = {
        {"nothing yet", 0, 600000, -1, -1, 600000, 1700000000, A::StartOver, 0, false},
        {"resume at the data file's end", 40000, 600000, -1, -1, 600000, -1, A::Resume, 40000, false},
        {"resume, same size and time as stored", 40000, 600000, 600000, 1700000000, 600000, 1700000000, A::Resume,
         40000, false},
        {"complete from an earlier run", 600000, 600000, 600000, -1, 600000, -1, A::Complete, 600000, false},
        {"longer than the server's file", 600010, 600000, -1, -1, 600000, -1, A::StartOver, 0, false},
        {"size changed since the service's", 40000, 500000, -1, -1, 600000, -1, A::StartOver, 0, true},
        // The stored size wins over the service's.
        {"size changed since the stored one", 40000, 600000, 500000, -1, 600000, -1, A::StartOver, 0, true},
        {"stored size agrees, service's differs", 40000, 500000, 600000, -1, 600000, -1, A::Resume, 40000, false},
        {"time changed, size the same", 40000, 600000, 600000, 1700000000, 600000, 1700000500, A::StartOver, 0,
         true},
        {"replaced but nothing held yet", 0, 500000, -1, 1700000000, 600000, 1700000500, A::StartOver, 0, false},
        {"server cannot tell the size", 40000, 600000, -1, -1, -1, -1, A::Resume, 40000, false},
        {"server cannot tell the time", 40000, 600000, 600000, 1700000000, 600000, -1, A::Resume, 40000, false},
        {"unknown size from the service", 40000, -1, -1, -1, 600000, -1, A::Resume, 40000, false},
        {"empty file on the server", 0, 0, -1, -1, 0, -1, A::StartOver, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and filled completely, so no row leans on the defaults of
        // TResumeFacts.
        TResumeFacts facts;
        facts.DataLength = c.data;
        facts.ServiceSize = c.service;
        facts.StoredSize = c.storedSize;
        facts.StoredTime = c.storedTime;
        facts.ServerSize = c.serverSize;
        facts.ServerTime = c.serverTime;
        const TResumeDecision d = DecideResume(facts);
        // An empty file is the case to watch: held and server sizes are both 0, yet StartOver is
        // expected and not Complete, so equal lengths alone do not make a file complete.
        EXPECT_EQ(d.Action, c.action);
        EXPECT_EQ(d.Offset, c.offset);
        EXPECT_EQ(d.Replaced, c.replaced);
    }
}
