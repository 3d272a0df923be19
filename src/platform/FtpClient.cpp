#include "FtpClient.h"

#include "TlsPins.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>

namespace Platform {

namespace {

// The progress callback's signature, checked against libcurl's.
static_assert(sizeof(curl_off_t) == sizeof(long long));

QByteArray HostForUrl(const QString &Host)
{
    // IPv6 literals need brackets in URLs and in CONNECT_TO entries.
    if (Host.contains(u':') && !Host.startsWith(u'['))
        return '[' + Host.toUtf8() + ']';
    return Host.toUtf8();
}

// The service's error reports carry the Windows socket error numbers; where a
// system error has no such number, its own number goes.
int WindowsSocketError(int Errno)
{
    const int number = WindowsSocketNumberOf(Errno);
    return number != 0 ? number : Errno;
}

bool IsSocketError(int Code)
{
    switch (Code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

bool IsReplyError(int Code)
{
    switch (Code) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_QUOTE_ERROR:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_USE_SSL_FAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_PRET_FAILED:
        return true;
    default:
        return false;
    }
}

// The system's trusted certificates followed by the extra file, as one PEM blob.
QByteArray TrustedCertificates(CURL *Easy, const QString &ExtraFile)
{
    QByteArray pem;
    char *systemFile = nullptr;
    if (curl_easy_getinfo(Easy, CURLINFO_CAINFO, &systemFile) == CURLE_OK && systemFile) {
        QFile file(QFile::decodeName(systemFile));
        if (file.open(QIODevice::ReadOnly))
            pem = file.readAll();
    }
    QFile extra(ExtraFile);
    if (extra.open(QIODevice::ReadOnly))
        pem += '\n' + extra.readAll();
    return pem;
}

} // namespace

int WindowsSocketNumberOf(int Errno)
{
    switch (Errno) {
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ECONNRESET:
    case EPIPE:  // written into a connection the peer had reset
        return 10054;
    case ECONNABORTED:
        return 10053;
    case ENETUNREACH:
        return 10051;
    case EHOSTUNREACH:
        return 10065;
    case ENETDOWN:
        return 10050;
    case EHOSTDOWN:
        return 10064;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETRESET:
        return 10052;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    default:
        return 0;
    }
}

struct TFtpClient::TCurl
{
    CURL *Easy = nullptr;
    CURLM *Multi = nullptr;
    curl_slist *ConnectTo = nullptr;
    QElapsedTimer Clock;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    ~TCurl()
    {
        // Cleaning the multi handle closes its cached control connection, which
        // sends QUIT.
        if (Easy)
            curl_easy_cleanup(Easy);
        if (Multi)
            curl_multi_cleanup(Multi);
        if (ConnectTo)
            curl_slist_free_all(ConnectTo);
    }
};

TFtpClient::TFtpClient(const TFtpSettings &Settings) : FSettings(Settings)
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised);
}

TFtpClient::~TFtpClient()
{
    Quit();
}

qint64 TFtpClient::NowMs() const
{
    return FCurl ? FCurl->Clock.elapsed() : 0;
}

QString TFtpClient::Scrub(const QString &Text) const
{
    QString result = Text;
    // The PASS command, whatever it carried (the command as sent: upper case,
    // so that English words such as "pass phrase" stay).
    static const QRegularExpression pass(QStringLiteral("\\bPASS[ \\t]+[^\\r\\n]*"));
    result.replace(pass, QStringLiteral("PASS ******"));
    // The password part of an address: scheme://user:password@host.
    static const QRegularExpression userInfo(QStringLiteral("(://[^/@:\\s]*:)[^/@\\s]*@"));
    result.replace(userInfo, QStringLiteral("\\1******@"));
    // Where a message quotes the secret (as given, or percent-encoded as
    // libcurl may quote it): only as a word of its own, so that a short
    // password does not garble every text that happens to contain it.
    for (const QString &secret : {FSettings.Password, FSettings.ProxyPassword}) {
        if (secret.isEmpty())
            continue;
        QStringList forms{secret};
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        if (encoded != secret)
            forms << encoded;
        for (const QString &form : forms) {
            const QRegularExpression word(QStringLiteral("(?<![\\w])") + QRegularExpression::escape(form)
                                          + QStringLiteral("(?![\\w])"),
                                          QRegularExpression::UseUnicodePropertiesOption);
            result.replace(word, QStringLiteral("******"));
        }
    }
    return result;
}

