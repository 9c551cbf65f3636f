#pragma once

#include <string>

#include "common/error.hpp"
#include "config/config.hpp"

namespace wgk {

// Makes sure the link `interfaceName` exists; when it has to be created, gives it the configured
// address, private key and listen port and brings it up. An existing link is left as it is.
// An error is the whole line main logs before exiting.
Status ensureWireguardInterface(const WgConfig& wgconfig);

// Adds the interface address text (address/prefix, optional label) to the link `interfaceName`.
Status assignIPAddress(const std::string& ipAddress);

}  // namespace wgk
