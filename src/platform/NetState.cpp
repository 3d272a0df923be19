/*
 * Decides whether the machine counts as connected, taking the first source that has an answer: the
 * override, then the ZANT_NETSTATE variable, then the network interfaces. No traffic is sent, so a
 * positive answer from the interfaces does not prove that a remote host can be reached.
 */
#include "NetState.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace Platform {

namespace {

// -1: ask the system; 0: not connected; 1: connected.
std::atomic<int> Override{-1};

bool AnyInterfaceUp()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool up = false;
    for (const ifaddrs *entry = list; entry && !up; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const unsigned flags = entry->ifa_flags;
        up = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    }
    ::freeifaddrs(list);
    return up;
}

} // namespace

bool InternetConnected()
{
    const int forced = Override.load();
    if (forced >= 0)
        return forced == 1;
    // Case and surrounding blanks do not matter; a value other than the two below falls through to
    // the interfaces.
    const QByteArray variable = qgetenv("ZANT_NETSTATE").trimmed().toLower();
    if (variable == "offline")
        return false;
    if (variable == "online")
        return true;
    return AnyInterfaceUp();
}

void SetInternetConnectedOverride(std::optional<bool> Connected)
{
    Override.store(Connected ? (*Connected ? 1 : 0) : -1);
}

} // namespace Platform
