// The JSON forms of the service records: what the service receives byte for
// byte, and how answers with missing or odd members are read.
#include "zantGlobal_Protocol_Json.h"

#include <gtest/gtest.h>

#include <nettle/des.h>

#include <QByteArray>
#include <QString>

#include <climits>
#include <functional>
#include <string>

namespace {

std::string U8(const QString &S) { return S.toStdString(); }

// --------------------------------------------------------------- encoders

struct EncoderCase {
    const char *Name;
    std::function<QString()> Encode;
    const char *Expected; // UTF-8
};

TEST(ProtocolJsonEncode, WritesEveryRequestRecordExactly)
{
    const EncoderCase Cases[] = {
        {"TExeInfo", [] { return ToJson(TExeInfo{"zantKova", "3.0.3.0"}); },
         R"({"FileName":"zantKova","FileVersion":"3.0.3.0"})"},
        {"TAppConfigRequest", [] { return ToJson(TAppConfigRequest{TExeInfo{"zantKova", "3.0.3.0"}}); },
         R"({"ExeInfo":{"FileName":"zantKova","FileVersion":"3.0.3.0"}})"},
        {"TMyInfoRequest", [] { return ToJson(TMyInfoRequest{12}); }, R"({"UserId":"12"})"},
        {"TSongFileInfoRequest", [] { return ToJson(TSongFileInfoRequest{"0012345"}); },
         R"({"FileNumber":"0012345"})"},
        {"TDownSongAddrRequest", [] { return ToJson(TDownSongAddrRequest{"0012345", -1}); },
         R"({"FileNumber":"0012345","UserId":"-1"})"},
        {"TLoginRequest (Chinese as itself, quote and backslash escaped)",
         [] {
             return ToJson(TLoginRequest{QStringLiteral("张三"), QStringLiteral(R"(p"a\ss)"), "zantKova",
                                         QStringLiteral("3.0.3.0 正式版"), 7, 0});
         },
         R"({"UserName":"张三","Password":"p\"a\\ss","ExeName":"zantKova","VerInfo":"3.0.3.0 正式版","ReferId":"7","UnionId":"0"})"},
        {"TNotifyMyStatusInfo (Boolean as 1, the key IsOnlne)",
         [] { return ToJson(TNotifyMyStatusInfo{88, true, 20, 15, 3, 524288, QStringLiteral("已下载 1.5 GB"), 6}); },
         R"({"UserId":"88","IsOnlne":"1","OnlSecond":"20","VipSecond":"15","IdleSecond":"3","ActualSpeed":"524288","Traffic":"已下载 1.5 GB","Request":"6"})"},
        {"TNotifyMyStatusInfo cleared", [] { return ToJson(TNotifyMyStatusInfo{}); },
         R"({"UserId":"0","IsOnlne":"0","OnlSecond":"0","VipSecond":"0","IdleSecond":"0","ActualSpeed":"0","Traffic":"","Request":"0"})"},
        {"TNotifyMyActionInfo", [] { return ToJson(TNotifyMyActionInfo{88, 61, "0"}); },
         R"({"UserId":"88","Action":"61","ObjectId":"0"})"},
        {"TNotifyMyErrorInfo (control characters escaped, slash and extremes as they are)",
         [] {
             return ToJson(TNotifyMyErrorInfo{INT_MIN, "a/b", INT_MAX, "E\t1",
                                              QStringLiteral("第三次失败\r\n") + QChar(0x01) + QChar(0x1F)});
         },
         R"({"UserId":"-2147483648","FileNumber":"a/b","ServerNumber":"2147483647","ErrCode":"E\t1","ErrDescription":"第三次失败\r\n\u0001\u001f"})"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(C.Encode().toUtf8().toStdString(), std::string(C.Expected));
    }
}

// --------------------------------------------------------------- decoders

TEST(ProtocolJsonDecode, TextThatIsNotAnObjectLeavesTheRecordCleared)
{
    const char *Inputs[] = {"", "   ", "not json", "[]", R"([{"Code":"1"}])", R"("text")", "12",
                            R"({"Code":"1")", R"({"Code":"1"} trailing)", R"({"Code":"1",})",
                            R"({'Code':'1'})"};
    for (const char *Input : Inputs) {
        SCOPED_TRACE(Input);
        TLoginResult Result;
        Result.Code = 99;
        Result.UserInfo.UserName = "stale";
        Result.AppKey = "stale";
        EXPECT_FALSE(FromJson(QString::fromUtf8(Input), Result));
        EXPECT_EQ(Result, TLoginResult{});
    }
}

TEST(ProtocolJsonDecode, IntegerMembersConvertOnlyPlainDecimalText)
{
    struct Case {
        const char *Value; // JSON value of "UserId"
        qint32 Expected;
    };
    const Case Cases[] = {
        {R"("15")", 15},    {"15", 15},         {R"("007")", 7},           {R"("-3")", -3},
        {"-3", -3},         {R"("+4")", 4},     {R"("-0")", 0},            {R"("2147483647")", INT_MAX},
        {"-2147483648", INT_MIN},
        // everything below does not convert and leaves 0
        {R"("12.5")", 0},   {"12.5", 0},        {"15.0", 0},               {"1e3", 0},
        {R"("")", 0},       {R"("abc")", 0},    {R"("12abc")", 0},         {"null", 0},
        {"true", 0},        {R"(" 7")", 0},     {R"("7 ")", 0},            {R"("0x1F")", 0},
        {R"("-")", 0},      {R"("+")", 0},      {R"("2147483648")", 0},    {"-2147483649", 0},
        {"99999999999999999999999", 0},         {"{}", 0},                 {"[7]", 0},
        {R"("７")", 0}, // a full-width digit is not a decimal digit here
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Value);
        TMyInfoResult Result;
        EXPECT_TRUE(FromJson(QStringLiteral(R"({"UserId":%1,"UserName":"u","VipId":"3"})").arg(QString::fromUtf8(C.Value)),
                             Result));
        EXPECT_EQ(Result.UserId, C.Expected);
        // A member that does not convert does not stop the reading of the next ones.
        EXPECT_EQ(U8(Result.UserName), "u");
        EXPECT_EQ(Result.VipId, 3);
    }
}

