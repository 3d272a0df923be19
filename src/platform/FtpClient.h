#pragma once
// One FTP session for one download attempt, on one libcurl easy handle.
//
//   TFtpClient ftp(settings);
//   ftp.OnWork = [&](qint64 Count) { ...; return true; };   // false aborts
//   qint64 size = -1;
//   if (ftp.Size(dir, name, size) && ftp.Get(dir, name, file, offset, 32768)) ...
//   ftp.Quit();                                             // also done by the destructor
//
// The session logs in with the first call, changes to "/" and then, folder by
// folder, to the file's directory (CWD), and keeps the control connection for
// the calls that follow; Quit (or the destructor) sends QUIT. Transfers are
// binary, passive unless the settings say otherwise.
//
// Explicit TLS (AUTH TLS, then PBSZ/PROT P for the data connections) is
// required when asked for: a server that refuses it fails the call rather than
// receiving the account in the clear. The server's certificate is verified
// against TlsName (or Host when TlsName is empty) with the system's trusted
// certificates plus an optional extra CA file.
//
// Proxies: none (0), "USER user@site" through an FTP proxy (1), and an HTTP
// proxy tunnel (8). Any other kind fails every call with an error that says
// so; environment proxy variables are never used.
//
// Time-outs: ConnectTimeoutMs bounds the TCP connect, ReadTimeoutMs every wait
// for a server reply, TransferTimeoutMs a data connection that delivers
// nothing. Time spent inside OnWork (the caller's speed-limit pauses) never
// counts as a stalled transfer: the stall clock restarts when OnWork returns.
//
// Every event runs on the calling thread, inside the call that causes it.
// No text this class produces ever holds the account's or the proxy's password.
#include <QIODevice>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace Platform {

enum class TFtpStatus {
    Resolving,      // about to look the host up
    Connecting,     // about to connect
    Connected,      // the server greeted us
    Disconnecting,  // sending QUIT
    Disconnected,   // the session is closed
    Text,           // a free status text (failures)
    TransferBegins, // the server started sending the file
    Ready,          // the transfer finished
    Aborted,        // the transfer was aborted on request
};

enum class TFtpErrorKind {
    None,
    Socket,          // could not reach the server, or the connection broke
    Reply,           // the server answered a command with an unexpected reply
    ReadTimeout,     // no reply, or no data, within the time-out
    ConnectTimeout,  // the TCP connection did not come up in time
    Aborted,         // Abort() or IsAborted() ended the call
    Unsupported,     // the settings ask for something this client cannot do
    Other,           // anything else (TLS, local file, ...)
};

struct TFtpError
{
    TFtpErrorKind Kind = TFtpErrorKind::None;
    // Socket: the system's error number when known, else libcurl's code;
    // Reply: the server's reply code; Other: libcurl's code.
    int Code = 0;
    // A short name of the error's kind, e.g. "CURLE_60".
    QString Name;
    // The error's own text.
    QString Text;
};

struct TFtpSettings
{
    QString Host;      // the server's address or name: where to connect
    int Port = 21;
    QString TlsName;   // the name the certificate must carry; "" checks Host
    QString UserName;
    QString Password;
    bool Passive = true;
    bool ExplicitTls = false;
    QString CaFile;    // extra trusted certificates (PEM); "" = the system's only

    int ConnectTimeoutMs = 3000;
    int ReadTimeoutMs = 30000;
    int TransferTimeoutMs = 10000;
    int KeepAliveIdleMs = 120000;
    int KeepAliveIntervalMs = 1000;

    int ProxyType = 0;  // 0 none, 1 USER user@site, 8 HTTP tunnel
    QString ProxyHost;
    int ProxyPort = 0;
    QString ProxyUserName;
    QString ProxyPassword;
};

class TFtpClient
{
public:
    explicit TFtpClient(const TFtpSettings &Settings);
    ~TFtpClient();
    TFtpClient(const TFtpClient &) = delete;
    TFtpClient &operator=(const TFtpClient &) = delete;

    std::function<void(TFtpStatus Status, const QString &Text)> OnStatus;
    // The server began sending the file (before the first OnWork).
    std::function<void()> OnWorkBegin;
    // After each chunk was written to the output; Count: bytes of this
    // transfer so far. Answer false to abort the transfer.
    std::function<bool(qint64 Count)> OnWork;
    // Polled at least every 100 ms while a call waits; true aborts the call.
    std::function<bool()> IsAborted;

    // The size of Name in Dir (SIZE), -1 when the server cannot tell.
    // False when the session failed; see Error().
    bool Size(const QString &Dir, const QString &Name, qint64 &FileSize);
    // Downloads Name from Dir and appends it to Output, asking the server to
    // start at byte Offset (REST) when Offset is above 0. ReceiveBuffer: bytes
    // read from the data connection at a time (1 KiB to 512 KiB).
    bool Get(const QString &Dir, const QString &Name, QIODevice &Output, qint64 Offset,
             int ReceiveBuffer);
    // Ends the session (QUIT); errors are ignored. Later calls start a new one.
    void Quit();
    // Asks a running call to stop; safe from any thread.
    void Abort();

    const TFtpError &Error() const { return FError; }

    // Whether Name can be a certificate's DNS name: ASCII labels of letters,
    // digits and hyphens, separated by dots (a display name such as "电信一区"
    // cannot).
    static bool IsHostName(const QString &Name);

    // The text with the session's secrets blotted out.
    QString Scrub(const QString &Text) const;

private:
    struct TCurl;
    enum class TOwnAbort { None, Requested, ConnectTimeout, Stalled, WriteFailed };

    bool Perform(const QString &Dir, const QString &Name, bool BodyWanted);
    bool PrepareHandle();
    QByteArray BuildUrl(const QString &Dir, const QString &Name) const;
    void Classify(int CurlCode);
    void Status(TFtpStatus Value, const QString &Text = QString());
    bool CheckOwnLimits();
    qint64 NowMs() const;

    static size_t HeaderCallback(char *Data, size_t Size, size_t Count, void *Self);
    static size_t WriteCallback(char *Data, size_t Size, size_t Count, void *Self);
    static int ProgressCallback(void *Self, long long DlTotal, long long DlNow, long long UlTotal,
                                long long UlNow);

    TFtpSettings FSettings;
    std::unique_ptr<TCurl> FCurl;
    TFtpError FError;
    std::atomic<bool> FAbortRequested{false};
    TOwnAbort FOwnAbort = TOwnAbort::None;
    QString FWriteErrorText;

    bool FSessionOpen = false;   // a perform ran since the last Quit
    bool FGreeted = false;       // the server has sent its greeting
    bool FDataPhase = false;     // the server has started sending the file
    qint64 FCallStartMs = 0;
    qint64 FLastActivityMs = 0;
    QIODevice *FOutput = nullptr;
    qint64 FCount = 0;
};

} // namespace Platform
