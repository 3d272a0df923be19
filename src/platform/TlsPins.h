#pragma once
// The public keys of TLS servers whose certificates no authority vouches for
// (self-signed), remembered on first use: one line per server, "<name:port>
// <base64 of the SHA-256 of the key>", in a file of the user data folder.
//
// Safe from any thread: one lock of the process guards the file.
#include <QByteArray>
#include <QString>

namespace Platform {

enum class TPinResult {
    Pinned,   // first use: the key is remembered now
    Matches,  // the key remembered for the server
    Changed,  // the server shows another key than the one remembered
    Failed,   // the file could not be read or written
};

// Compares KeyHash (SHA-256 of the server's DER public key) with what File
// holds for Server, and remembers it when nothing is held yet.
TPinResult CheckTlsPin(const QString &File, const QString &Server, const QByteArray &KeyHash);

} // namespace Platform