TEST(ProtocolJsonDecode, MissingRequiredMemberEndsOnlyTheNearestOptionalMember)
{
    // Without "AppFor" nothing is read, though the rest is there.
    TAppConfigResult Config;
    EXPECT_FALSE(FromJson(
        QStringLiteral(R"({"AppUrls":{"a":"b"},"AppFrequency":{"Interval":"5000"},"UpgradeInfo":{"Necessary":"1","Url":"u"}})"),
        Config));
    EXPECT_EQ(Config, TAppConfigResult{});

    // Without "UpgradeInfo"."Url" everything before it stays, Necessary included.
    EXPECT_FALSE(FromJson(
        QStringLiteral(R"({"AppFor":"k","AppUrls":{"Home":"h","Count":5},"AppFrequency":{"Interval":"5000","MailDetect":7},)"
                       R"("UpgradeInfo":{"Necessary":"2"}})"),
        Config));
    EXPECT_EQ(U8(Config.AppFor), "k");
    ASSERT_EQ(Config.AppUrls.size(), 2);
    EXPECT_EQ(U8(Config.AppUrls[0].UrlName), "Home");
    EXPECT_EQ(U8(Config.AppUrls[1].UrlName), "Count");
    EXPECT_EQ(U8(Config.AppUrls[1].UrlValue), "5");
    EXPECT_EQ(Config.AppFrequency.Interval, 5000);
    EXPECT_EQ(Config.AppFrequency.MailDetect, 7);
    EXPECT_EQ(Config.UpgradeInfo.Necessary, 2);
    EXPECT_TRUE(Config.UpgradeInfo.Url.isEmpty());

    // A required nested member that is not an object counts as missing.
    EXPECT_FALSE(FromJson(QStringLiteral(R"({"AppFor":"k","AppUrls":"x","AppFrequency":{}})"), Config));
    EXPECT_EQ(U8(Config.AppFor), "k");
    EXPECT_TRUE(Config.AppUrls.isEmpty());

    // AppUrls keep document order, not key order.
    EXPECT_TRUE(FromJson(QStringLiteral(R"({"AppFor":"k","AppUrls":{"z":"1","a":"2","m":true},"AppFrequency":{},)"
                                        R"("UpgradeInfo":{"Url":""}})"),
                         Config));
    ASSERT_EQ(Config.AppUrls.size(), 3);
    EXPECT_EQ(U8(Config.AppUrls[0].UrlName + Config.AppUrls[1].UrlName + Config.AppUrls[2].UrlName), "zam");
    EXPECT_EQ(U8(Config.AppUrls[2].UrlValue), "true");

    // A login answer whose user lacks "VipIds": the user up to it, and everything after it.
    TLoginResult Login;
    EXPECT_TRUE(FromJson(QStringLiteral(R"({"Code":1,"Reason":"ok","UserInfo":{"UserId":"5","UserName":"张三","VipId":"2","VipName":"V"},)"
                                        R"("UnionInfo":{"UnionId":"9","UnionName":"U","RealName":"R","BrandName":"B"},)"
                                        R"("TotalDownSpeed":"2048","AppKey":"key"})"),
                         Login));
    EXPECT_EQ(Login.Code, 1);
    EXPECT_EQ(Login.UserInfo.UserId, 5);
    EXPECT_EQ(U8(Login.UserInfo.UserName), "张三");
    EXPECT_EQ(Login.UserInfo.VipId, 2);
    EXPECT_TRUE(Login.UserInfo.VipIds.isEmpty());
    EXPECT_TRUE(Login.UserInfo.VipName.isEmpty()); // after the missing member
    EXPECT_EQ(Login.UnionInfo, (TZantUnion{9, "U", "R", "B"}));
    EXPECT_EQ(Login.TotalDownSpeed, 2048);
    EXPECT_EQ(U8(Login.AppKey), "key");

    // An optional nested member of the wrong kind is skipped.
    EXPECT_TRUE(FromJson(QStringLiteral(R"({"Code":"1","UserInfo":"x","UnionInfo":[],"AppKey":"k"})"), Login));
    EXPECT_EQ(Login.UserInfo, TZantUser{});
    EXPECT_EQ(U8(Login.AppKey), "k");
}

