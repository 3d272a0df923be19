#pragma once
// Reading version blocks (zant/VersionMark.h) from binary files, like a Windows
// version resource. A shared library without a block takes its version from a
// versioned file name (libX.so.6.4.2).
#include <zant/VersionMark.h>

#include <QMap>
#include <QString>
#include <array>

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
