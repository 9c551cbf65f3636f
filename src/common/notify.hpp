#pragma once

#include <string_view>

namespace wgk {

// Sends one state datagram ("READY=1", "STATUS=...", "RELOADING=1") to the service manager
// named by NOTIFY_SOCKET; nothing at all when the variable is unset. Never fails the caller: a
// supervisor that cannot be told must not stop the agent.
void notifySystemd(std::string_view state);

// Whether NOTIFY_SOCKET is set, so callers can skip building states nobody reads.
bool systemdNotifyEnabled();

}  // namespace wgk