TEST(ProtocolJsonDecode, DisableOnlineTakesBooleanTextOrAnInteger)
{
    struct Case {
        const char *Value;
        bool Expected;
    };
    const Case Cases[] = {
        {R"("True")", true}, {R"("TRUE")", true}, {"true", true},    {R"("1")", true},
        {"2", true},         {R"("-1")", true},   {R"("0")", false}, {"false", false},
        {R"("fAlSe")", false}, {R"("yes")", false}, {R"("")", false}, {"null", false},
        {"1.0", false},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Value);
        TNotifyMyStatusResult Result;
        EXPECT_TRUE(FromJson(QStringLiteral(R"({"DisableOnline":%1,"TotalDownSpeed":"100","TasteDown":{"Enabled":"1","PermitSecond":60}})")
                                 .arg(QString::fromUtf8(C.Value)),
                             Result));
        EXPECT_EQ(Result.DisableOnline, C.Expected);
        EXPECT_EQ(Result.TotalDownSpeed, 100);
        EXPECT_EQ(Result.TasteDown, (TTasteDown{1, 0, 60}));
    }
}

TEST(ProtocolJsonDecode, DetectorResultReadsPortalsUntilOneIsNotAnObject)
{
    TDetectorResult Result;
    EXPECT_TRUE(FromJson(QStringLiteral(R"({"Status":"2","Notice":"n","Portals":[{"PortalName":"p1","Status":1,"Reason":""},)"
                                        R"({"PortalName":"p2","Reason":"r"}]})"),
                         Result));
    EXPECT_EQ(Result.Status, drtEnabled);
    ASSERT_EQ(Result.Portals.size(), 2);
    EXPECT_EQ(Result.Portals[0], (TPortalRunInfo{"p1", 1, ""}));
    EXPECT_EQ(Result.Portals[1], (TPortalRunInfo{"p2", 0, "r"}));

    EXPECT_FALSE(FromJson(QStringLiteral(R"({"Status":1,"Notice":"n","Portals":[{"PortalName":"p1","Reason":""},"p2",{"PortalName":"p3","Reason":""}]})"),
                          Result));
    EXPECT_EQ(Result.Status, drtDisbled);
    ASSERT_EQ(Result.Portals.size(), 1);
    EXPECT_EQ(U8(Result.Portals[0].PortalName), "p1");

    // A portal without its required "Reason" ends the reading; what it had stays.
    EXPECT_FALSE(FromJson(QStringLiteral(R"({"Notice":"n","Portals":[{"PortalName":"p1","Status":"3"},{"PortalName":"p2","Reason":""}]})"),
                          Result));
    ASSERT_EQ(Result.Portals.size(), 1);
    EXPECT_EQ(Result.Portals[0], (TPortalRunInfo{"p1", 3, ""}));

    // An ordinal no status has is not taken.
    for (const char *Status : {"3", "-1", "\"x\""}) {
        SCOPED_TRACE(Status);
        EXPECT_TRUE(FromJson(QStringLiteral(R"({"Status":%1,"Notice":"","Portals":[]})").arg(QLatin1String(Status)), Result));
        EXPECT_EQ(Result.Status, drtNone);
    }
}

