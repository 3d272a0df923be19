#pragma once
// Protection of a secret for the current user (the stored proxy password).
//
// AES-256-GCM with a random key that is made once per user and kept in the file
// "secret.key" (mode 0600) of the user data folder. A protected text reads
// "zp1:" followed by base64 of nonce, cipher text and tag; only this user, on
// this machine, with that key file, gets the secret back.
#include <QString>
#include <optional>

namespace Platform {

// "" protects to "" (nothing to hide); otherwise the protected text, or
// std::nullopt when no key could be made or read.
std::optional<QString> ProtectSecret(const QString &Secret);
// The secret, or std::nullopt when Protected is not a text this user protected.
std::optional<QString> UnprotectSecret(const QString &Protected);

} // namespace Platform
