#include "Display.h"

#include <dlfcn.h>

namespace Platform {

bool DisplayAvailable(QString *Why)
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platform.startsWith(QLatin1String("offscreen")) || platform.startsWith(QLatin1String("minimal")) ||
        platform.startsWith(QLatin1String("vnc")))
        return true;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !platform.startsWith(QLatin1String("xcb")))
        return true;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        if (Why)
            *Why = QStringLiteral("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
        return false;
    }
    // Qt ends the process when it cannot reach the X server; ask first, with
    // libX11 loaded only for the question.
    void *x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11)
        return true;  // cannot ask; let Qt try
    using TOpen = void *(*)(const char *);
    using TClose = int (*)(void *);
    auto open = reinterpret_cast<TOpen>(::dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<TClose>(::dlsym(x11, "XCloseDisplay"));
    bool reachable = true;
    if (open && close) {
        void *connection = open(display.constData());
        reachable = connection != nullptr;
        if (connection)
            close(connection);
    }
    // libX11 stays loaded: unloading it while Qt may use it is unsafe.
    if (!reachable && Why)
        *Why = QStringLiteral("cannot open display %1").arg(QString::fromLocal8Bit(display));
    return reachable;
}

} // namespace Platform
