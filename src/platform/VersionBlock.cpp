/*
 * Takes a file's version strings from a named ELF section or, failing that, from the real name of
 * a versioned shared library. ElfSection finds the section through the section header table and
 * the name table it points to. Either way the strings are collected first, and FillFixed then
 * packs their numbers into the fixed words. The caller's Block is assigned only on success.
 */
#include "VersionBlock.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <elf.h>
#include <cstring>

namespace Platform {

namespace {

// The bytes of the named section of a 64- or 32-bit ELF file; empty when absent.
QByteArray ElfSection(QFile &File, const char *Name)
{
    unsigned char ident[EI_NIDENT];
    // The headers are read straight into structs without byte swapping, so only little-endian
    // files are accepted.
    if (File.read(reinterpret_cast<char *>(ident), EI_NIDENT) != EI_NIDENT
        || std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        return {};
    const bool is64 = ident[EI_CLASS] == ELFCLASS64;
    quint64 shoff = 0;
    quint32 shentsize = 0, shnum = 0, shstrndx = 0;
    // The identification bytes are also the start of the full header, so reading begins again at
    // zero.
    File.seek(0);
    if (is64) {
        Elf64_Ehdr header;
        if (File.read(reinterpret_cast<char *>(&header), sizeof header) != sizeof header)
            return {};
        shoff = header.e_shoff;
        shentsize = header.e_shentsize;
        shnum = header.e_shnum;
        shstrndx = header.e_shstrndx;
    } else {
        Elf32_Ehdr header;
        if (File.read(reinterpret_cast<char *>(&header), sizeof header) != sizeof header)
            return {};
        shoff = header.e_shoff;
        shentsize = header.e_shentsize;
        shnum = header.e_shnum;
        shstrndx = header.e_shstrndx;
    }
    const quint32 wanted = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Entries may be larger than the struct but not smaller. The limit of 4096 bounds the search
    // loop, and the name table's index must lie within the table.
    if (shoff == 0 || shentsize < wanted || shnum == 0 || shnum > 4096 || shstrndx >= shnum)
        return {};

    struct Section { quint32 name; quint64 offset; quint64 size; };
    auto readSection = [&](quint32 index, Section &out) {
        // The step is the file's own entry size: with a table at 1000 and 64-byte entries, index 3
        // is at 1192.
        if (!File.seek(qint64(shoff + quint64(index) * shentsize)))
            return false;
        if (is64) {
            Elf64_Shdr s;
            if (File.read(reinterpret_cast<char *>(&s), sizeof s) != sizeof s)
                return false;
            out = {s.sh_name, s.sh_offset, s.sh_size};
        } else {
            Elf32_Shdr s;
            if (File.read(reinterpret_cast<char *>(&s), sizeof s) != sizeof s)
                return false;
            out = {s.sh_name, s.sh_offset, s.sh_size};
        }
        return true;
    };
    auto readBytes = [&](quint64 offset, quint64 size) {
        // The sizes come from the file, so the cap keeps a corrupt header from causing a huge
        // allocation.
        if (size > 16 * 1024 * 1024 || !File.seek(qint64(offset)))
            return QByteArray();
        return File.read(qint64(size));
    };

    Section names{};
    if (!readSection(shstrndx, names))
        return {};
    const QByteArray nameTable = readBytes(names.offset, names.size);
    for (quint32 i = 0; i < shnum; ++i) {
        Section s{};
        // A name offset outside the table skips the section. Within it, strcmp stops at the latest
        // at the zero that QByteArray keeps after its data.
        if (!readSection(i, s) || s.name >= quint64(nameTable.size()))
            continue;
        if (std::strcmp(nameTable.constData() + s.name, Name) == 0)
            return readBytes(s.offset, s.size);
    }
    return {};
}

// Missing or non-numeric pieces become 0 and each number keeps its low 16 bits: "6.4.2" gives 6,
// 4, 2, 0, and a piece of 65537 gives 1.
std::array<quint32, 4> VersionNumbers(const QString &Text)
{
    std::array<quint32, 4> parts{};
    const QStringList pieces = Text.split(u'.');
    for (int i = 0; i < 4 && i < pieces.size(); ++i)
        parts[i] = pieces[i].toUInt() & 0xFFFF;
    return parts;
}

void FillFixed(TVersionBlock &Block)
{
    const auto file = VersionNumbers(Block.Strings.value(QStringLiteral("FileVersion")));
    const auto product = VersionNumbers(Block.Strings.value(QStringLiteral("ProductVersion")));
    Block.Fixed = {0xFEEF04BDu, 0x00010000u,
                   (file[0] << 16) | file[1], (file[2] << 16) | file[3],
                   (product[0] << 16) | product[1], (product[2] << 16) | product[3],
                   0x3Fu, 0u, 0x00040004u, 0u, 0u, 0u, 0u};
}

} // namespace

bool ReadVersionBlock(const QString &Path, TVersionBlock &Block)
{
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray section = ElfSection(file, ZANT_VERSION_SECTION);
    if (section.startsWith(ZANT_VERSION_MAGIC)) {
        TVersionBlock block;
        const QList<QByteArray> fields = section.mid(sizeof(ZANT_VERSION_MAGIC)).split('\0');
        // Names and values alternate. An empty name ends the list, a last name without a value is
        // dropped, and a repeated name keeps its last value.
        for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
            if (fields[i].isEmpty())
                break;
            block.Strings.insert(QString::fromUtf8(fields[i]), QString::fromUtf8(fields[i + 1]));
        }
        FillFixed(block);
        Block = block;
        return true;
    }

    // A library of somebody else's: its version is in its real file name.
    static const QRegularExpression versioned(QStringLiteral(R"(^(.+\.so)\.(\d+(?:\.\d+){0,3})$)"));
    // Resolving symbolic links matters here: libX.so may lead to libX.so.6.4.2, which matches and
    // gives the name "libX.so" and the version "6.4.2". A plain libX.so that is no link has no
    // version and fails.
    const QString realName = QFileInfo(QFileInfo(Path).canonicalFilePath()).fileName();
    const QRegularExpressionMatch match = versioned.match(realName);
    if (!match.hasMatch())
        return false;
    TVersionBlock block;
    block.Strings.insert(QStringLiteral("FileVersion"), match.captured(2));
    block.Strings.insert(QStringLiteral("ProductVersion"), match.captured(2));
    block.Strings.insert(QStringLiteral("OriginalFileName"), match.captured(1));
    FillFixed(block);
    Block = block;
    return true;
}

} // namespace Platform