bool TFtpClient::IsAddressLiteral(const QString &Text)
{
    QString text = Text;
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    const QByteArray latin = text.toLatin1();
    if (latin.isEmpty() || QString::fromLatin1(latin) != text)
        return false;
    unsigned char address[16];
    return ::inet_pton(AF_INET, latin.constData(), address) == 1
        || ::inet_pton(AF_INET6, latin.constData(), address) == 1;
}

QString TFtpClient::CheckSettings(const TFtpSettings &Settings, TFtpErrorKind &Kind)
{
    // A line break in a name or password would end the USER or PASS command
    // and run whatever follows as further commands of this login.
    const auto hasControl = [](const QString &Text) {
        return std::any_of(Text.begin(), Text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    };
    for (const QString *text : {&Settings.UserName, &Settings.Password, &Settings.ProxyUserName,
                                &Settings.ProxyPassword}) {
        if (hasControl(*text)) {
            Kind = TFtpErrorKind::BadAccount;
            return text == &Settings.UserName || text == &Settings.ProxyUserName
                ? QStringLiteral("the user name holds a control character")
                : QStringLiteral("the password holds a control character");
        }
    }
    // The host becomes part of an address: "@", "/", "#" and the like would
    // make it another server, another path or another user.
    const auto hostOk = [](const QString &Host) { return IsHostName(Host) || IsAddressLiteral(Host); };
    if (!hostOk(Settings.Host)) {
        Kind = TFtpErrorKind::BadAddress;
        return QStringLiteral("the server address is not a host name or IP address");
    }
    if (!Settings.TlsName.isEmpty() && !hostOk(Settings.TlsName)) {
        Kind = TFtpErrorKind::BadAddress;
        return QStringLiteral("the server name is not a host name");
    }
    if (Settings.ProxyType != 0 && !hostOk(Settings.ProxyHost)) {
        Kind = TFtpErrorKind::BadAddress;
        return QStringLiteral("the proxy address is not a host name or IP address");
    }
    Kind = TFtpErrorKind::None;
    return QString();
}

bool TFtpClient::IsHostName(const QString &Name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return pattern.match(Name).hasMatch();
}

void TFtpClient::Status(TFtpStatus Value, const QString &Text)
{
    if (OnStatus)
        OnStatus(Value, Scrub(Text));
}

void TFtpClient::Abort()
{
    FAbortRequested = true;
}

QByteArray TFtpClient::BuildUrl(const QString &Dir, const QString &Name) const
{
    QByteArray host;
    int port = FSettings.Port > 0 ? FSettings.Port : 21;
    if (FSettings.ProxyType == 1) {
        host = HostForUrl(FSettings.ProxyHost);
        port = FSettings.ProxyPort > 0 ? FSettings.ProxyPort : 21;
    } else if (FSettings.ExplicitTls && !FSettings.TlsName.isEmpty()) {
        host = HostForUrl(FSettings.TlsName);
    } else {
        host = HostForUrl(FSettings.Host);
    }
    // "%2F" first: CWD "/" and then one CWD per folder, whatever the login folder.
    QByteArray url = "ftp://" + host + ':' + QByteArray::number(port) + "/%2F";
    for (const QString &part : Dir.split(u'/', Qt::SkipEmptyParts))
        url += QUrl::toPercentEncoding(part) + '/';
    url += QUrl::toPercentEncoding(Name);
    return url;
}

bool TFtpClient::PrepareHandle()
{
    if (FCurl)
        return true;
    auto curl = std::make_unique<TCurl>();
    curl->Easy = curl_easy_init();
    curl->Multi = curl_multi_init();
    if (!curl->Easy || !curl->Multi)
        return false;
    curl->Clock.start();
    CURL *e = curl->Easy;

    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl->ErrorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TFtpClient::HeaderCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TFtpClient::WriteCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TFtpClient::ProgressCallback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    // Credentials travel only as options, never inside the URL.
    QString user = FSettings.UserName;
    if (FSettings.ProxyType == 1) {
        user += u'@' + FSettings.Host;
        if (FSettings.Port > 0 && FSettings.Port != 21)
            user += u':' + QString::number(FSettings.Port);
    }
    curl_easy_setopt(e, CURLOPT_USERNAME, user.toUtf8().constData());
    curl_easy_setopt(e, CURLOPT_PASSWORD, FSettings.Password.toUtf8().constData());

    // One CWD to the folder; the "CWD /" before it goes as a command of its
    // own at the start of the session (Perform). The path is taken as it is:
    // folded "..", libcurl would drop the leading "/" of "/../x".
    curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 0L);
    if (!FSettings.Passive)
        curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, 0L);

    // The whole login (TCP connect, greeting, TLS, USER/PASS) may take one
    // connect time-out plus one reply time-out; the TCP connect alone is held
    // to the connect time-out by CheckOwnLimits.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::max(1, FSettings.ConnectTimeoutMs) + std::max(0, FSettings.ReadTimeoutMs)));
    curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     long(std::max(1, (FSettings.ReadTimeoutMs + 999) / 1000)));
    // No low-speed limit: the caller's own pauses would count as a slow link.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, long(std::max(1, FSettings.KeepAliveIdleMs / 1000)));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, long(std::max(1, FSettings.KeepAliveIntervalMs / 1000)));

    if (FSettings.ExplicitTls) {
        curl_easy_setopt(e, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(e, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        if (FSettings.TlsPinFile.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        } else {
            // The whole decision (chain and name, else the remembered key) is
            // CertificateCallback's, during the handshake: before the login.
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TFtpClient::SslContextCallback);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
        }
        if (!FSettings.CaFile.isEmpty()) {
            const QByteArray pem = TrustedCertificates(e, FSettings.CaFile);
            curl_blob blob{const_cast<char *>(pem.constData()), size_t(pem.size()), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (FSettings.ProxyType != 1 && !FSettings.TlsName.isEmpty()) {
            // Connect to the given address but verify the certificate's name.
            const int port = FSettings.Port > 0 ? FSettings.Port : 21;
            const QByteArray entry = HostForUrl(FSettings.TlsName) + ':' + QByteArray::number(port) + ':'
                + HostForUrl(FSettings.Host) + ':' + QByteArray::number(port);
            curl->ConnectTo = curl_slist_append(nullptr, entry.constData());
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, curl->ConnectTo);
        }
    }

    if (FSettings.ProxyType == 8) {
        const QByteArray proxy = "http://" + HostForUrl(FSettings.ProxyHost) + ':'
            + QByteArray::number(FSettings.ProxyPort > 0 ? FSettings.ProxyPort : 8080);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.constData());
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        // The header callback is for the FTP server's replies only.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!FSettings.ProxyUserName.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, FSettings.ProxyUserName.toUtf8().constData());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, FSettings.ProxyPassword.toUtf8().constData());
        }
    } else {
        // "" turns off the proxies of the environment as well.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    }

    FCurl = std::move(curl);
    return true;
}

