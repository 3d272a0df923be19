/*
 * Computes SHA-256 with nettle, either piece by piece through a running context or over a whole
 * file in one call. Bytes written through TDigestFile and file heads read by AddFile both end in
 * Add, which advances the context and the byte count together. The hash depends on feeding order,
 * so a resumed file's head must go in before its new bytes.
 */
#include "FileDigest.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Reads of 1 MiB: large enough that the system calls cost nothing beside the
// hash, small enough to stay in the cache.
constexpr qint64 ReadChunk = 1 << 20;

QString Hex(const sha256_ctx &Context)
{
    sha256_ctx copy = Context;  // sha256_digest resets the context it finishes
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&copy, digest.size(), digest.data());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex());
}

}  // namespace

struct TFileDigest::TState
{
    sha256_ctx Context;
};

TFileDigest::TFileDigest() : FState(std::make_unique<TState>())
{
    Reset();
}

// Defined here because unique_ptr needs the complete TState to delete it.
TFileDigest::~TFileDigest() = default;

void TFileDigest::Reset()
{
    sha256_init(&FState->Context);
    FBytes = 0;
}

void TFileDigest::Add(const char *Data, qint64 Length)
{
    // A negative length cast to size_t would become a huge count.
    if (Length <= 0)
        return;
    sha256_update(&FState->Context, size_t(Length), reinterpret_cast<const uint8_t *>(Data));
    FBytes += Length;
}

bool TFileDigest::AddFile(const QString &FileName, qint64 Length)
{
    // Asking for no bytes succeeds without opening the file, so it need not exist.
    if (Length <= 0)
        return true;
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    std::vector<char> buffer(size_t(std::min(Length, ReadChunk)));
    qint64 left = Length;
    while (left > 0) {
        const qint64 got = file.read(buffer.data(), std::min(left, qint64(buffer.size())));
        // The file ended before Length or failed to read; what was added stays in the digest until
        // Reset.
        if (got <= 0)
            return false;
        Add(buffer.data(), got);
        left -= got;
    }
    return true;
}

QString TFileDigest::HexDigest() const
{
    return Hex(FState->Context);
}

TDigestFile::TDigestFile(const QString &FileName, TFileDigest &Digest) : QFile(FileName), FDigest(Digest)
{
}

qint64 TDigestFile::writeData(const char *Data, qint64 Length)
{
    const qint64 written = QFile::writeData(Data, Length);
    // After a short write, say 300 of 500 bytes, just those 300 are hashed.
    if (written > 0)
        FDigest.Add(Data, written);
    return written;
}

QString FileSha256(const QString &FileName, const std::atomic<bool> *Cancelled,
                   const std::function<void(qint64)> &Progress)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    sha256_ctx context;
    sha256_init(&context);
    std::vector<char> buffer(static_cast<size_t>(ReadChunk));
    qint64 done = 0;
    for (;;) {
        if (Cancelled && Cancelled->load())
            return QString();
        const qint64 got = file.read(buffer.data(), qint64(buffer.size()));
        if (got < 0)
            return QString();
        // An empty file also ends here and yields the digest of no bytes, not an empty string.
        if (got == 0)
            break;
        sha256_update(&context, size_t(got), reinterpret_cast<const uint8_t *>(buffer.data()));
        done += got;
        if (Progress)
            Progress(done);
    }
    return Hex(context);
}
