#pragma once
// What the whole program shares about the running executable and the signed-in
// user: names and version texts, the user and union records with their change
// events, and the shell's settings store with its three typed settings.
// Used from the UI thread.
#include "Event.h"
#include "zantGlobal_Protocol.h"

#include <QString>
#include <memory>

class TZantAppData;

class TMainDataDM
{
public:
    // Opens the settings store and stores a default download folder when none is set.
    TMainDataDM();
    ~TMainDataDM();
    TMainDataDM(const TMainDataDM &) = delete;
    TMainDataDM &operator=(const TMainDataDM &) = delete;

    QString ExeName() const;
    QString ExeVersion() const;
    QString ExeMultiInfo() const;

    TZantUser MyInfo() const { return FMyInfo; }
    void SetMyInfo(const TZantUser &Value);
    TZantUnion UnionInfo() const { return FUnionInfo; }
    void SetUnionInfo(const TZantUnion &Value);
    void SetVipId(int Value);
    void SetVipIds(const QString &Value);
    // The signed-in user as MyInfo, SetVipId and SetVipIds last wrote it: a
    // copy for the download workers, which may read it from any thread.
    static TZantUser SignedInUser();

    TEvent<TZantUser> OnMyInfoChanged;
    TEvent<TZantUnion> OnUnionInfoChanged;
    TEvent<int> OnVipChanged;

    TZantAppData *AppData() const { return FAppData.get(); }
    QString DownloadPath() const;
    void SetDownloadPath(const QString &Value);
    QString ImportPath() const;
    void SetImportPath(const QString &Value);
    int DownThreadMax() const;
    void SetDownThreadMax(int Value);

    // The folder "Songs" on the roomiest fixed drive, created; a Songs folder in
    // the user's home when no fixed drive qualifies.
    static QString DefaultDownloadPath();
    // The modules whose version ExeMultiInfo describes, looked up in the program
    // folder ("" stands for the executable itself).
    static QStringList VersionModules();
    // The module text of one file as ExeMultiInfo writes it; "" without a block.
    static QString ModuleVersionText(const QString &FilePath);

private:
    std::unique_ptr<TZantAppData> FAppData;
    TZantUser FMyInfo;
    TZantUnion FUnionInfo;
};

// The one main data module of the process: set by its constructor, cleared by
// its destructor; null while none exists.
extern TMainDataDM *MainDataDM;