void TFtpClient::Quit()
{
    if (!FCurl)
        return;
    const bool open = FSessionOpen;
    if (open)
        Status(TFtpStatus::Disconnecting);
    FCurl.reset();
    FSessionOpen = false;
    FGreeted = false;
    if (open)
        Status(TFtpStatus::Disconnected);
}

bool TFtpClient::Size(const QString &Dir, const QString &Name, qint64 &FileSize)
{
    FileSize = -1;
    FFileTime = -1;
    // MDTM beside SIZE: where the server answers it, a file replaced by
    // another of the same size still shows.
    if (PrepareHandle())
        curl_easy_setopt(FCurl->Easy, CURLOPT_FILETIME, 1L);
    const bool performed = Perform(Dir, Name, false);
    if (FCurl)
        curl_easy_setopt(FCurl->Easy, CURLOPT_FILETIME, 0L);
    if (!performed) {
        // A file the server does not know is not a broken session: its size is
        // unknown and the transfer itself will report the missing file.
        if (FError.Kind != TFtpErrorKind::Reply || FError.Code != 550)
            return false;
        FError = {};
        return true;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(FCurl->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        FileSize = length >= 0 ? qint64(length) : -1;
    curl_off_t time = -1;
    if (curl_easy_getinfo(FCurl->Easy, CURLINFO_FILETIME_T, &time) == CURLE_OK)
        FFileTime = time >= 0 ? qint64(time) : -1;
    return true;
}

bool TFtpClient::Get(const QString &Dir, const QString &Name, QIODevice &Output, qint64 Offset,
                     int ReceiveBuffer)
{
    if (!PrepareHandle()) {
        FError = {TFtpErrorKind::Other, CURLE_FAILED_INIT, QStringLiteral("CURLE_2"),
                  QStringLiteral("libcurl could not be initialised")};
        return false;
    }
    FReportEvery = std::clamp(ReceiveBuffer, 1024, 512 * 1024);
    // A read's worth and the piece that completes it.
    FPending.reserve(size_t(FReportEvery) + CURL_MAX_WRITE_SIZE);
    curl_easy_setopt(FCurl->Easy, CURLOPT_BUFFERSIZE, long(FReportEvery));
    // The caller asked the size already (Size): no second SIZE before RETR.
    // The transfer then ends where the server closes it, and the server's
    // closing reply tells a complete file (226) from a cut one (426, 451).
    // Without a size libcurl would not send REST itself: it goes just before
    // RETR as a command of ours.
    curl_easy_setopt(FCurl->Easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(FCurl->Easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
    curl_slist *rest = Offset > 0
        ? curl_slist_append(nullptr, QByteArray("REST " + QByteArray::number(Offset)).constData())
        : nullptr;
    curl_easy_setopt(FCurl->Easy, CURLOPT_PREQUOTE, rest);
    FOutput = &Output;
    bool ok = Perform(Dir, Name, true);
    FOutput = nullptr;
    curl_easy_setopt(FCurl->Easy, CURLOPT_PREQUOTE, nullptr);
    curl_slist_free_all(rest);
    curl_easy_setopt(FCurl->Easy, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    if (!ok && FError.Kind == TFtpErrorKind::None) {
        // Ended short without an error reply: not an error of the session;
        // the caller sees the short output and resumes from it.
        ok = true;
        Status(TFtpStatus::Text, QStringLiteral("transfer ended after %1 bytes").arg(FCount));
    }
    if (ok)
        Status(TFtpStatus::Ready);
    return ok;
}

bool TFtpClient::Perform(const QString &Dir, const QString &Name, bool BodyWanted)
{
    FError = {};
    FOwnAbort = TOwnAbort::None;
    FWriteDiskFull = false;
    FDataPhase = false;
    FCount = 0;
    FUnreported = 0;
    FPending.clear();
    if (FSettings.ProxyType != 0 && FSettings.ProxyType != 1 && FSettings.ProxyType != 8) {
        FError = {TFtpErrorKind::Unsupported, FSettings.ProxyType, QStringLiteral("ERR-PROXYTYPE"),
                  QStringLiteral("proxy type %1 is not supported (0 none, 1 USER user@site, 8 HTTP tunnel)")
                      .arg(FSettings.ProxyType)};
        Status(TFtpStatus::Text, FError.Text);
        return false;
    }
    if (!PrepareHandle()) {
        FError = {TFtpErrorKind::Other, CURLE_FAILED_INIT, QStringLiteral("CURLE_2"),
                  QStringLiteral("libcurl could not be initialised")};
        return false;
    }
    CURL *e = FCurl->Easy;
    CURLM *m = FCurl->Multi;
    curl_easy_setopt(e, CURLOPT_URL, BuildUrl(Dir, Name).constData());
    curl_easy_setopt(e, CURLOPT_NOBODY, BodyWanted ? 0L : 1L);
    FCurl->ErrorBuffer[0] = 0;

    {
        TFtpErrorKind kind = TFtpErrorKind::None;
        const QString why = CheckSettings(FSettings, kind);
        if (!why.isEmpty()) {
            FError = {kind, 1, kind == TFtpErrorKind::BadAccount ? QStringLiteral("ERR-ACCOUNT")
                                                                  : QStringLiteral("ERR-ADDRESS"), why};
            Status(TFtpStatus::Text, QStringLiteral("[%1] %2").arg(FError.Name, FError.Text));
            return false;
        }
    }
    // "CWD /" once at the start of the session, before the one CWD to the
    // folder; later calls of the session find the folder current already.
    curl_slist *quote = nullptr;
    if (!FSessionOpen) {
        FSessionOpen = true;
        FGreeted = false;
        quote = curl_slist_append(nullptr, "CWD /");
        Status(TFtpStatus::Resolving);
        Status(TFtpStatus::Connecting);
    }
    curl_easy_setopt(e, CURLOPT_QUOTE, quote);
    FKeyChanged = false;
    FCallStartMs = NowMs();
    FLastActivityMs = FCallStartMs;

    // The multi interface lets us look at the abort request and our own time
    // limits every 100 ms, whatever libcurl is waiting for.
    CURLcode code = CURLE_OK;
    bool finished = false;
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        finished = true;
    }
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        // What came in this pass reaches the caller before the next wait
        // (and before the end of the transfer is reported).
        if (FUnreported > 0 && !ReportWork()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                code = msg->data.result;
                finished = true;
            }
        }
        if (finished)
            break;
        if (CheckOwnLimits()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
    // Whatever a pass that ended the call left is written too; a transfer
    // whose last bytes cannot be written has failed.
    if (FOutput && !FlushPending() && code == CURLE_OK)
        code = CURLE_WRITE_ERROR;
    curl_multi_remove_handle(m, e);
    curl_easy_setopt(e, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);

    if (code == CURLE_OK && FOwnAbort == TOwnAbort::None)
        return true;
    Classify(code);
    if (FError.Kind == TFtpErrorKind::None)
        return false;  // a short transfer; Get decides
    if (FError.Kind == TFtpErrorKind::Aborted)
        Status(TFtpStatus::Aborted);
    else
        Status(TFtpStatus::Text, QStringLiteral("[%1] %2").arg(FError.Name, FError.Text));
    return false;
}

bool TFtpClient::CheckOwnLimits()
{
    if (FOwnAbort != TOwnAbort::None)
        return true;
    if (FAbortRequested || (IsAborted && IsAborted())) {
        FOwnAbort = TOwnAbort::Requested;
        return true;
    }
    const qint64 now = NowMs();
    if (!FGreeted && FSettings.ConnectTimeoutMs > 0 && now - FCallStartMs > FSettings.ConnectTimeoutMs) {
        curl_off_t connectTime = 0;
        curl_easy_getinfo(FCurl->Easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        if (connectTime == 0) {
            FOwnAbort = TOwnAbort::ConnectTimeout;
            return true;
        }
    }
    if (FDataPhase && FSettings.TransferTimeoutMs > 0 && now - FLastActivityMs > FSettings.TransferTimeoutMs) {
        FOwnAbort = TOwnAbort::Stalled;
        return true;
    }
    return false;
}

void TFtpClient::Classify(int CurlCode)
{
    const QString curlText = FCurl && FCurl->ErrorBuffer[0]
        ? QString::fromUtf8(FCurl->ErrorBuffer)
        : QString::fromUtf8(curl_easy_strerror(CURLcode(CurlCode)));
    switch (FOwnAbort) {
    case TOwnAbort::Requested:
        FError = {TFtpErrorKind::Aborted, 0, QStringLiteral("ABORT"), QStringLiteral("transfer aborted")};
        return;
    case TOwnAbort::ConnectTimeout:
        FError = {TFtpErrorKind::ConnectTimeout, 0, QStringLiteral("CURLE_28"),
                  QStringLiteral("no connection within %1 ms").arg(FSettings.ConnectTimeoutMs)};
        return;
    case TOwnAbort::Stalled:
        FError = {TFtpErrorKind::ReadTimeout, 0, QStringLiteral("CURLE_28"),
                  QStringLiteral("no data for %1 ms").arg(FSettings.TransferTimeoutMs)};
        return;
    case TOwnAbort::WriteFailed:
        FError = {FWriteDiskFull ? TFtpErrorKind::DiskFull : TFtpErrorKind::Other, CURLE_WRITE_ERROR,
                  QStringLiteral("CURLE_23"), QStringLiteral("writing the data file failed: %1").arg(FWriteErrorText)};
        return;
    case TOwnAbort::None:
        break;
    }
    FError.Name = QStringLiteral("CURLE_%1").arg(CurlCode);
    FError.Text = Scrub(curlText);
    long osErrno = 0;
    long reply = 0;
    if (FCurl) {
        curl_easy_getinfo(FCurl->Easy, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(FCurl->Easy, CURLINFO_RESPONSE_CODE, &reply);
    }
    FError.CurlCode = CurlCode;
    FError.ReplyCode = int(reply);
    FError.OsErrno = int(osErrno);
    if (FKeyChanged) {
        FError.Kind = TFtpErrorKind::KeyChanged;
        FError.Name = QStringLiteral("ERR-TLSKEY");
        FError.Code = 1;
        FError.Text = QStringLiteral("the server %1 shows another TLS key than the one remembered for it "
                                     "(remembered %2, shown %3)")
                          .arg(FKeyServer, TlsFingerprint(FKeyRemembered), TlsFingerprint(FKeyShown));
        FError.KeyServer = FKeyServer;
        FError.KeyRemembered = FKeyRemembered;
        FError.KeyShown = FKeyShown;
        return;
    }
    if (CurlCode == CURLE_PARTIAL_FILE) {
        // The server's own closing reply decides: 426 or 451 after a cut is a
        // reply; a data connection that just ended early is a short transfer,
        // not an error (Kind stays None).
        if (reply >= 400) {
            FError.Kind = TFtpErrorKind::Reply;
            FError.Code = int(reply);
        } else {
            FError.Kind = TFtpErrorKind::None;
            FError.Code = 0;
        }
    } else if (CurlCode == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connectTime = 0;
        if (FCurl)
            curl_easy_getinfo(FCurl->Easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        FError.Kind = (connectTime == 0 && !FGreeted) ? TFtpErrorKind::ConnectTimeout
                                                      : TFtpErrorKind::ReadTimeout;
        FError.Code = 0;
    } else if (IsSocketError(CurlCode)) {
        FError.Kind = TFtpErrorKind::Socket;
        if (osErrno != 0)
            FError.Code = WindowsSocketError(int(osErrno));
        else if (CurlCode == CURLE_COULDNT_RESOLVE_HOST || CurlCode == CURLE_COULDNT_RESOLVE_PROXY)
            FError.Code = 11001;  // host not found
        else
            FError.Code = CurlCode;
    } else if (IsReplyError(CurlCode)) {
        FError.Kind = TFtpErrorKind::Reply;
        FError.Code = reply != 0 ? int(reply) : CurlCode;
    } else {
        FError.Kind = TFtpErrorKind::Other;
        FError.Code = CurlCode;
    }
}

// Runs inside curl_multi_perform, on the calling thread.
size_t TFtpClient::HeaderCallback(char *Data, size_t Size, size_t Count, void *Self)
{
    auto *self = static_cast<TFtpClient *>(Self);
    const size_t length = Size * Count;
    const QByteArray line(Data, qsizetype(length));
    if (!self->FGreeted) {
        self->FGreeted = true;
        self->Status(TFtpStatus::Connected);
    }
    // Final reply lines read "NNN text"; continuation lines "NNN-text" or others.
    if (line.size() >= 4 && line[3] == ' ' && self->FOutput) {
        const QByteArray code = line.left(3);
        if ((code == "150" || code == "125") && !self->FDataPhase) {
            self->FDataPhase = true;
            self->FLastActivityMs = self->NowMs();
            self->Status(TFtpStatus::TransferBegins);
            if (self->OnWorkBegin)
                self->OnWorkBegin();
        }
    }
    return length;
}

// Runs inside curl_multi_perform, on the calling thread, for every chunk.
size_t TFtpClient::WriteCallback(char *Data, size_t Size, size_t Count, void *Self)
{
    auto *self = static_cast<TFtpClient *>(Self);
    const size_t length = Size * Count;
    if (!self->FOutput)
        return length;
    if (!self->FDataPhase) {
        // A server may send data without a preliminary reply we recognised.
        self->FDataPhase = true;
        if (self->OnWorkBegin)
            self->OnWorkBegin();
    }
    // The pieces of one read come one after the other: they go out and the
    // caller hears of them together (ReportWork), once a read's worth has
    // come or the pass ends. One write of a read costs the file system far
    // less than a write per piece (per GB on ext4 about 0.3 s against 0.5 s
    // of CPU); the copy into FPending costs a fraction of the difference.
    self->FPending.insert(self->FPending.end(), Data, Data + length);
    self->FCount += qint64(length);
    self->FUnreported += qint64(length);
    if (self->FUnreported >= self->FReportEvery) {
        if (!self->ReportWork())
            return 0;
    } else {
        self->FLastActivityMs = self->NowMs();
        if (self->FAbortRequested) {
            // What came is kept: a resume goes on after it.
            self->FlushPending();
            self->FOwnAbort = TOwnAbort::Requested;
            return 0;
        }
    }
    return length;
}

bool TFtpClient::FlushPending()
{
    if (FPending.empty())
        return true;
    const qint64 length = qint64(FPending.size());
    errno = 0;
    const qint64 written = FOutput->write(FPending.data(), length);
    FPending.clear();  // keeps its capacity for the next read
    if (written == length)
        return true;
    const int writeErrno = errno;
    FOwnAbort = TOwnAbort::WriteFailed;
    FWriteErrorText = FOutput->errorString();
    // Qt reports a full disk (ENOSPC) as a resource error.
    const auto *file = qobject_cast<const QFileDevice *>(FOutput);
    // A write that got part of the chunk out sets no error there: the
    // failed system call's own number tells then.
    FWriteDiskFull = (file && file->error() == QFileDevice::ResourceError) || writeErrno == ENOSPC;
    return false;
}

bool TFtpClient::ReportWork()
{
    FUnreported = 0;
    // The caller's count is of bytes in the output.
    if (!FlushPending())
        return false;
    const bool goOn = !OnWork || OnWork(FCount);
    // The stall clock starts again only now: pauses inside OnWork are ours.
    FLastActivityMs = NowMs();
    if (!goOn || FAbortRequested) {
        FOwnAbort = TOwnAbort::Requested;
        return false;
    }
    return true;
}

QString TFtpClient::TlsCheckName() const
{
    QString name = FSettings.TlsName.isEmpty() ? FSettings.Host : FSettings.TlsName;
    if (name.startsWith(u'[') && name.endsWith(u']'))
        name = name.mid(1, name.size() - 2);
    return name;
}

// Runs inside curl_multi_perform, on the calling thread, before each TLS
// handshake (the control connection and every data connection).
int TFtpClient::SslContextCallback(void *, void *SslContext, void *Self)
{
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX *>(SslContext), &TFtpClient::CertificateCallback, Self);
    return CURLE_OK;
}

// Runs during a TLS handshake, on the calling thread: 1 accepts the server.
int TFtpClient::CertificateCallback(X509_STORE_CTX *Store, void *Self)
{
    X509_STORE_CTX *store = Store;
    auto *self = static_cast<TFtpClient *>(Self);
    const QString name = self->TlsCheckName();
    const QByteArray name8 = name.toUtf8();
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store);
    if (IsAddressLiteral(name))
        X509_VERIFY_PARAM_set1_ip_asc(param, name8.constData());
    else
        X509_VERIFY_PARAM_set1_host(param, name8.constData(), size_t(name8.size()));
    // A chain that verifies for the name is accepted, as without pinning.
    if (X509_verify_cert(store) == 1)
        return 1;
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf)
        return 0;
    unsigned char *der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    if (length <= 0)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, size_t(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed)
        return 0;
    const int port = self->FSettings.Port > 0 ? self->FSettings.Port : 21;
    const QString server = (name.contains(u':') ? u'[' + name + u']' : name) + u':' + QString::number(port);
    const QByteArray shown(reinterpret_cast<const char *>(digest), int(digestLength));
    QByteArray remembered;
    switch (CheckTlsPin(self->FSettings.TlsPinFile, server, shown, &remembered)) {
    case TPinResult::Pinned:
    case TPinResult::Matches:
        // Trusted by its remembered key: the session goes on as verified.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    case TPinResult::Changed:
        // Refused, whatever the key: only the operator trusts a changed one.
        self->FKeyChanged = true;
        self->FKeyServer = server;
        self->FKeyRemembered = remembered;
        self->FKeyShown = shown;
        return 0;
    case TPinResult::Failed:
        return 0;
    }
    return 0;
}

// Runs inside curl_multi_perform, on the calling thread.
int TFtpClient::ProgressCallback(void *Self, long long, long long, long long, long long)
{
    return static_cast<TFtpClient *>(Self)->CheckOwnLimits() ? 1 : 0;
}

} // namespace Platform
