/*
 * Performs one blocking HTTP request by driving a libcurl easy handle through a multi handle, so
 * that between short waits the loop can look at the abort flag and the read time-out. HttpExchange
 * sets the options; libcurl then calls OnConnected, OnHeader and OnBody from inside
 * curl_multi_perform. These callbacks share one TExchange on HttpExchange's stack: they fill the
 * response and stamp the last activity, from which the loop measures silence. After the loop the
 * outcome becomes a THttpFailure, and status and timings are read before the handles are freed.
 */
#include "HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

struct TExchange
{
    const THttpRequest *Request = nullptr;
    THttpResponse *Response = nullptr;
    bool Connected = false;
    Clock::time_point Started;
    Clock::time_point LastActivity;
};

// libcurl's callbacks: all of them run on the calling thread, inside the
// exchange loop below.

size_t OnBody(char *Data, size_t Size, size_t Count, void *User)
{
    auto *exchange = static_cast<TExchange *>(User);
    const size_t length = Size * Count;
    exchange->LastActivity = Clock::now();
    exchange->Response->BodyBytes += qint64(length);
    if (exchange->Request->KeepBody)
        exchange->Response->Body.append(Data, qsizetype(length));
    // Any count other than the one handed in would make libcurl fail the transfer.
    return length;
}

