#pragma once
// Second names for a file: how a finished download gets its final name while
// the name it was written under still holds it, so that a crash between two
// renames never leaves the file under a name nothing remembers.
#include <QString>

namespace Platform {

enum class TLinkResult {
    Linked,       // NewName now names the same file as Existing
    Taken,        // NewName already exists; nothing changed
    Unsupported,  // the filesystem keeps one name per file (FAT, exFAT, some network shares)
    Failed        // any other failure (Existing missing, no rights, ...)
};

// Gives the file Existing the second name NewName; never replaces a file.
TLinkResult LinkFile(const QString &Existing, const QString &NewName);

// True when both names exist and name the same file.
bool IsSameFile(const QString &A, const QString &B);

} // namespace Platform
