#pragma once
// The user's persistent cookie store: what the program keeps of a web service's
// cookies between runs, reached the way the WinINet cookie calls reach the
// system's store.
//
// A cookie is kept per host and path of the address it was set for (the path is
// the folder of the address's path, "/" for a bare host), under its name. A
// cookie set with a future "Expires" attribute is kept in the file "cookies.json"
// of the user data folder (mode 0600, its value protected for this user, see
// SecretProtect.h) and outlives the program; one set without it lives as long as
// the process; one set with a past date removes the cookie.
//
// Cookie values are secrets (session ids): never log or show them.
#include <QString>

namespace Platform {

// Looks up the cookie CookieName for Url. True when found; CookieData is then
// "NAME=VALUE". With an empty CookieName every cookie for Url is given, as
// "A=1; B=2". Cookies whose path is a prefix of Url's path apply; expired ones
// do not.
bool InternetGetCookie(const QString &Url, const QString &CookieName, QString &CookieData);

// Stores a cookie for Url. CookieData is the value followed by optional
// attributes, separated by ";" ("abc123;Expires=Sun, 01-12-2093 00:00:00 GMT",
// "; path=/x"). With an empty CookieName, CookieData starts with "NAME=VALUE".
// False when Url has no host, the name is empty, a text holds a line break or a
// tab, or the store could not be written.
bool InternetSetCookie(const QString &Url, const QString &CookieName, const QString &CookieData);

// The file the persistent cookies are kept in.
QString CookieStoreFile();

} // namespace Platform
