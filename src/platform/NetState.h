#pragma once
// Is this computer on a network at all? The question the program asks before it
// blames the service for a command that no portal answered.
//
// Connected means: some network interface other than loopback is up and
// running and has an IPv4 or IPv6 address. It says nothing about whether the
// service can be reached.
//
// Tests force the answer with SetInternetConnectedOverride(true / false); the
// environment variable ZANT_NETSTATE ("online" / "offline") does the same for a
// whole process (the program under an end-to-end test). The override wins over
// the variable.
#include <optional>

namespace Platform {

bool InternetConnected();
// std::nullopt returns to asking the system.
void SetInternetConnectedOverride(std::optional<bool> Connected);

} // namespace Platform
