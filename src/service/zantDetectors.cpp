#include "zantDetectors.h"

#include "HttpClient.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantPortals.h"

#include <mutex>

namespace {

std::mutex GLastLock;
TDetectorResult GLast;

void Remember(const TDetectorResult &Answer)
{
    std::lock_guard lock(GLastLock);
    GLast = Answer;
}

} // namespace

TPortalDetector::TPortalDetector(const QString &DetectUrl)
    : FDetectUrl(DetectUrl.isEmpty() ? LanemapDetectUrlDefault() : DetectUrl)
{
}

TDetectorResult TPortalDetector::LastAnswer()
{
    std::lock_guard lock(GLastLock);
    return GLast;
}

bool TPortalDetector::Excute()
{
    FDetectResult = {};
    try {
        const TPortalTuning tuning = PortalTuning();
        Platform::THttpRequest request;
        request.Method = "GET";
        request.Url = FDetectUrl;
        request.ConnectTimeOutMs = tuning.ConnectTimeOutMs;
        request.ReadTimeOutMs = tuning.ReadTimeOutMs;
        const Platform::THttpResponse response = Platform::HttpExchange(request);
        // A page cut short is not read, even after a status 200.
        if (response.Status != 200 || response.Failure != Platform::THttpFailure::None) {
            Remember({});
            return false;
        }
        FromJsonUtf8(response.Body, FDetectResult);  // what could be read is kept
        Remember(FDetectResult);
        return true;
    } catch (...) {
        Remember({});
        return false;
    }
}
