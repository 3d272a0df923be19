/*
 * Fetches the detect page with a single GET under the portals' time limits and decodes its JSON
 * body into FDetectResult.
 */
#include "zantDetectors.h"

#include "HttpClient.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantPortals.h"

TPortalDetector::TPortalDetector(const QString &DetectUrl)
    : FDetectUrl(DetectUrl.isEmpty() ? LanemapDetectUrlDefault() : DetectUrl)
{
}

bool TPortalDetector::Excute()
{
    try {
        const TPortalTuning tuning = PortalTuning();
        Platform::THttpRequest request;
        request.Method = "GET";
        request.Url = FDetectUrl;
        request.ConnectTimeOutMs = tuning.ConnectTimeOutMs;
        request.ReadTimeOutMs = tuning.ReadTimeOutMs;
        const Platform::THttpResponse response = Platform::HttpExchange(request);
        // A page cut short is not read, even after a status 200.
        if (response.Status != 200 || response.Failure != Platform::THttpFailure::None)
            return false;
        // The decoder's answer is ignored: true means that the page came, not that it made sense.
        // An unreadable body leaves a cleared result with Status drtNone.
        FromJsonUtf8(response.Body, FDetectResult);  // what could be read is kept
        return true;
    } catch (...) {
        return false;
    }
}
