#include "SharedLockEvent.h"

namespace Platform {

TSharedEventLock &TSharedEventLock::Instance()
{
    // Never destroyed: events of objects freed at exit still fire and clear.
    static TSharedEventLock *const shared = new TSharedEventLock;
    return *shared;
}

} // namespace Platform
