#pragma once
// Texts in the form the venue's import tools take them: a 32-bit reference
// count, a 32-bit length (code units), the UTF-16 code units and a zero unit,
// in one block. A record holds a pointer to the first code unit; the header
// stands in the 8 bytes before it (TZantTextHeader of <zant/SongImport.h>).
//
// TRefCountedText owns one reference to such a block: copies share the block
// and count it, the last one frees it. The empty text has no block (a null
// pointer), as the import tools expect. Copies may live on different threads.
#include <QString>

namespace Platform {

class TRefCountedText
{
public:
    TRefCountedText() = default;
    explicit TRefCountedText(const QString &Value);
    TRefCountedText(const TRefCountedText &Other) noexcept;
    TRefCountedText(TRefCountedText &&Other) noexcept;
    TRefCountedText &operator=(const TRefCountedText &Other) noexcept;
    TRefCountedText &operator=(TRefCountedText &&Other) noexcept;
    ~TRefCountedText();

    // The first code unit; null for the empty text. Valid while this object
    // (or a copy) lives.
    const char16_t *Data() const { return FData; }
    // The header's values; 0 for the empty text.
    int RefCount() const;
    int Length() const;
    QString ToString() const;

private:
    void Release() noexcept;
    char16_t *FData = nullptr;
};

} // namespace Platform
