/*
 * Provides a scripted HTTP server on loopback, together with two kinds of address that fail while
 * connecting. An acceptor thread starts a worker thread for every accepted connection; the worker
 * reads one request, records it, takes the next reply from the script and closes the socket when
 * it is done. The test thread and the workers share the script, the default reply and the recorded
 * requests under FLock. FStopping ends the loops, and their waits are cut into short slices so
 * that the destructor can join the threads promptly.
 */
#include "zantPortalsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// Binds to port 0 so that the kernel picks a free port, then reads the choice back into Port. On
// failure it returns -1 and leaves Port as it was.
int ListenOnLoopback(int Backlog, int &Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, Backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    Port = ntohs(address.sin_port);
    return fd;
}

// Waits until Socket is readable or closed; false on time-out or stop.
bool WaitReadable(int Socket, const std::atomic<bool> &Stopping, int TimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Stopping.load()) {
        pollfd entry{Socket, POLLIN, 0};
        // poll also reports a hang-up or an error here, so true does not promise data; the recv or
        // accept4 that follows has to tell. The 50 ms slice bounds how late a stop is noticed.
        if (::poll(&entry, 1, 50) > 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
    return false;
}

} // namespace

QByteArray TTinyHttpServer::TRequest::Header(const QByteArray &Name) const
{
    for (const auto &[name, value] : Headers)
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

int TTinyHttpServer::TRequest::HeaderCount(const QByteArray &Name) const
{
    int count = 0;
    for (const auto &[name, value] : Headers)
        if (name.compare(Name, Qt::CaseInsensitive) == 0)
            ++count;
    return count;
}

TTinyHttpServer::TTinyHttpServer()
{
    // FDefault and FListen must be set before the thread starts, since it reads FListen without a
    // lock.
    FDefault = Answer(200, "{}");
    FListen = ListenOnLoopback(64, FPort);
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

TTinyHttpServer::~TTinyHttpServer()
{
    FStopping.store(true);
    // The acceptor goes first: once it has ended, nothing adds to FWorkers any more.
    FAcceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(FLock);
        // The workers are joined outside the lock, because Serve takes FLock itself and a join
        // under it would deadlock.
        workers.swap(FWorkers);
    }
    for (std::thread &worker : workers)
        worker.join();
    if (FListen >= 0)
        ::close(FListen);
}

QString TTinyHttpServer::Url(const QString &Path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(Path);
}

TTinyHttpServer::TReply TTinyHttpServer::Answer(int Status, const QByteArray &Body, const QList<QByteArray> &Headers,
                                                int DelayMs)
{
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(Status) + " Whatever\r\n";
    for (const QByteArray &header : Headers)
        raw += header + "\r\n";
    raw += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(Body.size())
        + "\r\nConnection: close\r\n\r\n" + Body;
    return {TReply::Respond, DelayMs, raw, false};
}

void TTinyHttpServer::Push(const TReply &Reply)
{
    std::lock_guard lock(FLock);
    FScript.push_back(Reply);
}

void TTinyHttpServer::SetDefault(const TReply &Reply)
{
    std::lock_guard lock(FLock);
    FDefault = Reply;
}

QList<TTinyHttpServer::TRequest> TTinyHttpServer::Requests() const
{
    std::lock_guard lock(FLock);
    return FRequests;
}

int TTinyHttpServer::RequestCount() const
{
    std::lock_guard lock(FLock);
    return int(FRequests.size());
}

TTinyHttpServer::TReply TTinyHttpServer::NextReply()
{
    std::lock_guard lock(FLock);
    if (FScript.empty())
        return FDefault;
    TReply reply = FScript.front();
    FScript.pop_front();
    return reply;
}

void TTinyHttpServer::AcceptLoop()
{
    while (!FStopping.load()) {
        if (!WaitReadable(FListen, FStopping, 1000000))
            continue;
        const int socket = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard lock(FLock);
        FWorkers.emplace_back([this, socket] { Serve(socket); });
    }
}

void TTinyHttpServer::Serve(int Socket)
{
    QByteArray data;
    qsizetype headerEnd = -1;
    qsizetype contentLength = 0;
    char buffer[4096];
    while (!FStopping.load()) {
        // The 4 is the length of the blank-line marker: a head of 100 bytes with Content-Length 20
        // is complete at 124 bytes.
        if (headerEnd >= 0 && data.size() >= headerEnd + 4 + contentLength)
            break;
        if (!WaitReadable(Socket, FStopping, 5000))
            break;
        const ssize_t got = ::recv(Socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        data.append(buffer, got);
        if (headerEnd < 0 && (headerEnd = data.indexOf("\r\n\r\n")) >= 0) {
            for (const QByteArray &line : data.left(headerEnd).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    contentLength = line.mid(15).trimmed().toLongLong();
        }
    }
    if (headerEnd >= 0) {
        TRequest request;
        const QList<QByteArray> lines = data.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.Method = first.value(0);
        request.Path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            // Splits at the first colon only, so "Name: a:b" keeps the whole value "a:b".
            if (colon > 0)
                request.Headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        request.Body = data.mid(headerEnd + 4, contentLength);
        {
            std::lock_guard lock(FLock);
            // Recorded before the reply goes out, so a client that has its answer already finds
            // the request in Requests(). NextReply locks FLock itself and must stay outside this
            // block.
            FRequests.append(request);
        }
        const TReply reply = NextReply();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.DelayMs);
        while (!FStopping.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // MSG_NOSIGNAL turns a write to a client that has gone into an error return instead of a
        // SIGPIPE that would end the process.
        if (reply.Kind == TReply::Respond)
            ::send(Socket, reply.Raw.constData(), size_t(reply.Raw.size()), MSG_NOSIGNAL);
        if (reply.KeepOpen) {
            // Say nothing until the client gives up (or the server stops).
            while (!FStopping.load()) {
                pollfd entry{Socket, POLLIN, 0};
                if (::poll(&entry, 1, 50) > 0 && ::recv(Socket, buffer, sizeof buffer, 0) <= 0)
                    break;
            }
        }
    }
    ::shutdown(Socket, SHUT_RDWR);
    ::close(Socket);
}

QString RefusingUrl()
{
    int port = 0;
    const int fd = ListenOnLoopback(1, port);
    ::close(fd);  // the port is free again: nothing listens there
    return QStringLiteral("http://127.0.0.1:%1/portal.php").arg(port);
}

TBlackHole::TBlackHole()
{
    FListen = ListenOnLoopback(0, FPort);
    // Fill the accept queue; once it is full the kernel drops new SYNs.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connect would otherwise wait inside the constructor for the
        // connections that the full queue never completes.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(FPort));
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        FFillers.push_back(fd);
    }
    // The connects go on in the background; this gives them time to fill the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TBlackHole::~TBlackHole()
{
    for (int fd : FFillers)
        ::close(fd);
    ::close(FListen);
}

QString TBlackHole::Url() const
{
    return QStringLiteral("http://127.0.0.1:%1/portal.php").arg(FPort);
}
