#pragma once

#include <string>

#include "device/client.hpp"
#include "device/link.hpp"

namespace wgk {

// Process-wide values: written during startup only, read-only afterwards, so no locks.
extern std::string interfaceName;  // "wg0"
extern std::string listenAddr;     // ":8080"
extern DeviceClient wgClient;
extern LinkLayer linkLayer;

}  // namespace wgk
