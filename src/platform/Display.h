#pragma once
// Whether a window can be shown at all: a display the program can reach.
#include <QString>

namespace Platform {

// True when the platform Qt is told to use needs no display (offscreen,
// minimal), when a Wayland display is named, or when the X display can be
// opened; otherwise false with the reason in Why.
bool DisplayAvailable(QString *Why = nullptr);

} // namespace Platform
