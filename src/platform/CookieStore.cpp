/*
 * Keeps cookies per host and hands them out as one text of name=value pairs. Cookies without an
 * expiry date live in SessionCookies until the process ends; the others live in a JSON file that
 * is read afresh on each call and rewritten whole. InternetSetCookie parses a cookie, removes an
 * earlier one with the same host, path and name from both places and puts the new one into one of
 * them, while a past date only removes. InternetGetCookie searches both places. These two
 * functions hold StoreLock around ReadFile and WriteFile, which do not lock themselves.
 */
#include "CookieStore.h"

#include "Paths.h"
#include "SecretProtect.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QMutex>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QUrl>

#include <cstdio>
#include <optional>

namespace Platform {

namespace {

struct TCookie
{
    QString Host;    // lower case
    QString Path;    // begins with "/"
    QString Name;
    QString Value;   // plain in memory, protected in the file
    QString Expires; // the attribute's text as given; "" for a session cookie
};

// Guards the session cookies and every read-modify-write of the file.
QMutex StoreLock;
QList<TCookie> SessionCookies;

bool HasBadCharacters(const QString &Text)
{
    return Text.contains(u'\n') || Text.contains(u'\r') || Text.contains(u'\t') || Text.contains(QChar(0));
}

// The folder of a path, RFC 6265's default path: "/a/b/c" -> "/a/b", "/a" -> "/".
QString DefaultPath(const QString &UrlPath)
{
    if (!UrlPath.startsWith(u'/'))
        return QStringLiteral("/");
    const qsizetype last = UrlPath.lastIndexOf(u'/');
    return last <= 0 ? QStringLiteral("/") : UrlPath.left(last);
}

bool PathMatches(const QString &CookiePath, const QString &RequestPath)
{
    if (CookiePath == RequestPath || CookiePath == u"/")
        return true;
    if (!RequestPath.startsWith(CookiePath))
        return false;
    // The match must end at a folder border: "/shop" covers "/shop/cart" but not "/shopping". The
    // index is in range because RequestPath begins with CookiePath and is not equal to it, so it
    // is longer.
    return CookiePath.endsWith(u'/') || RequestPath.at(CookiePath.size()) == u'/';
}

// "Sun, 01-12-2093 00:00:00 GMT", "Sun, 01-Dec-2093 00:00:00 GMT",
// "Sun, 01 Dec 2093 00:00:00 GMT"; the day name is not checked.
std::optional<QDateTime> ParseExpires(QString Text)
{
    Text = Text.trimmed();
    const qsizetype comma = Text.indexOf(u',');
    if (comma >= 0)
        Text = Text.mid(comma + 1).trimmed();
    // Another zone name stays in the text, is then taken for the time and makes the date
    // unreadable; no zone at all is read as UTC.
    if (Text.endsWith(QStringLiteral("GMT"), Qt::CaseInsensitive) || Text.endsWith(QStringLiteral("UTC"), Qt::CaseInsensitive))
        Text.chop(3);
    // Cutting the zone leaves a space at the end, which the search for the last space would
    // otherwise hit.
    Text = Text.trimmed();
    // Date and time are read apart and joined as UTC: read as one local
    // date-time, a time inside a daylight-saving gap would not exist.
    const qsizetype space = Text.lastIndexOf(u' ');
    if (space < 0)
        return std::nullopt;
    // The last space parts date and time, because the third form has spaces inside the date: "01
    // Dec 2093 00:00:00" gives "01 Dec 2093" and "00:00:00".
    const QString datePart = Text.left(space).trimmed();
    const QTime time = QLocale::c().toTime(Text.mid(space + 1), QStringLiteral("h:m:s"));
    if (!time.isValid())
        return std::nullopt;
    for (const char *format : {"d-M-yyyy", "d-MMM-yyyy", "d MMM yyyy"}) {
        const QDate date = QLocale::c().toDate(datePart, QString::fromLatin1(format));
        if (date.isValid())
            return QDateTime(date, time, QTimeZone::utc());
    }
    return std::nullopt;
}

bool Expired(const TCookie &Cookie)
{
    if (Cookie.Expires.isEmpty())
        return false;
    const std::optional<QDateTime> when = ParseExpires(Cookie.Expires);
    // A date that cannot be read counts as expired; InternetSetCookie empties such a text
    // beforehand, so this concerns what comes from the file.
    return !when || *when <= QDateTime::currentDateTimeUtc();
}

// The persistent cookies, values in the clear; a missing or damaged file reads
// as none, a value that no longer unprotects is dropped.
QList<TCookie> ReadFile()
{
    QList<TCookie> result;
    QFile file(CookieStoreFile());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonArray cookies = document.object().value(QStringLiteral("cookies")).toArray();
    for (const QJsonValue &entry : cookies) {
        const QJsonObject object = entry.toObject();
        TCookie cookie{object.value(QStringLiteral("host")).toString(),
                       object.value(QStringLiteral("path")).toString(),
                       object.value(QStringLiteral("name")).toString(), QString(),
                       object.value(QStringLiteral("expires")).toString()};
        const std::optional<QString> value = UnprotectSecret(object.value(QStringLiteral("value")).toString());
        // InternetSetCookie writes this list back when it saves, so an entry skipped here also
        // leaves the file with the next WriteFile.
        if (!value || cookie.Host.isEmpty() || cookie.Name.isEmpty())
            continue;
        cookie.Value = *value;
        result.append(cookie);
    }
    return result;
}

// Replaces the file at once: a new file (0600 from the start) renamed over it.
bool WriteFile(const QList<TCookie> &Cookies)
{
    QJsonArray array;
    for (const TCookie &cookie : Cookies) {
        // One value that cannot be protected stops the whole save before any file is touched, so
        // the old store stays as it was.
        const std::optional<QString> value = ProtectSecret(cookie.Value);
        if (!value)
            return false;
        array.append(QJsonObject{{QStringLiteral("host"), cookie.Host},
                                 {QStringLiteral("path"), cookie.Path},
                                 {QStringLiteral("name"), cookie.Name},
                                 {QStringLiteral("value"), *value},
                                 {QStringLiteral("expires"), cookie.Expires}});
    }
    const QByteArray content = QJsonDocument(QJsonObject{{QStringLiteral("cookies"), array}}).toJson();
    const QString target = CookieStoreFile();
    // Made beside the target so that the rename stays within one file system. On each early return
    // below, the destructor deletes it.
    QTemporaryFile temporary(target + QStringLiteral(".XXXXXX"));  // created with mode 0600
    if (!temporary.open())
        return false;
    // The flush brings a write error to light before the rename can put a cut file in place.
    if (temporary.write(content) != content.size() || !temporary.flush())
        return false;
    temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    temporary.close();
    if (std::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    temporary.setAutoRemove(false);
    return true;
}

bool SameSlot(const TCookie &A, const TCookie &B)
{
    return A.Host == B.Host && A.Path == B.Path && A.Name == B.Name;
}

} // namespace

QString CookieStoreFile()
{
    return UserDataFolder() + QStringLiteral("/cookies.json");
}

bool InternetGetCookie(const QString &Url, const QString &CookieName, QString &CookieData)
{
    CookieData.clear();
    const QUrl url(Url);
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();

    QMutexLocker lock(&StoreLock);
    // Session cookies go first because the first of a name wins: with a=1 in the session and a=2
    // and b=3 stored, the result is "a=1; b=3".
    QList<TCookie> candidates = SessionCookies;
    candidates += ReadFile();
    QStringList pairs;
    QStringList seen;
    for (const TCookie &cookie : std::as_const(candidates)) {
        if (cookie.Host != host || !PathMatches(cookie.Path, path) || Expired(cookie))
            continue;
        if (!CookieName.isEmpty() && cookie.Name != CookieName)
            continue;
        if (seen.contains(cookie.Name))  // a session cookie shadows a stored one of the same name
            continue;
        seen.append(cookie.Name);
        pairs.append(cookie.Name + u'=' + cookie.Value);
    }
    if (pairs.isEmpty())
        return false;
    CookieData = pairs.join(QStringLiteral("; "));
    return true;
}

bool InternetSetCookie(const QString &Url, const QString &CookieName, const QString &CookieData)
{
    const QUrl url(Url);
    const QString host = url.host().toLower();
    if (host.isEmpty() || HasBadCharacters(CookieName) || HasBadCharacters(CookieData))
        return false;

    QStringList parts = CookieData.split(u';');
    TCookie cookie;
    cookie.Host = host;
    cookie.Path = DefaultPath(url.path());
    cookie.Name = CookieName.trimmed();
    cookie.Value = parts.takeFirst().trimmed();
    if (cookie.Name.isEmpty()) {
        // Without a separate name the first part carries it. Only the first "=" divides, so
        // "sid=a=b" gives the name sid and the value "a=b".
        const qsizetype equals = cookie.Value.indexOf(u'=');
        if (equals < 0)
            return false;
        cookie.Name = cookie.Value.left(equals).trimmed();
        cookie.Value = cookie.Value.mid(equals + 1).trimmed();
    }
    if (cookie.Name.isEmpty())
        return false;
    for (const QString &part : std::as_const(parts)) {
        const qsizetype equals = part.indexOf(u'=');
        // A flag such as "Secure" has no "="; left(-1) then gives the whole part as key, and it is
        // passed over like every attribute but the two below.
        const QString key = part.left(equals).trimmed().toLower();
        const QString value = equals < 0 ? QString() : part.mid(equals + 1).trimmed();
        if (key == u"expires")
            cookie.Expires = value;
        else if (key == u"path" && value.startsWith(u'/'))
            cookie.Path = value;
    }
    if (!cookie.Expires.isEmpty() && !ParseExpires(cookie.Expires))
        cookie.Expires.clear();  // a date we cannot read makes a session cookie, as browsers do
    const bool removing = !cookie.Expires.isEmpty() && Expired(cookie);

    QMutexLocker lock(&StoreLock);
    // Needed for persistent cookies too: an old session cookie left in this slot would shadow the
    // new one in InternetGetCookie.
    SessionCookies.removeIf([&](const TCookie &c) { return SameSlot(c, cookie); });
    if (cookie.Expires.isEmpty() && !removing) {
        SessionCookies.append(cookie);
    }
    QList<TCookie> stored = ReadFile();
    const qsizetype before = stored.size();
    stored.removeIf([&](const TCookie &c) { return SameSlot(c, cookie) || Expired(c); });
    if (cookie.Expires.isEmpty() || removing) {
        // Nothing was stored in this slot and nothing had expired, so the file need not be
        // rewritten.
        if (stored.size() == before)
            return true;
        return WriteFile(stored);
    }
    stored.append(cookie);
    return WriteFile(stored);
}

} // namespace Platform
