#pragma once
// Where the program and the user's data live.
//
// The program folder holds what ships and what the program keeps beside itself
// (tasklist.dat, zantSongs.dat, system.ini, Plugin/, lanemap.ini). The user data
// folder holds per-user files (settings, cookies, the secret key).
// Tests point both at temporary folders: ZANT_PROGRAM_DIR overrides the program
// folder, LOCALAPPDATA / APPDATA the user data root.
#include <QString>

namespace Platform {

// Full path of the running executable; "" when it cannot be determined.
QString ExecutableFilePath();
// File name of the running executable ("zantKova"); "" when unknown.
QString ExecutableName();
// The executable's file name without its extension.
QString ExecutableBaseName();
// The folder the program keeps its files in, without a trailing separator.
QString ProgramFolder();
// ProgramFolder() + "/" + Name.
QString ProgramFile(const QString &Name);
// The folder that holds the program's own stores (tasklist.dat, zantSongs.dat,
// Upgrade.sql): the program folder while the program may write there, else
// (an installed, read-only program folder) the user data folder.
QString StoreFolder();
// StoreFolder() + "/" + Name.
QString StoreFile(const QString &Name);
// The folder for the browser's cache: $XDG_CACHE_HOME (or ~/.cache) +
// "/" + ExecutableBaseName(), created when missing.
QString UserCacheFolder();
// The root for per-user data: LOCALAPPDATA when set and not empty, else APPDATA,
// else the XDG data home ($XDG_DATA_HOME or ~/.local/share).
QString UserDataRoot();
// UserDataRoot() + "/" + ExecutableBaseName(), created when missing.
QString UserDataFolder();
// The user's home folder.
QString HomeFolder();

} // namespace Platform
