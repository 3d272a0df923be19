#include "VersionInfo.h"

#include "VersionBlock.h"

#include <QFileInfo>

bool ReadVersionBlock(const QString &Path, TFileInfo &Info, const QString &ExtraKey)
{
    Platform::TVersionBlock block;
    if (!Platform::ReadVersionBlock(Path, block))
        return false;
    auto text = [&](const char *Key) { return block.Strings.value(QLatin1StringView(Key)); };
    Info.CommpanyName = text("CompanyName");
    Info.FileDescription = text("FileDescription");
    Info.FileVersion = text("FileVersion");
    Info.InternalName = text("InternalName");
    Info.LegalCopyright = text("LegalCopyright");
    Info.LegalTrademarks = text("LegalTrademarks");
    Info.OriginalFileName = text("OriginalFileName");
    Info.ProductName = text("ProductName");
    Info.ProductVersion = text("ProductVersion");
    Info.Comments = text("Comments");
    Info.VsFixedFileInfo = block.Fixed;
    if (!ExtraKey.isEmpty() && block.Strings.contains(ExtraKey))
        Info.UserDefineValue = block.Strings.value(ExtraKey);
    return true;
}

void TVersionInfo::SetFilePath(const QString &Value)
{
    if (Value == FFilePath || !QFileInfo(Value).isFile())
        return;
    ReadVersionBlock(Value, FFileInfo);
    FFilePath = Value;
}
