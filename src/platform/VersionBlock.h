#pragma once
// Version blocks: the version texts our binaries carry inside themselves, in an
// ELF section of their own, so that they can be read from the file like a
// Windows version resource.
//
// A binary declares its block once, in one of its sources:
//   ZANT_VERSION_BLOCK("CompanyName\0Zant\0FileVersion\0" "3.0.3.0\0");
// i.e. key, NUL, value, NUL, ... The reader also accepts a shared library without
// a block and takes its version from a versioned file name (libX.so.6.4.2).
#include <QMap>
#include <QString>
#include <array>

#define ZANT_VERSION_SECTION ".zant_version"
#define ZANT_VERSION_MAGIC "ZANTVER1"
#define ZANT_VERSION_BLOCK(pairs)                                                              \
    extern "C" __attribute__((used, section(ZANT_VERSION_SECTION)))                            \
    const char zant_version_block[] = ZANT_VERSION_MAGIC "\0" pairs "\0"

namespace Platform {

struct TVersionBlock
{
    QMap<QString, QString> Strings; // "CompanyName", "FileVersion", ...
    // The thirteen words of the fixed part, in the Windows order: signature,
    // structure version, file version high and low, product version high and
    // low, flags mask, flags, target system, file type, file subtype, date high, low.
    std::array<quint32, 13> Fixed{};
};

// Reads the block of the file at Path; false when the file has none.
bool ReadVersionBlock(const QString &Path, TVersionBlock &Block);

} // namespace Platform