// Encrypts as the service does: UTF-8 text, zero-padded to whole blocks, hex.
QString EncryptHex(const QString &Plain, const QString &Key)
{
    QByteArray Bytes = Plain.toUtf8();
    Bytes.append((8 - Bytes.size() % 8) % 8, '\0');
    uint8_t KeyBytes[8] = {};
    const QByteArray K = Key.toUtf8();
    memcpy(KeyBytes, K.constData(), std::min<qsizetype>(8, K.size()));
    des_ctx Ctx;
    des_set_key(&Ctx, KeyBytes);
    QByteArray Out(Bytes.size(), '\0');
    des_encrypt(&Ctx, Bytes.size(), reinterpret_cast<uint8_t *>(Out.data()),
                reinterpret_cast<const uint8_t *>(Bytes.constData()));
    return QString::fromLatin1(Out.toHex());
}

TEST(ProtocolJsonDecode, DownSongAddrDecryptsEachAccountMemberOnItsOwn)
{
    const QString Key = QStringLiteral("AppFor-2024");
    const QString Json =
        QStringLiteral(R"({"Rights":{"Code":"1","Reason":""},"DownAccount":{"ServerNumber":"3","ServerName":"%1",)"
                       R"("ServerIp":"%2zz","Port":"%3","UserName":"%4","Passwd":"%5","Pasvd":"1","ConnectType":"2"},)"
                       R"("FileUrl":"/mv/0012345.mpg","SpecialDownSpeed":"0"})")
            .arg(EncryptHex(QStringLiteral("电信一号"), Key), EncryptHex("127.0.0.1", Key),
                 EncryptHex("2121", Key), EncryptHex("ktv", Key), EncryptHex(R"(p"w\d)", Key));
    TDownSongAddr Result;
    EXPECT_TRUE(FromJson(Json, Result, Key));
    EXPECT_EQ(Result.Rights, (TDwonloadRights{1, ""}));
    const TFtpAccount &A = Result.DownAccount;
    EXPECT_EQ(A.ServerNumber, 3);
    EXPECT_EQ(U8(A.ServerName), "电信一号");
    EXPECT_TRUE(A.ServerIP.isEmpty()) << "not hexadecimal";
    EXPECT_EQ(A.Port, 2121);
    EXPECT_EQ(U8(A.UserName), "ktv");
    EXPECT_EQ(U8(A.Passwd), R"(p"w\d)");
    EXPECT_EQ(A.Pasvd, 1);
    EXPECT_EQ(A.ConnectType, 2);
    EXPECT_EQ(U8(Result.FileUrl), "/mv/0012345.mpg");

    // A port that decrypts to something other than a number stays 0; missing members stay empty.
    EXPECT_TRUE(FromJson(QStringLiteral(R"({"Rights":{"Reason":"r"},"DownAccount":{"Port":"%1","UserName":"%2"},"FileUrl":"f"})")
                             .arg(EncryptHex("21a", Key), EncryptHex("u", Key)),
                         Result, Key));
    EXPECT_EQ(Result.DownAccount, (TFtpAccount{0, "", "", 0, "u", "", 0, 0}));

    // Without "FileUrl": rights and account are read, FileUrl and what follows stay empty.
    EXPECT_FALSE(FromJson(QStringLiteral(R"({"Rights":{"Code":"-2","Reason":"无权下载"},"DownAccount":{"ServerNumber":"4"},"SpecialDownSpeed":"9"})"),
                          Result, Key));
    EXPECT_EQ(Result.Rights, (TDwonloadRights{-2, QStringLiteral("无权下载")}));
    EXPECT_EQ(Result.DownAccount.ServerNumber, 4);
    EXPECT_TRUE(Result.FileUrl.isEmpty());
    EXPECT_EQ(Result.SpecialDownSpeed, 0);

    // Without a key (configuration not fetched yet) the members decrypt with
    // eight zero bytes: unusable, but no failure.
    EXPECT_TRUE(FromJson(Json, Result, QString()));
    EXPECT_EQ(Result.DownAccount.ServerNumber, 3);
    EXPECT_NE(U8(Result.DownAccount.UserName), "ktv");
}

TEST(ProtocolJsonDecode, HostileInputNeverCrashes)
{
    const QByteArray Deep = QByteArray(200000, '[') + QByteArray(200000, ']');
    const QByteArray DeepInMember =
        "{\"Code\":\"3\",\"Reason\":" + QByteArray(200000, '[') + QByteArray(200000, ']') + ",\"AppKey\":\"k\"}";
    const QByteArray Huge = "{\"Reason\":\"" + QByteArray(8 << 20, 'x') + "\",\"Code\":\"7\"}";
    const QByteArray BadUtf8 = "{\"Code\":\"1\",\"Reason\":\"a\xff\xfe\xc3(b\",\"AppKey\":\"\xed\xa0\x80\"}";
    const QByteArray Truncated = R"({"Code":"1","UserInfo":{"UserId":"5","UserName":"x)";

    TLoginResult Login;
    EXPECT_FALSE(FromJsonUtf8(Deep, Login));
    EXPECT_FALSE(FromJsonUtf8(Truncated, Login));
    EXPECT_EQ(Login, TLoginResult{});
    EXPECT_TRUE(FromJsonUtf8(Huge, Login));
    EXPECT_EQ(Login.Reason.size(), 8 << 20);
    EXPECT_EQ(Login.Code, 7);
    EXPECT_TRUE(FromJsonUtf8(BadUtf8, Login));
    EXPECT_EQ(Login.Code, 1);
    EXPECT_TRUE(Login.Reason.startsWith(u'a') && Login.Reason.endsWith(u'b'));
    EXPECT_TRUE(FromJsonUtf8(DeepInMember, Login));
    EXPECT_EQ(Login.Code, 3);
    EXPECT_TRUE(Login.Reason.isEmpty());
    EXPECT_EQ(U8(Login.AppKey), "k");
}

} // namespace
