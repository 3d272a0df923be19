// The service's records in the page's form: exact texts, and that the page
// is shown what the decoders read back as the same record.
#include "ServicePageJson.h"
#include "zantGlobal_Protocol_Json.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>

namespace {

std::string U8(const QString &S) { return S.toStdString(); }

TEST(ServicePageJson, WritesThePageForms)
{
    const TAppUrls Urls{{"Home", "http://a.example/?x=1&y=\"2\""}, {QStringLiteral("帮助"), "h"}};
    EXPECT_EQ(U8(ToJson(Urls)), R"({"Home":"http://a.example/?x=1&y=\"2\"","帮助":"h"})");
    EXPECT_EQ(U8(ToJson(TAppUrls{})), "{}");

    TLoginResult Login;
    Login.Code = 1;
    Login.Reason = QStringLiteral("登录成功");
    Login.UserInfo = {5, "kova", 2, "1,2", "VIP"};
    Login.UnionInfo = {9, QStringLiteral("联盟"), QStringLiteral("张三"), "KTV \\ One"};
    Login.TotalDownSpeed = 1048576;
    Login.AppKey = "k";
    EXPECT_EQ(U8(ToJson(Login)),
              R"({"Code":"1","Reason":"登录成功","UserInfo":{"UserId":"5","UserName":"kova","VipId":"2","VipIds":"1,2","VipName":"VIP"},)"
              R"("UnionInfo":{"UnionId":"9","UnionName":"联盟","RealName":"张三","BrandName":"KTV \\ One"},"TotalDownSpeed":"1048576","AppKey":"k"})");

    // What the page is shown reads back as the same record.
    TLoginResult Back;
    EXPECT_TRUE(FromJson(ToJson(Login), Back));
    EXPECT_EQ(Back, Login);
}

TEST(ServicePageJson, ATextBeginningWithAZeroWidthNoBreakSpaceKeepsIt)
{
    // U+FEFF at the start of a value is part of it, not a byte-order mark; a
    // round trip through the page's form must give the same record back.
    const QByteArray Json = "{\"Code\":\"1\",\"AppKey\":\"\xEF\xBB\xBF\xEF\xBB\xBFk\"}";
    TLoginResult Login;
    ASSERT_TRUE(FromJsonUtf8(Json, Login));
    EXPECT_EQ(Login.AppKey, QStringLiteral("\uFEFF\uFEFFk"));
    TLoginResult Back;
    ASSERT_TRUE(FromJson(ToJson(Login), Back));
    EXPECT_EQ(Back, Login);
}

} // namespace
