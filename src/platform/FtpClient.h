#pragma once
// One FTP session for one download attempt, on one libcurl easy handle.
//
//   TFtpClient ftp(settings);
//   ftp.OnWork = [&](qint64 Count) { ...; return true; };   // false aborts
//   qint64 size = -1;
//   if (ftp.Size(dir, name, size) && ftp.Get(dir, name, file, offset, 32768)) ...
//   ftp.Quit();                                             // also done by the destructor
//
// The session logs in with the first call, changes to "/" and then, in one
// step, to the file's directory (CWD), and keeps the control connection for
// the calls that follow; Quit (or the destructor) sends QUIT. Transfers are
// binary, passive (PASV: old servers and venue firewalls do not know EPSV)
// unless the settings say otherwise. Get asks no size of its own: a transfer
// runs until the server closes it, and one that the server ends early without
// an error reply is not an error (the caller sees the short file and resumes).
//
// An account or address that could change what is sent to the server (a
// control character in a name or password, a host that is no host name or
// address) is refused before anything is sent.
//
// Explicit TLS (AUTH TLS, then PBSZ/PROT P for the data connections) is
// required when asked for: a server that refuses it fails the call rather than
// receiving the account in the clear. The server's certificate is verified
// against TlsName (or Host when TlsName is empty) with the system's trusted
// certificates plus an optional extra CA file. With a TlsPinFile, a
// certificate that does not verify (self-signed) is trusted on first use: its
// public key is remembered per server (name and port), and later a server
// showing another key is refused before the login; the refusal carries both
// keys, and the pin file notes the new one as offered until the operator
// accepts or forgets it (see TlsPins.h). The client never trusts it itself.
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
#include <vector>

// OpenSSL's X509_STORE_CTX, for the certificate check's signature.
struct x509_store_ctx_st;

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
    BadAccount,      // a control character in a user name or password: nothing sent
    BadAddress,      // the server's address is no host name or IP address: nothing sent
    KeyChanged,      // the TLS server shows another key than the one remembered
    DiskFull,        // the output could not be written: no space left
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
    // The numbers the code was chosen from, for callers that map failures
    // themselves: libcurl's code, the server's last reply code and the
    // system's error number of the socket; 0 when none.
    int CurlCode = 0;
    int ReplyCode = 0;
    int OsErrno = 0;
    // KeyChanged: the server as the pin file names it ("name:port") and the
    // SHA-256 of the key remembered for it and of the key it showed.
    QString KeyServer{};
    QByteArray KeyRemembered{};
    QByteArray KeyShown{};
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
    // Where the keys of servers trusted on first use are kept; "" = only
    // certificates that verify are accepted.
    QString TlsPinFile;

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
    // After a read's worth of data was written to the output; Count: bytes
    // of this transfer so far, all of them in the output. libcurl hands
    // received data over in pieces of at most 16 KiB; the client writes them
    // and OnWork hears of them once ReceiveBuffer bytes have come, and
    // whenever the client is about to wait for more (so neither the output
    // nor a caller's count is behind while nothing arrives), not after every
    // piece: one write a read, and a caller that pauses in OnWork to keep a
    // speed limit wakes once a read. Answer false to abort the transfer.
    std::function<bool(qint64 Count)> OnWork;
    // Polled at least every 100 ms while a call waits; true aborts the call.
    std::function<bool()> IsAborted;

    // The size of Name in Dir (SIZE), -1 when the server cannot tell.
    // False when the session failed; see Error().
    bool Size(const QString &Dir, const QString &Name, qint64 &FileSize);
    // The modification time (MDTM, seconds since 1970) Size learnt; -1 when
    // the server did not tell.
    qint64 FileTime() const { return FFileTime; }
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

    // The text with the session's secrets blotted out where they can appear:
    // a PASS command, the password part of an address, and the password as a
    // word of its own (never inside another word).
    QString Scrub(const QString &Text) const;
    // Why the settings cannot be used safely ("" when they can): the kind
    // (BadAccount, BadAddress) in Kind.
    static QString CheckSettings(const TFtpSettings &Settings, TFtpErrorKind &Kind);
    // Whether Text is an IPv4 or IPv6 address literal (IPv6 with or without brackets).
    static bool IsAddressLiteral(const QString &Text);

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
    static int SslContextCallback(void *Easy, void *SslContext, void *Self);
    static int CertificateCallback(x509_store_ctx_st *Store, void *Self);
    // The name the certificate is checked against, and the server's key in the pin file.
    QString TlsCheckName() const;

    TFtpSettings FSettings;
    std::unique_ptr<TCurl> FCurl;
    TFtpError FError;
    std::atomic<bool> FAbortRequested{false};
    TOwnAbort FOwnAbort = TOwnAbort::None;
    QString FWriteErrorText;
    bool FWriteDiskFull = false;
    qint64 FFileTime = -1;

    bool FKeyChanged = false;    // the certificate check refused a changed key
    QString FKeyServer;          // ... of this server,
    QByteArray FKeyRemembered;   // which is remembered with this key
    QByteArray FKeyShown;        // and showed this one
    bool FSessionOpen = false;   // a perform ran since the last Quit
    bool FGreeted = false;       // the server has sent its greeting
    bool FDataPhase = false;     // the server has started sending the file
    qint64 FCallStartMs = 0;
    qint64 FLastActivityMs = 0;
    QIODevice *FOutput = nullptr;
    qint64 FCount = 0;
    qint64 FUnreported = 0;      // bytes received since the last OnWork
    qint64 FReportEvery = 0;     // Get's ReceiveBuffer
    std::vector<char> FPending;  // received, not yet written to FOutput
    // Writes FPending to FOutput; false (FOwnAbort WriteFailed) when it
    // did not all go.
    bool FlushPending();
    // Writes what came since the last OnWork and calls it; false when the
    // write failed or the caller aborts (FOwnAbort says which).
    bool ReportWork();
};

// The Windows socket error number (WSA...) of a system error number, as the
// service's error reports carry them; 0 when Windows has none for it.
int WindowsSocketNumberOf(int Errno);

} // namespace Platform
