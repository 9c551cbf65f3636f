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

}  // namespace wgk
