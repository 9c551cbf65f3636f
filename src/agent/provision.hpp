#pragma once

#include <string>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace wgk {

// Makes sure the agent's link exists; when it has to be created, gives it the configured
// address, private key and listen port and brings it up. An existing link is left as it is.
// An error is the whole line main logs before exiting.
Status ensureWireguardInterface(Agent& agent, const WgConfig& wgconfig);

// Adds the interface address text (address/prefix, optional label) to the agent's link.
Status assignIPAddress(Agent& agent, const std::string& ipAddress);

// What a reload with restores on applies to an interface that exists: the private key, listen
// port and address, each only when `after` differs from `before` in it, logged as it is done.
// The address is replaced: the old prefix removed (when the link has it), the new one added.
// Stops at the first failure, with its reason.
Status applyChangedSettings(Agent& agent, const WgConfig& before, const WgConfig& after);

}  // namespace wgk
