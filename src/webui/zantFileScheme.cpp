/*
 * Serves the program's pages to the browser under its own URL scheme. A request either goes to the
 * script bridge or is mapped from address to file path, checked to lie inside the ui folder, read,
 * unpacked where its extension calls for it, and answered with a MIME type chosen by extension.
 * The mapping only translates text; the check on where the path leads comes afterwards, in
 * ProcessRequest, and must stay ahead of the read.
 */
#include "zantFileScheme.h"

#include "PagePack.h"
#include "Paths.h"
#include "ScriptBridge.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

void RegisterLocalScheme()
{
    QWebEngineUrlScheme scheme(LocalSchemeName.toLatin1());
    // Host syntax keeps the host and lets relative addresses resolve against
    // the page; CorsEnabled lets the frames' synchronous requests of the
    // script bridge reach the handler (which checks who asks). Secure: the
    // pages are a secure context like https.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

int HexValue(QChar C)
{
    const char16_t c = C.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    // Outside the range 0 to 15, so the caller can tell a bad digit from a zero.
    return -1;
}

// "%XX" a byte, "%%" a "%", "+" a blank; false on a "%" without two hex digits.
bool PercentDecode(const QString &Text, QString &Result)
{
    // Bytes are gathered first and decoded as UTF-8 only at the end, because one character may
    // span several escapes: "%E4%BD%A0" is three bytes but a single character.
    QByteArray bytes;
    bytes.reserve(Text.size());
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const QChar c = Text[i];
        if (c == u'+') {
            bytes += ' ';
        } else if (c == u'%') {
            // Tested before the hex digits, so "%%41" yields the text "%41" and not "A".
            if (i + 1 < Text.size() && Text[i + 1] == u'%') {
                bytes += '%';
                ++i;
                continue;
            }
            // Keeps both digit reads inside the text: for a lone "%4", i is 0 and the size 2, so
            // it is refused here.
            if (i + 2 >= Text.size())
                return false;
            const int high = HexValue(Text[i + 1]);
            const int low = HexValue(Text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            bytes += char(high * 16 + low);
            i += 2;
        } else {
            bytes += QString(c).toUtf8();
        }
    }
    Result = QString::fromUtf8(bytes);
    return true;
}

bool IsPackedExtension(const QString &Extension)
{
    return Extension == QLatin1String(".g8") || Extension == QLatin1String(".dat");
}

} // namespace

QString LocalUrlToPath(const QString &Url)
{
    const qsizetype colon = Url.indexOf(u':');
    if (colon < 0)
        return {};
    const QString rest = Url.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//")))
        return {};
    // The search starts behind the two slashes. In "//app/ui/a.html" it finds index 5, so the host
    // is the 3 characters from index 2 and the path is "ui/a.html".
    const qsizetype slash = rest.indexOf(u'/', 2);
    if (slash < 0)
        return {};
    if (rest.mid(2, slash - 2).compare(LocalSchemeHost, Qt::CaseInsensitive) != 0)
        return {};
    QString path = rest.mid(slash + 1);
    // The query is cut before decoding, so an escaped "%3F" stays part of the file name.
    const qsizetype query = path.indexOf(u'?');
    if (query >= 0)
        path.truncate(query);
    QString decoded;
    if (!PercentDecode(path, decoded))
        return {};
    return Platform::ProgramFolder() + u'/' + decoded;
}

QString TZantFileScheme::MimeTypeOf(const QString &Extension)
{
    static const struct {
        const char *Extension;
        const char *Type;
    } Types[] = {
        {".css", "text/css"},
        {".gif", "image/gif"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".js", "application/javascript"},
        // Beyond the classic table: what the pages of today use.
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
    };
    for (const auto &type : Types)
        if (Extension == QLatin1String(type.Extension))
            return QString::fromLatin1(type.Type);
    // Also the answer for an empty extension and for one in capitals, since the comparison is
    // case-sensitive.
    return QStringLiteral("text/html");
}

bool TZantFileScheme::ProcessRequest(const QString &Url)
{
    const QString path = LocalUrlToPath(Url);
    if (path.isEmpty())
        return false;
    // Resolve "..", symbolic links and decoded separators first, then
    // demand a regular file below ui/.
    const QString uiRoot = QFileInfo(Platform::ProgramFile(QStringLiteral("ui"))).canonicalFilePath();
    const QFileInfo info(path);
    // Empty when the file does not exist, so a missing file fails in the test below.
    const QString canonical = info.canonicalFilePath();
    // The added slash matters: without it a sibling such as "ui2/a.html" would pass as starting
    // with "ui".
    if (uiRoot.isEmpty() || canonical.isEmpty() || !canonical.startsWith(uiRoot + u'/'))
        return false;
    if (!QFileInfo(canonical).isFile())
        return false;
    // Opens the resolved path, the one that was just checked, not the path as requested.
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    // readAll gives back whatever it got before an error, so a partial read shows only here.
    if (file.error() != QFileDevice::NoError)
        return false;

    // Taken from the requested path, so a symbolic link is typed by its own name and not by its
    // target's.
    const QString suffix = info.suffix().left(8);
    const QString extension = suffix.isEmpty() ? QString() : u'.' + suffix;
    QString effective = extension;
    if (IsPackedExtension(extension)) {
        QString stored;
        if (!UnpackPage(bytes, FDataStream, stored))
            return false;
        // The type follows the extension stored in the pack, kept there without its dot:
        // "index.g8" storing "css" is sent as text/css, and one storing nothing as text/html.
        effective = stored.isEmpty() ? QString() : u'.' + stored;
    } else {
        FDataStream = bytes;
    }
    // Reached only on success; after a failure the status and MIME type keep their earlier values.
    FStatus = 200;
    FStatusText = QStringLiteral("OK");
    FMimeType = MimeTypeOf(effective);
    return true;
}

void TZantSchemeHandler::requestStarted(QWebEngineUrlRequestJob *Job)
{
    // Comes before the method test, so bridge calls are not held to GET here.
    if (ScriptBridge::IsCallRequest(Job->requestUrl())) {
        ScriptBridge::HandleCall(Job);
        return;
    }
    if (Job->requestMethod() != "GET") {
        Job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    TZantFileScheme scheme;
    if (!scheme.ProcessRequest(Job->requestUrl().toString(QUrl::FullyEncoded))) {
        Job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job owns the buffer, which therefore outlives this function while the browser reads from
    // it and is freed with the job.
    auto *body = new QBuffer(Job);
    body->setData(scheme.Data());
    body->open(QIODevice::ReadOnly);
    Job->reply(scheme.MimeType().toLatin1(), body);
}
