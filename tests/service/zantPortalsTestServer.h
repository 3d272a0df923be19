#pragma once
// A scriptable HTTP server on loopback for the portal tests: it records every
// request as received and answers each with the next scripted reply (or the
// default one). Replies can be delayed, never come (the connection is held open
// silently), or be a bare close. Also: an address that refuses connections and
// one whose connections are never accepted (a connect time-out).
#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class TTinyHttpServer
{
public:
    struct TReply
    {
        enum TKind { Respond, Hang, Close } Kind = Respond;
        int DelayMs = 0;
        QByteArray Raw;         // the whole answer, status line to body
        bool KeepOpen = false;  // after Raw, hold the connection silently
    };

    struct TRequest
    {
        QByteArray Method;
        QByteArray Path;
        QList<std::pair<QByteArray, QByteArray>> Headers;
        QByteArray Body;
        QByteArray Header(const QByteArray &Name) const;  // "" when missing
        int HeaderCount(const QByteArray &Name) const;
    };

    TTinyHttpServer();
    ~TTinyHttpServer();

    QString Url(const QString &Path = QStringLiteral("/portal.php")) const;
    int Port() const { return FPort; }

    // A status answer with a body and extra header lines ("Name: value").
    static TReply Answer(int Status, const QByteArray &Body, const QList<QByteArray> &Headers = {}, int DelayMs = 0);
    static TReply HangUp() { return {TReply::Hang, 0, {}, true}; }
    static TReply CloseAtOnce() { return {TReply::Close, 0, {}, false}; }
    // The head and the start of the body, then silence.
    static TReply Stall(const QByteArray &Raw) { return {TReply::Respond, 0, Raw, true}; }

    void Push(const TReply &Reply);     // the next request gets this one
    void SetDefault(const TReply &Reply);
    QList<TRequest> Requests() const;
    int RequestCount() const;

private:
    void AcceptLoop();
    void Serve(int Socket);
    TReply NextReply();

    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    std::thread FAcceptor;
    mutable std::mutex FLock;
    std::vector<std::thread> FWorkers;
    std::deque<TReply> FScript;
    TReply FDefault;
    QList<TRequest> FRequests;
};

// An address on loopback where nothing listens: connections are refused.
QString RefusingUrl();

// A listening socket whose queue is full: further connections never complete.
class TBlackHole
{
public:
    TBlackHole();
    ~TBlackHole();
    QString Url() const;

private:
    int FListen = -1;
    int FPort = 0;
    std::vector<int> FFillers;
};
