#pragma once
// The announcement that a finished song went through the import step: the
// signal "WM_SONGINFO_IMPORTED" on the user's session bus, for whatever
// listens there (the venue's VOD tools). It carries the import plug-in's
// result (0 when no import ran), the song's file number and the full path of
// the song file.
//
// Runs on any thread and does not wait for listeners. Without a session bus
// nothing is sent: the address comes from DBUS_SESSION_BUS_ADDRESS, else the
// user's runtime folder ($XDG_RUNTIME_DIR/bus); no bus is ever started.
#include <QString>

namespace Platform {

inline constexpr const char *SongBroadcastPath = "/org/zant/zantKova";
inline constexpr const char *SongBroadcastInterface = "org.zant.zantKova";
inline constexpr const char *SongBroadcastName = "WM_SONGINFO_IMPORTED";

// The session bus's address; empty when there is none.
QString SessionBusAddress();
// Emits the signal; false when there is no bus or it could not be sent.
bool BroadcastSongImported(int ImportResult, const QString &FileNumber, const QString &FilePath);

} // namespace Platform
