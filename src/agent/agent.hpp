#pragma once

#include <string>

#include "device/client.hpp"
#include "device/link.hpp"

namespace wgk {

// The device this process manages and how it reaches it: written during startup only,
// read-only afterwards, so no locks.
extern std::string interfaceName;  // "wg0"
extern DeviceClient wgClient;
extern LinkLayer linkLayer;

}  // namespace wgk
