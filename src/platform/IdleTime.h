#pragma once
// How long the user has left keyboard and mouse alone, desktop-wide: the
// session controller reports it to the service as idle time.
//
// Read from the X11 screen-saver extension of the display named by DISPLAY
// (an X server or Xwayland); libX11 and libXss are loaded at run time, so the
// engine does not link X11 and runs without it. Without a reachable display,
// without those libraries or without the extension the answer is 0.
//
// Tests force the answer with SetIdleMillisecondsOverride.
#include <cstdint>
#include <optional>

namespace Platform {

// Milliseconds since the last keyboard or mouse input; 0 when unknown.
// Safe from any thread; opens and closes a display connection each call.
std::int64_t IdleMilliseconds();
// std::nullopt returns to asking the display.
void SetIdleMillisecondsOverride(std::optional<std::int64_t> Ms);

} // namespace Platform
