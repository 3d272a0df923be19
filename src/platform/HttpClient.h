#pragma once
// One HTTP exchange with libcurl: a new connection for every call, no cookie
// engine, no proxy from the environment, no redirects followed. Runs on the
// calling thread and blocks it until the exchange has ended.
//
// Time-outs: ConnectTimeOutMs bounds name resolution and connecting;
// ReadTimeOutMs bounds every wait for data once connected (not the whole
// exchange: an answer that keeps trickling in is not cut).
//
// Nothing here logs; request bodies and cookies may hold secrets.
#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <utility>

namespace Platform {

using THttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct THttpRequest
{
    QByteArray Method = "GET";  // "GET" or "POST"
    QString Url;
    THttpHeaders Headers;       // sent as given, after libcurl's own
    QByteArray Body;            // POST only
    int ConnectTimeOutMs = 0;   // 0: libcurl's default
    int ReadTimeOutMs = 0;      // 0: none
    bool KeepBody = true;       // false: the body is counted, not kept
    // When set and it turns true (from any thread), the exchange ends within
    // a fraction of a second as a failure (Other).
    const std::atomic<bool> *Abort = nullptr;
};

enum class THttpFailure {
    None,           // an answer arrived (whatever its status)
    ConnectTimeOut, // not connected within ConnectTimeOutMs
    ReadTimeOut,    // connected, then no data for ReadTimeOutMs
    Socket,         // the connection failed at socket level; SocketError holds errno
    Other,          // anything else (name not resolved, bad address, protocol error, ...)
};

struct THttpResponse
{
    THttpFailure Failure = THttpFailure::None;
    int SocketError = 0;
    int CurlCode = 0;
    int Status = -1;          // HTTP status; -1 when none was received
    THttpHeaders Headers;     // of the final answer, in order
    QByteArray Body;
    qint64 BodyBytes = 0;     // bytes of body received (also when not kept)
    // Milliseconds from the start of the exchange at which each phase ended;
    // -1 when the phase was not reached.
    qint64 ResolvedMs = -1;   // name resolved
    qint64 ConnectedMs = -1;  // connection established
    qint64 FirstByteMs = -1;  // first byte of the answer received
    qint64 TotalMs = -1;      // exchange ended

    // The value of the first header named Name (case-insensitive); "" when none.
    QByteArray Header(const QByteArray &Name) const;
};

THttpResponse HttpExchange(const THttpRequest &Request);

} // namespace Platform
