#pragma once
// The version texts of a binary file (see Platform::ReadVersionBlock).
#include <QString>
#include <array>

struct TFileInfo
{
    QString CommpanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalCopyright;
    QString LegalTrademarks;
    QString OriginalFileName;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    std::array<quint32, 13> VsFixedFileInfo{};
    QString UserDefineValue;
};

// Reads the version block of Path into Info (and the extra key's value into
// UserDefineValue when ExtraKey is given); false, with Info unchanged, when the
// file has none.
bool ReadVersionBlock(const QString &Path, TFileInfo &Info, const QString &ExtraKey = QString());

class TVersionInfo
{
public:
    TVersionInfo() = default;

    QString FilePath() const { return FFilePath; }
    // Reads the file's block when Value differs from the current path and names
    // an existing file; any other value changes nothing.
    void SetFilePath(const QString &Value);

    QString CommpanyName() const { return FFileInfo.CommpanyName; }
    QString FileDescription() const { return FFileInfo.FileDescription; }
    QString FileVersion() const { return FFileInfo.FileVersion; }
    QString InternalName() const { return FFileInfo.InternalName; }
    QString LegalCopyright() const { return FFileInfo.LegalCopyright; }
    QString LegalTrademarks() const { return FFileInfo.LegalTrademarks; }
    QString OriginalFileName() const { return FFileInfo.OriginalFileName; }
    QString ProductName() const { return FFileInfo.ProductName; }
    QString ProductVersion() const { return FFileInfo.ProductVersion; }
    QString Comments() const { return FFileInfo.Comments; }
    QString UserDefineValue() const { return FFileInfo.UserDefineValue; }
    const TFileInfo &FileInfo() const { return FFileInfo; }

private:
    QString FFilePath;
    TFileInfo FFileInfo;
};
