#include "device/provision.hpp"

#include <cerrno>
#include <cstdlib>

#include "common/key.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"
#include "common/state.hpp"
#include "device/userspace_fallback.hpp"

namespace wgk {
namespace {

// The interface address as it will be sent, with the label rule applied; the errors are the
// ones assignIPAddress returns.
Result<InterfaceAddress> parseAssignableAddress(const std::string& ipAddress) {
  auto address = parseInterfaceAddress(ipAddress);
  if (!address) return wrap("failed to parse IP address", address.error());
  if (!address->label.empty() && !address->label.starts_with(interfaceName)) {
    return fail("label must begin with interface name");
  }
  return address;
}

// A link created here and then refused its address or key would stay behind half made, and
// every later start would take it as already configured. So what can be checked without the
// kernel is checked before anything is created, failing with the words the later steps use.
Status checkBeforeCreating(const WgConfig& wgconfig) {
  if (auto address = parseAssignableAddress(wgconfig.IpAddress); !address) {
    return fatal("Failed to assign IP address: " + address.error().text);
  }
  if (auto key = parseKey(wgconfig.PrivateKey); !key) {
    return wrap("failed to parse private key", key.error());
  }
  DeviceSettings port;
  port.ListenPort = wgconfig.ListenPort;
  if (Status st = checkListenPort(port); !st) {
    return wrap("failed to configure WireGuard device", st.error());
  }
  return ok();
}

Status createLinkOrUserspaceDevice() {
  Status created = createWireGuardInterface();
  if (created || created.error().code != EOPNOTSUPP) return created;
  // The kernel has no WireGuard; a userspace implementation makes the device instead.
  const char* program = std::getenv(kUserspaceImplementationEnv);
  if (program == nullptr || *program == '\0') return created;
  if (Status started = startUserspaceWireGuard(program, interfaceName); !started) return started;
  logLine("Started userspace WireGuard " + std::string(program) + " for interface " +
          interfaceName);
  return ok();
}

}  // namespace

Status createWireGuardInterface() {
  return linkLayer.addWireguardLink(interfaceName);
}

Status assignIPAddress(const std::string& ipAddress) {
  auto index = linkLayer.linkByName(interfaceName);
  if (!index) return wrap("failed to get interface", index.error());
  auto address = parseAssignableAddress(ipAddress);
  if (!address) return tl::unexpected(address.error());
  return linkLayer.addAddress(*index, *address);
}

Status ensureWireguardInterface(const WgConfig& wgconfig) {
  auto existing = linkLayer.linkByName(interfaceName);
  if (existing) {
    logLine("WireGuard interface " + interfaceName + " already exists\n");
    return ok();
  }
  if (existing.error().code != ENODEV) {
    return fatal("Error checking for WireGuard interface: " + existing.error().text);
  }

  if (Status checked = checkBeforeCreating(wgconfig); !checked) return checked;
  if (Status created = createLinkOrUserspaceDevice(); !created) {
    return fatal("Failed to create WireGuard interface: " + created.error().text);
  }
  logLine("Created WireGuard interface " + interfaceName + "\n");

  if (Status assigned = assignIPAddress(wgconfig.IpAddress); !assigned) {
    return fatal("Failed to assign IP address: " + assigned.error().text);
  }
  logLine("Assigned IP address " + wgconfig.IpAddress + " to interface " + interfaceName + "\n");

  if (!wgClient.queryDevice(interfaceName)) {
    return fail("interface " + interfaceName + " does not exist");
  }
  auto privateKey = parseKey(wgconfig.PrivateKey);
  if (!privateKey) return wrap("failed to parse private key", privateKey.error());
  DeviceSettings settings;
  settings.PrivateKey = *privateKey;
  settings.ListenPort = wgconfig.ListenPort;
  if (Status configured = wgClient.configureDevice(interfaceName, settings); !configured) {
    return wrap("failed to configure WireGuard device", configured.error());
  }
  auto index = linkLayer.linkByName(interfaceName);
  if (!index) return wrap("failed to get interface", index.error());
  if (Status up = linkLayer.setLinkUp(*index); !up) {
    return wrap("failed to bring up interface", up.error());
  }
  logLine("WireGuard interface " + interfaceName + " created and configured");
  return ok();
}

}  // namespace wgk
