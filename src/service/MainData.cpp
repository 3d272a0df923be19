#include "MainData.h"

#include "Drives.h"
#include "Paths.h"
#include "VersionInfo.h"
#include "zantLiteAppData.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

TMainDataDM *MainDataDM = nullptr;

namespace {

// The browser engine is a system library here; the copy the program runs with
// is the one beside it when present, else the one in the library path.
QString BrowserEngineLibraryPath()
{
    const QString beside = Platform::ProgramFile(QStringLiteral("libQt6WebEngineCore.so.6"));
    if (QFileInfo::exists(beside))
        return beside;
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        const QString path = QString::fromLatin1(dir) + QStringLiteral("/libQt6WebEngineCore.so.6");
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

} // namespace

TMainDataDM::TMainDataDM()
    : FAppData(std::make_unique<TZantAppData>())
{
    MainDataDM = this;
    if (FAppData->GetDownloadPath().isEmpty())
        FAppData->SetDownloadPath(DefaultDownloadPath());
}

TMainDataDM::~TMainDataDM()
{
    if (MainDataDM == this)
        MainDataDM = nullptr;
}

QString TMainDataDM::ExeName() const
{
    return Platform::ExecutableName();
}

QString TMainDataDM::ExeVersion() const
{
    TVersionInfo info;
    info.SetFilePath(Platform::ExecutableFilePath());
    return info.FileVersion();
}

QStringList TMainDataDM::VersionModules()
{
    return {QString(), QStringLiteral("libLanemap.so"), QStringLiteral("libQt6WebEngineCore.so.6")};
}

QString TMainDataDM::ModuleVersionText(const QString &FilePath)
{
    TFileInfo info;
    if (!ReadVersionBlock(FilePath, info))
        return {};
    QString text;
    if (!info.FileVersion.isEmpty())
        text = QStringLiteral("Version:") + info.FileVersion;
    if (!info.FileDescription.isEmpty())
        text += QStringLiteral(";Description:") + info.FileDescription;
    if (!info.Comments.isEmpty())
        text += QStringLiteral(";Comments:") + info.Comments;
    if (!info.UserDefineValue.isEmpty())
        text += QStringLiteral(";DefineValue:") + info.UserDefineValue;
    return text;
}

QString TMainDataDM::ExeMultiInfo() const
{
    QString result;
    for (const QString &entry : VersionModules()) {
        QString name = entry;
        QString path;
        if (entry.isEmpty()) {
            name = ExeName();
            path = Platform::ExecutableFilePath();
        } else if (entry.startsWith(QStringLiteral("libQt6WebEngineCore"))) {
            path = BrowserEngineLibraryPath();
        } else {
            path = Platform::ProgramFile(entry);
        }
        const QString text = path.isEmpty() ? QString() : ModuleVersionText(path);
        if (!text.isEmpty())
            result += name + u'[' + text + u']';
    }
    return result;
}

namespace {

// What SignedInUser answers; written on the UI thread, read by workers.
std::mutex SignedInLock;
TZantUser SignedInCopy;

void KeepSignedIn(const TZantUser &User)
{
    std::lock_guard lock(SignedInLock);
    SignedInCopy = User;
}

} // namespace

TZantUser TMainDataDM::SignedInUser()
{
    std::lock_guard lock(SignedInLock);
    return SignedInCopy;
}

void TMainDataDM::SetMyInfo(const TZantUser &Value)
{
    FMyInfo = Value;
    KeepSignedIn(FMyInfo);
    OnMyInfoChanged(FMyInfo);
}

void TMainDataDM::SetUnionInfo(const TZantUnion &Value)
{
    FUnionInfo = Value;
    OnUnionInfoChanged(FUnionInfo);
}

void TMainDataDM::SetVipId(int Value)
{
    if (Value == FMyInfo.VipId)
        return;
    FMyInfo.VipId = Value;
    KeepSignedIn(FMyInfo);
    OnVipChanged(Value);
}

void TMainDataDM::SetVipIds(const QString &Value)
{
    if (Value != FMyInfo.VipIds) {
        FMyInfo.VipIds = Value;
        KeepSignedIn(FMyInfo);
    }
}

QString TMainDataDM::DownloadPath() const { return FAppData->GetDownloadPath(); }
void TMainDataDM::SetDownloadPath(const QString &Value) { FAppData->SetDownloadPath(Value); }
QString TMainDataDM::ImportPath() const { return FAppData->GetImportPath(); }
void TMainDataDM::SetImportPath(const QString &Value) { FAppData->SetImportPath(Value); }
int TMainDataDM::DownThreadMax() const { return FAppData->GetDownThreadMax(); }
void TMainDataDM::SetDownThreadMax(int Value) { FAppData->SetDownThreadMax(Value); }

QString TMainDataDM::DefaultDownloadPath()
{
    const QList<Platform::TMountInfo> mounts = Platform::FixedDataMounts();
    QList<qint64> free;
    for (const Platform::TMountInfo &mount : mounts)
        free.append(Platform::FreeBytesForUser(mount.MountPoint));
    const int chosen = Platform::FindRoomiest(free);
    // No fixed drive: a folder the user can always create beats one that
    // cannot exist.
    const QString root = chosen >= 0 ? mounts[chosen].MountPoint : Platform::HomeFolder();
    QString folder = QDir::cleanPath(root + QStringLiteral("/Songs")) + u'/';
    QDir().mkpath(folder);
    return folder;
}
