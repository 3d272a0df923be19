/*
 * Answers how long the user has been idle, from a forced value if one is set and otherwise from
 * the X11 screen-saver extension. IdleMilliseconds checks the atomic override first; AskDisplay
 * then takes the function table from Xss, opens a connection, queries it and closes it again. The
 * table is filled once and shared by later calls, while the connection belongs to a single call. A
 * failure at any step gives 0, which callers cannot tell from a user who is active right now.
 */
#include "IdleTime.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>

// Types only: every function is looked up at run time.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace Platform {

namespace {

// Below 0: ask the display.
std::atomic<std::int64_t> Override{-1};

using TOpenDisplay = Display *(*)(const char *);
using TCloseDisplay = int (*)(Display *);
using TDefaultRootWindow = Window (*)(Display *);
using TFree = int (*)(void *);
using TQueryExtension = Bool (*)(Display *, int *, int *);
using TAllocInfo = XScreenSaverInfo *(*)();
using TQueryInfo = Status (*)(Display *, Drawable, XScreenSaverInfo *);

// The two libraries and their functions, loaded once for the process and
// kept: unloading X11 while another part of the process uses it is unsafe.
struct TXss
{
    TOpenDisplay OpenDisplay = nullptr;
    TCloseDisplay CloseDisplay = nullptr;
    TDefaultRootWindow DefaultRoot = nullptr;
    TFree Free = nullptr;
    TQueryExtension QueryExtension = nullptr;
    TAllocInfo AllocInfo = nullptr;
    TQueryInfo QueryInfo = nullptr;

    // All or nothing: one missing symbol rules out the whole table, so AskDisplay can call each
    // pointer without checking it.
    bool Usable() const
    {
        return OpenDisplay && CloseDisplay && DefaultRoot && Free && QueryExtension && AllocInfo && QueryInfo;
    }
};

const TXss &Xss()
{
    static TXss xss;
    static std::once_flag once;
    // The attempt is made once per process. If a library is missing, the pointers stay null and
    // later calls do not try again.
    std::call_once(once, [] {
        // RTLD_NOW resolves all symbols here, so an incomplete library fails to load instead of
        // failing in a later call.
        void *x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void *ext = x11 ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!x11 || !ext)
            return;
        xss.OpenDisplay = reinterpret_cast<TOpenDisplay>(::dlsym(x11, "XOpenDisplay"));
        xss.CloseDisplay = reinterpret_cast<TCloseDisplay>(::dlsym(x11, "XCloseDisplay"));
        xss.DefaultRoot = reinterpret_cast<TDefaultRootWindow>(::dlsym(x11, "XDefaultRootWindow"));
        xss.Free = reinterpret_cast<TFree>(::dlsym(x11, "XFree"));
        xss.QueryExtension = reinterpret_cast<TQueryExtension>(::dlsym(ext, "XScreenSaverQueryExtension"));
        xss.AllocInfo = reinterpret_cast<TAllocInfo>(::dlsym(ext, "XScreenSaverAllocInfo"));
        xss.QueryInfo = reinterpret_cast<TQueryInfo>(::dlsym(ext, "XScreenSaverQueryInfo"));
    });
    return xss;
}

std::int64_t AskDisplay()
{
    const char *name = std::getenv("DISPLAY");
    // Tested before Xss, so a process without a display never loads the libraries from here.
    if (!name || !*name)
        return 0;
    const TXss &xss = Xss();
    if (!xss.Usable())
        return 0;
    Display *display = xss.OpenDisplay(name);
    if (!display)
        return 0;
    std::int64_t idle = 0;
    int eventBase = 0, errorBase = 0;
    if (xss.QueryExtension(display, &eventBase, &errorBase)) {
        if (XScreenSaverInfo *info = xss.AllocInfo()) {
            if (xss.QueryInfo(display, xss.DefaultRoot(display), info))
                idle = std::int64_t(info->idle);
            // The structure was allocated by the library and goes back through XFree, whether or
            // not the query succeeded.
            xss.Free(info);
        }
    }
    xss.CloseDisplay(display);
    return idle;
}

} // namespace

std::int64_t IdleMilliseconds()
{
    const std::int64_t forced = Override.load();
    // 0 counts as a forced answer too; only negative values mean that the display is asked.
    if (forced >= 0)
        return forced;
    return AskDisplay();
}

void SetIdleMillisecondsOverride(std::optional<std::int64_t> Ms)
{
    // A negative Ms, say -5, is stored as -1 and so clears the override just as std::nullopt does.
    Override.store(Ms && *Ms >= 0 ? *Ms : -1);
}

} // namespace Platform
