#pragma once
// The public keys of TLS servers whose certificates no authority vouches for
// (self-signed), remembered on first use, in a file of the user data folder.
//
//   <name:port> <base64 of the SHA-256 of the key>        the remembered key
//   #seen <name:port> <seconds since 1970>                when it was remembered
//   #offered <name:port> <base64> <seconds since 1970>    a changed key a server showed
//
// Only the first kind decides whom to trust; the "#" lines are notes beside
// it (readers that know only the first kind skip them). A changed key is
// never trusted by itself: it is noted as offered, and only the operator's
// AcceptTlsKey puts it in place. The file is written whole (a save file) and
// kept readable by its owner only. Its lines are outside input: a line that
// is not one of the kinds above, or names no host:port, is kept as it is
// but never listed nor matched.
//
// Threads. Safe from any thread: one lock of the process guards the file.
//
// Failures. A file that cannot be read or written gives Failed; nothing is
// half written.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace Platform {

enum class TPinResult {
    Pinned,   // first use: the key is remembered now
    Matches,  // the key remembered for the server
    Changed,  // the server shows another key than the one remembered
    Failed,   // the file could not be read or written
};

// Compares KeyHash (SHA-256 of the server's DER public key) with what File
// holds for Server, and remembers it when nothing is held yet. On Changed the
// key is noted as offered, and Remembered (when given) receives the key held.
TPinResult CheckTlsPin(const QString &File, const QString &Server, const QByteArray &KeyHash,
                       QByteArray *Remembered = nullptr);

struct TTlsPin
{
    QString Server;          // "name:port" or "[v6]:port"
    QByteArray KeyHash;      // the remembered key's SHA-256 (32 bytes; else not recognised)
    QDateTime FirstSeen;     // invalid when the file does not say
    QByteArray OfferedHash;  // a changed key the server showed since; empty when none
    QDateTime OfferedAt;
};

// The remembered servers in the file's order; false when the file exists but
// cannot be read (a missing file is an empty list).
bool ReadTlsPins(const QString &File, QList<TTlsPin> &Pins);

enum class TPinEdit {
    Done,
    NoSuchServer,  // nothing is remembered for the server
    NotOffered,    // the key is not the one the server offered (or none was)
    Failed,        // the file could not be read or written
};

// The operator trusts the changed key the server offered: it replaces the
// remembered one (seen now). NewKeyHash must be the offered key, so that
// nothing but a key the server really showed, and the operator saw, is put
// in place.
TPinEdit AcceptTlsKey(const QString &File, const QString &Server, const QByteArray &NewKeyHash);
// Forgets the server: the next connection remembers its key anew.
TPinEdit ForgetTlsPin(const QString &File, const QString &Server);

// Whether Text can name a remembered server: a host name or address of
// letters, digits, '.', '-' and ':' (IPv6 in brackets), a colon and a port.
bool IsPinServer(const QString &Text);
// "AB:CD:..." of a key hash (upper-case hex pairs).
QString TlsFingerprint(const QByteArray &KeyHash);
// The hash back from a fingerprint (with or without colons, either case);
// empty when Text is none.
QByteArray TlsFingerprintHash(const QString &Text);
// The pin file of the user's data folder.
QString UserTlsPinFile();

} // namespace Platform
