/*
 * Encrypts and decrypts short texts with AES-256-GCM under the user's key. Both public functions
 * get that key from UserKey, which reads the key file or creates it. ProtectSecret lays out nonce,
 * cipher text and tag in one buffer, and UnprotectSecret cuts the decoded bytes at the same
 * offsets, so the size constants must stay as they are for stored texts to remain readable.
 */
#include "SecretProtect.h"

#include "Paths.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int KeySize = 32;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
const QLatin1StringView Prefix("zp1:");

// Keeps two threads from creating the key file at once; between processes, O_EXCL in UserKey does
// that.
QMutex KeyLock;

bool RandomBytes(uint8_t *Out, size_t Size)
{
    size_t done = 0;
    while (done < Size) {
        // getrandom may deliver fewer bytes than asked for, hence the loop.
        const ssize_t got = ::getrandom(Out + done, Size - done, 0);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

// The user's key: read from the key file, or made and written (0600) the first time.
std::optional<QByteArray> UserKey()
{
    QMutexLocker lock(&KeyLock);
    const QString path = UserDataFolder() + QStringLiteral("/secret.key");
    const QByteArray encoded = QFile::encodeName(path);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        // Asking for one byte more than a key exposes an overlong file: it yields 33 bytes and is
        // refused.
        const QByteArray key = existing.read(KeySize + 1);
        if (key.size() == KeySize)
            return key;
        return std::nullopt; // a damaged key file is kept for the user to look at
    }
    QByteArray key(KeySize, 0);
    if (!RandomBytes(reinterpret_cast<uint8_t *>(key.data()), KeySize))
        return std::nullopt;
    // O_EXCL makes the call fail when the file exists, so a key that could not be opened, or that
    // another process has just made, is not overwritten.
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    const bool written = ::write(fd, key.constData(), KeySize) == KeySize;
    ::close(fd);
    // A partly written key must not stay behind, since later calls would refuse it as damaged.
    if (!written) {
        ::unlink(encoded.constData());
        return std::nullopt;
    }
    return key;
}

} // namespace

std::optional<QString> ProtectSecret(const QString &Secret)
{
    if (Secret.isEmpty())
        return QString();
    const std::optional<QByteArray> key = UserKey();
    if (!key)
        return std::nullopt;
    const QByteArray plain = Secret.toUtf8();
    // A 10-byte secret takes 12 + 10 + 16 = 38 bytes, which become 52 base64 characters after the
    // prefix.
    QByteArray out(NonceSize + plain.size() + TagSize, 0);
    auto *bytes = reinterpret_cast<uint8_t *>(out.data());
    // GCM must not use a nonce twice under one key, so each call draws a new one, and equal
    // secrets give different texts.
    if (!RandomBytes(bytes, NonceSize))
        return std::nullopt;

    gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, reinterpret_cast<const uint8_t *>(key->constData()));
    gcm_aes256_set_iv(&ctx, NonceSize, bytes);
    gcm_aes256_encrypt(&ctx, size_t(plain.size()), bytes + NonceSize,
                       reinterpret_cast<const uint8_t *>(plain.constData()));
    gcm_aes256_digest(&ctx, TagSize, bytes + NonceSize + plain.size());
    return QString(Prefix) + QString::fromLatin1(out.toBase64());
}

std::optional<QString> UnprotectSecret(const QString &Protected)
{
    // An empty text lacks the prefix and gives std::nullopt, although ProtectSecret turns "" into
    // "".
    if (!Protected.startsWith(Prefix))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(Protected.mid(Prefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < NonceSize + TagSize)
        return std::nullopt;
    const QByteArray &data = decoded.decoded;
    const std::optional<QByteArray> key = UserKey();
    if (!key)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    const qsizetype length = data.size() - NonceSize - TagSize;
    QByteArray plain(length, 0);

    gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, reinterpret_cast<const uint8_t *>(key->constData()));
    gcm_aes256_set_iv(&ctx, NonceSize, bytes);
    gcm_aes256_decrypt(&ctx, size_t(length), reinterpret_cast<uint8_t *>(plain.data()),
                       bytes + NonceSize);
    uint8_t tag[TagSize];
    gcm_aes256_digest(&ctx, TagSize, tag);
    // The decrypted bytes count only once the tag matches; a changed text or another key ends
    // here. memeql_sec takes the same time wherever the tags differ.
    if (!memeql_sec(tag, bytes + NonceSize + length, TagSize))
        return std::nullopt;
    return QString::fromUtf8(plain);
}

} // namespace Platform
