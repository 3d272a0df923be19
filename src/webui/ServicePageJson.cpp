/*
 * Each record hands its fields to a TObjectWriter in the order the page gets them, and the login
 * result reuses the overloads for its user and union parts.
 */
#include "ServicePageJson.h"

#include "zantGlobal_Protocol_Json.h"

using ZantJsonWrite::TObjectWriter;

// Here the member names come from the data, not from this code.
QString ToJson(const TAppUrls &R)
{
    TObjectWriter W;
    for (const TAppUrl &Url : R)
        W.Add(Url.UrlName, Url.UrlValue);
    return W.Finish();
}

QString ToJson(const TZantUser &R)
{
    TObjectWriter W;
    W.Add("UserId", R.UserId)
        .Add("UserName", R.UserName)
        .Add("VipId", R.VipId)
        .Add("VipIds", R.VipIds)
        .Add("VipName", R.VipName);
    return W.Finish();
}

QString ToJson(const TZantUnion &R)
{
    TObjectWriter W;
    W.Add("UnionId", R.UnionId)
        .Add("UnionName", R.UnionName)
        .Add("RealName", R.RealName)
        .Add("BrandName", R.BrandName);
    return W.Finish();
}

// The nested records are finished JSON, so they go through AddRaw; Add would write them as
// strings.
QString ToJson(const TLoginResult &R)
{
    TObjectWriter W;
    W.Add("Code", R.Code)
        .Add("Reason", R.Reason)
        .AddRaw("UserInfo", ToJson(R.UserInfo))
        .AddRaw("UnionInfo", ToJson(R.UnionInfo))
        .Add("TotalDownSpeed", R.TotalDownSpeed)
        .Add("AppKey", R.AppKey);
    return W.Finish();
}
