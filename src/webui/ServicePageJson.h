#pragma once
// The service's records as the page is shown them: the named addresses of
// the configuration (Application.GetAppUrls) and the login result
// (DoLogInResult), in the protocol's own form, so that the page reads the
// same members the service sent and FromJson reads the text back as the same
// record.
//
// One compact object each, members in field order, every scalar a JSON
// string (integers as decimal text), nested records as objects, non-ASCII
// characters as themselves. Free functions without state, safe from any
// thread; they do not fail.
#include "zantGlobal_Protocol.h"

#include <QString>

// {"<UrlName>":"<UrlValue>",...} in list order.
QString ToJson(const TAppUrls &Record);
// {"UserId":...,"UserName":...,"VipId":...,"VipIds":...,"VipName":...}
QString ToJson(const TZantUser &Record);
// {"UnionId":...,"UnionName":...,"RealName":...,"BrandName":...}
QString ToJson(const TZantUnion &Record);
// {"Code":...,"Reason":...,"UserInfo":{...},"UnionInfo":{...},
//  "TotalDownSpeed":...,"AppKey":...}
QString ToJson(const TLoginResult &Record);
