#pragma once
// Process-wide resources of the download engine, set up once before any window
// and released at the very end:
// - SharedAppData: a settings store of its own on the user's settings file, read
//   by the FTP workers (time-outs, proxy, free-space warning);
// - PluginHandle: the song-import plug-in Plugin/XELD.so of the program folder,
//   or null when it could not be loaded (songs are then not imported);
// - PctPrecision and RepeatSpace from [Misc] of system.ini (defaults 2 and
//   10 s; RepeatSpace is kept in milliseconds).
// Tests call InitDownloadResources() after pointing the program and user data
// folders at their sandbox, and FreeDownloadResources() after.

class TZantAppData;

extern TZantAppData *SharedAppData;
extern void *PluginHandle;
extern int PctPrecision;
extern int RepeatSpace;

void InitDownloadResources();
void FreeDownloadResources();
