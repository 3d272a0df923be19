/*
 * Keeps a UTF-16 text in one malloc block, with FData pointing just past the header. The
 * constructor makes the block with a count of one, copies raise the count, and Release, shared by
 * the destructor and both assignments, lowers it and frees the block with the last reference. A
 * null FData is the empty text, so the count and header are touched only after a null check.
 */
#include "RefCountedText.h"

#include <zant/SongImport.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Platform {

namespace {

static_assert(sizeof(TZantTextHeader) == 8, "the header is two 32-bit numbers");

TZantTextHeader *HeaderOf(const char16_t *Data)
{
    return reinterpret_cast<TZantTextHeader *>(
        const_cast<char *>(reinterpret_cast<const char *>(Data)) - sizeof(TZantTextHeader));
}

// The header holds a plain 32-bit number; going through atomic_ref makes shared counting work
// across threads.
std::atomic_ref<int32_t> CountOf(const char16_t *Data)
{
    return std::atomic_ref<int32_t>(HeaderOf(Data)->RefCount);
}

} // namespace

TRefCountedText::TRefCountedText(const QString &Value)
{
    if (Value.isEmpty())
        return;
    // The length must fit the header, and the block a size_t.
    if (Value.size() > (INT_MAX - 16) / 2)
        throw std::bad_alloc();
    const size_t units = size_t(Value.size());
    // "abc" takes 8 + 4 * 2 = 16 bytes, the fourth unit being the closing zero.
    void *block = std::malloc(sizeof(TZantTextHeader) + (units + 1) * sizeof(char16_t));
    if (!block)
        throw std::bad_alloc();
    auto *header = static_cast<TZantTextHeader *>(block);
    header->RefCount = 1;
    header->Length = int32_t(units);
    FData = reinterpret_cast<char16_t *>(static_cast<char *>(block) + sizeof(TZantTextHeader));
    std::memcpy(FData, Value.utf16(), units * sizeof(char16_t));
    FData[units] = 0;
}

TRefCountedText::TRefCountedText(const TRefCountedText &Other) noexcept : FData(Other.FData)
{
    if (FData)
        CountOf(FData).fetch_add(1, std::memory_order_relaxed);
}

TRefCountedText::TRefCountedText(TRefCountedText &&Other) noexcept : FData(Other.FData)
{
    Other.FData = nullptr;
}

TRefCountedText &TRefCountedText::operator=(const TRefCountedText &Other) noexcept
{
    // The new reference is taken before the old one is dropped; otherwise self-assignment could
    // free the block it is about to keep.
    char16_t *data = Other.FData;  // Other may be this object
    if (data)
        CountOf(data).fetch_add(1, std::memory_order_relaxed);
    Release();
    FData = data;
    return *this;
}

TRefCountedText &TRefCountedText::operator=(TRefCountedText &&Other) noexcept
{
    if (this != &Other) {
        Release();
        FData = Other.FData;
        Other.FData = nullptr;
    }
    return *this;
}

TRefCountedText::~TRefCountedText()
{
    Release();
}

void TRefCountedText::Release() noexcept
{
    if (!FData)
        return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' use of the block end before it is freed.
    if (CountOf(FData).fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::free(HeaderOf(FData));
    FData = nullptr;
}

int TRefCountedText::RefCount() const
{
    return FData ? CountOf(FData).load(std::memory_order_relaxed) : 0;
}

int TRefCountedText::Length() const
{
    return FData ? HeaderOf(FData)->Length : 0;
}

QString TRefCountedText::ToString() const
{
    return FData ? QString::fromUtf16(FData, Length()) : QString();
}

} // namespace Platform