size_t OnHeader(char *Data, size_t Size, size_t Count, void *User)
{
    auto *exchange = static_cast<TExchange *>(User);
    const size_t length = Size * Count;
    exchange->LastActivity = Clock::now();
    // libcurl passes one whole header line per call, line end included and without a terminating
    // zero. The blank line that ends the headers trims to nothing and matches neither branch
    // below.
    const QByteArray line = QByteArray(Data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        exchange->Response->Headers.clear();  // a new answer begins (after an interim one)
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        exchange->Response->Headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return length;
}

// Called once the connection stands, right before the request goes out.
int OnConnected(void *User, char *, char *, int, int)
{
    auto *exchange = static_cast<TExchange *>(User);
    // From here on the loop applies ReadTimeOutMs, counted from this moment, so time spent
    // connecting is not charged to it.
    exchange->Connected = true;
    exchange->LastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Turns a libcurl time in microseconds into whole milliseconds, rounding down: 12345 gives 12 and
// 850 gives 0. A time of 0 or a failed query gives -1.
qint64 PhaseMs(CURL *Easy, CURLINFO Info)
{
    curl_off_t micro = 0;
    if (curl_easy_getinfo(Easy, Info, &micro) != CURLE_OK || micro <= 0)
        return -1;
    return qint64(micro / 1000);
}

void Classify(CURL *Easy, CURLcode Code, const TExchange &Exchange, THttpResponse &Response)
{
    Response.CurlCode = int(Code);
    long osErrno = 0;
    curl_easy_getinfo(Easy, CURLINFO_OS_ERRNO, &osErrno);
    switch (Code) {
    case CURLE_OK:
        Response.Failure = THttpFailure::None;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        // libcurl has one code for both kinds of time-out, so the flag set by OnConnected tells
        // them apart.
        Response.Failure = Exchange.Connected ? THttpFailure::ReadTimeOut : THttpFailure::ConnectTimeOut;
        break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        // Without an errno there is no socket error to report, so the failure counts as Other.
        Response.Failure = osErrno != 0 ? THttpFailure::Socket : THttpFailure::Other;
        Response.SocketError = int(osErrno);
        break;
    default:
        Response.Failure = THttpFailure::Other;
        break;
    }
}

} // namespace

// A linear search; for a repeated header such as Set-Cookie the later values can be had only from
// Headers.
QByteArray THttpResponse::Header(const QByteArray &Name) const
{
    for (const auto &[name, value] : Headers)
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

THttpResponse HttpExchange(const THttpRequest &Request)
{
    static std::once_flag initialised;
    // libcurl's global set-up has to be finished before any handle is made; call_once makes
    // threads that arrive together wait for it.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    THttpResponse response;
    const Clock::time_point started = Clock::now();
    TExchange exchange{&Request, &response, false, started, started};

    CURL *easy = curl_easy_init();
    CURLM *multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        response.Failure = THttpFailure::Other;
        return response;
    }

    const QByteArray url = Request.Url.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    // Keeps libcurl from using signals, which would affect the whole process when the call comes
    // from a worker thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy taken from the environment
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
    if (Request.ConnectTimeOutMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(Request.ConnectTimeOutMs));
    // The comparison is exact: any method other than "POST" goes out as a GET, without Body.
    if (Request.Method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // With the size given, the body may contain zero bytes. libcurl keeps the pointer set next
        // instead of copying, so Request.Body must stay unchanged until the exchange ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(Request.Body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, Request.Body.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    curl_slist *headers = nullptr;
    // The request goes out in one piece: no "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto &[name, value] : Request.Headers) {
        const QByteArray line = name + ": " + value;
        // The list copies the text, so line may go away after each turn.
        headers = curl_slist_append(headers, line.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool readTimedOut = false;
    bool aborted = false;
    for (;;) {
        if (Request.Abort && Request.Abort->load()) {
            aborted = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // A failure of the multi handle carries no result for the transfer; this code makes
            // Classify answer Other.
            code = CURLE_FAILED_INIT;
            break;
        }
        // Nothing is running any more, whether the transfer succeeded or failed; its result is
        // found only in the message queue.
        if (running == 0) {
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    code = message->data.result;
            break;
        }
        // The longest wait per turn, which bounds how late a raised Abort is noticed while
        // waiting.
        int waitMs = 200;
        if (exchange.Connected && Request.ReadTimeOutMs > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.LastActivity);
            // With ReadTimeOutMs 5000 and 4950 ms of silence, 50 remain and the wait shrinks to 50
            // ms; at 5000 ms of silence nothing remains and the exchange is cut.
            const qint64 remaining = Request.ReadTimeOutMs - idle.count();
            if (remaining <= 0) {
                readTimedOut = true;
                break;
            }
            waitMs = int(std::clamp<qint64>(remaining, 1, 200));
        }
        // Returns early when a socket of the transfer becomes active, so waitMs does not slow down
        // arriving data.
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }

    // When the loop itself cut the exchange, code is still CURLE_OK and Classify would report
    // success, so these two cases are set by hand.
    if (readTimedOut) {
        response.Failure = THttpFailure::ReadTimeOut;
        response.CurlCode = int(CURLE_OPERATION_TIMEDOUT);
    } else if (aborted) {
        response.Failure = THttpFailure::Other;
        response.CurlCode = int(CURLE_ABORTED_BY_CALLBACK);
    } else {
        Classify(easy, code, exchange, response);
    }
    // Read after failures too: an answer cut in the middle of its body keeps its status beside the
    // failure.
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0)
        response.Status = int(status);
    response.ResolvedMs = PhaseMs(easy, CURLINFO_NAMELOOKUP_TIME_T);
    // Once connected the value is at least 0, even if libcurl reports no measurable connect time
    // and PhaseMs answers -1.
    response.ConnectedMs = exchange.Connected ? std::max<qint64>(PhaseMs(easy, CURLINFO_CONNECT_TIME_T), 0) : -1;
    response.FirstByteMs = PhaseMs(easy, CURLINFO_STARTTRANSFER_TIME_T);
    response.TotalMs = PhaseMs(easy, CURLINFO_TOTAL_TIME_T);
    if (readTimedOut || aborted || response.TotalMs < 0) {
        // Cut by us: libcurl has not closed its clock.
        response.TotalMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }

    // The easy handle must leave the multi handle before it is cleaned up. The header list goes
    // last because the easy handle refers to it without owning it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return response;
}

} // namespace Platform
