#pragma once

#include <string>

#include "device/client.hpp"

namespace wgk {

// Userspace implementations: the configuration protocol over /var/run/wireguard/NAME.sock.
bool userspaceSocketExists(const std::string& name);
Result<DeviceState> userspaceQueryDevice(const std::string& name);
Status userspaceConfigureDevice(const std::string& name, const DeviceSettings& settings);

// The kernel module, through the generic netlink family "wireguard". Resolving the family is
// deferred to the first call, so a host without the module can still open a client.
Result<DeviceState> kernelQueryDevice(const std::string& name);
Status kernelConfigureDevice(const std::string& name, const DeviceSettings& settings);

}  // namespace wgk
