#include "DownResources.h"

#include "DownloadWorker.h"
#include "IniFile.h"
#include "Paths.h"
#include "zantLiteAppData.h"

#include <QFile>

#include <dlfcn.h>

TZantAppData *SharedAppData = nullptr;
void *PluginHandle = nullptr;
int PctPrecision = 2;
int RepeatSpace = 10000;

void InitDownloadResources()
{
    FreeDownloadResources();
    const QString plugin = Platform::ProgramFile(QStringLiteral("Plugin/XELD.so"));
    PluginHandle = ::dlopen(QFile::encodeName(plugin).constData(), RTLD_NOW | RTLD_LOCAL);
    SharedAppData = new TZantAppData();
    const TIniFile ini(Platform::ProgramFile(QStringLiteral("system.ini")));
    PctPrecision = ini.ReadInteger(QStringLiteral("Misc"), QStringLiteral("PctPrecision"), 2);
    RepeatSpace = 1000 * ini.ReadInteger(QStringLiteral("Misc"), QStringLiteral("RepeatSpace"), 10);
}

void FreeDownloadResources()
{
    // A worker still running uses the store and may be inside the plug-in:
    // then both are left to the end of the process rather than freed under it.
    if (WaitForDownloadWorkers(WorkerEndMs)) {
        delete SharedAppData;
        if (PluginHandle)
            ::dlclose(PluginHandle);
    }
    SharedAppData = nullptr;
    PluginHandle = nullptr;
    PctPrecision = 2;
    RepeatSpace = 10000;
}
