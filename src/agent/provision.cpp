/*
 * Brings up the agent's WireGuard interface at start and later applies changed settings to it.
 * Creation checks the configured address, key and port first, then makes the link, adds the
 * address, sets key and port on the device and brings the link up, stopping at the first error.
 * Where the kernel lacks WireGuard, a userspace program named by the environment can supply the
 * device. A reload instead compares the old and new settings by meaning and touches only what
 * differs. The link's index is looked up by name where it is needed and is not kept in the agent.
 */
#include "agent/provision.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "agent/userspace_fallback.hpp"
#include "common/key.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"

namespace wgk {
namespace {

// The heading of a failure after the stage's own checks.
constexpr std::string_view kEnsureFailed = "Failed to ensure WireGuard interface";

// The interface address as it will be sent, with the label rule applied; the errors are the
// ones assignIPAddress returns.
Result<InterfaceAddress> parseAssignableAddress(const Agent& agent, const std::string& ipAddress) {
  auto address = parseInterfaceAddress(ipAddress);
  if (!address) return wrap("failed to parse IP address", address.error());
  // A prefix test: for interface "wg0" the label "wg0:1" passes and "eth0:1" is refused. An
  // address without a label passes.
  if (!address->label.empty() && !address->label.starts_with(agent.interfaceName)) {
    return fail("label must begin with interface name");
  }
  return address;
}

// What the steps after creating the link need, read from the configuration once.
struct CheckedConfig {
  InterfaceAddress address;
  WireGuardKey privateKey;
};

// A link created here and then refused its address or key would stay behind half made, and
// every later start would take it as already configured. So what can be checked without the
// kernel is checked before anything is created, failing with the words the later steps use.
Result<CheckedConfig> checkBeforeCreating(const Agent& agent, const WgConfig& wgconfig) {
  auto address = parseAssignableAddress(agent, wgconfig.IpAddress);
  if (!address) return fail("Failed to assign IP address: " + address.error().text);
  auto key = parseKey(wgconfig.PrivateKey);
  if (!key)
    return fail(std::string(kEnsureFailed) + ": failed to parse private key: " + key.error().text);
  // Holds nothing but the port, since these settings go to checkListenPort and not to the device.
  DeviceSettings port;
  port.ListenPort = wgconfig.ListenPort;
  if (Status st = checkListenPort(port); !st) {
    return fail(std::string(kEnsureFailed) +
                ": failed to configure WireGuard device: " + st.error().text);
  }
  return CheckedConfig{std::move(*address), *key};
}

// Takes the address parsed by checkBeforeCreating, so after the link is made only the lookup and
// the link layer can fail here.
Status addAddress(Agent& agent, const InterfaceAddress& address) {
  auto index = agent.links.linkByName(agent.interfaceName);
  if (!index) return wrap("failed to get interface", index.error());
  return agent.links.addAddress(*index, address);
}

// Configures the new device and brings its link up.
Status configureAndBringUp(Agent& agent, const WgConfig& wgconfig, const CheckedConfig& checked) {
  // A link of that name is not enough: the device client must be able to query it. The query's own
  // error is replaced by this fixed text.
  if (!agent.device.queryDevice(agent.interfaceName)) {
    return fail("interface " + agent.interfaceName + " does not exist");
  }
  DeviceSettings settings;
  // Key and port go in one configure call, before the link is brought up, so the interface does
  // not come up without its key.
  settings.PrivateKey = checked.privateKey;
  settings.ListenPort = wgconfig.ListenPort;
  if (Status configured = agent.device.configureDevice(agent.interfaceName, settings);
      !configured) {
    return wrap("failed to configure WireGuard device", configured.error());
  }
  auto index = agent.links.linkByName(agent.interfaceName);
  if (!index) return wrap("failed to get interface", index.error());
  if (Status up = agent.links.setLinkUp(*index); !up) {
    return wrap("failed to bring up interface", up.error());
  }
  return ok();
}

// Creates the agent's link, of kind "wireguard"; the link layer's error unchanged.
Status createWireGuardInterface(Agent& agent) {
  return agent.links.addWireguardLink(agent.interfaceName);
}

Status createLinkOrUserspaceDevice(Agent& agent) {
  Status created = createWireGuardInterface(agent);
  // Only EOPNOTSUPP leads to the userspace program. Success and other errors, such as EPERM, go
  // back to the caller as they are.
  if (created || created.error().code != EOPNOTSUPP) return created;
  // The kernel has no WireGuard; a userspace implementation makes the device instead.
  const char* program = std::getenv(kUserspaceImplementationEnv);
  // With the variable unset or empty there is nothing to start, so the kernel's EOPNOTSUPP error
  // is what the caller reports.
  if (program == nullptr || *program == '\0') return created;
  if (Status started = startUserspaceWireGuard(agent, program); !started) return started;
  logLine("Started userspace WireGuard " + std::string(program) + " for interface " +
          agent.interfaceName);
  return ok();
}

}  // namespace

// Looks the link up before parsing, so a missing interface is the error reported even when the
// address text is bad as well.
Status assignIPAddress(Agent& agent, const std::string& ipAddress) {
  auto index = agent.links.linkByName(agent.interfaceName);
  if (!index) return wrap("failed to get interface", index.error());
  auto address = parseAssignableAddress(agent, ipAddress);
  if (!address) return tl::unexpected(address.error());
  return agent.links.addAddress(*index, *address);
}

namespace {

// Compares decoded keys, so two spellings of one key count as no change. If either text does not
// parse, the texts themselves are compared: a new unreadable key then counts as changed, and
// applyChangedSettings reports its parse error.
bool sameKey(const std::string& a, const std::string& b) {
  auto x = parseKey(a);
  auto y = parseKey(b);
  return x && y ? *x == *y : a == b;
}

// The label counts too: the same prefix under another label is a change, and replaceAddress then
// removes the prefix and adds it again with the new label. Unreadable text is compared as it
// stands.
bool sameAddress(const std::string& a, const std::string& b) {
  auto x = parseInterfaceAddress(a);
  auto y = parseInterfaceAddress(b);
  return x && y ? x->prefix == y->prefix && x->label == y->label : a == b;
}

Status replaceAddress(Agent& agent, const std::string& before, const std::string& after) {
  // Parsed and label-checked before anything is removed, so an unusable new address leaves the old
  // one on the link.
  auto address = parseAssignableAddress(agent, after);
  if (!address) return wrap("failed to assign IP address", address.error());
  auto link = agent.links.linkStatus(agent.interfaceName);
  if (!link) return wrap("failed to assign IP address: failed to get interface", link.error());
  // The old one may be gone already, or never have been there.
  if (auto old = parseInterfaceAddress(before)) {
    for (const IpPrefix& have : link->addresses) {
      // Matches on the prefix alone, whatever label the old address had. Other addresses on the
      // link are left in place, and the loop ends at the first match.
      if (have != old->prefix) continue;
      if (Status st = agent.links.removeAddress(link->index, have); !st) {
        return wrap("failed to remove IP address", st.error());
      }
      break;
    }
  }
  if (Status st = agent.links.addAddress(link->index, *address); !st) {
    return wrap("failed to assign IP address", st.error());
  }
  return ok();
}

}  // namespace

// Works in the order key, port, address, and undoes nothing: if the port is refused, a key updated
// just before stays on the device.
Status applyChangedSettings(Agent& agent, const WgConfig& before, const WgConfig& after) {
  const std::string& name = agent.interfaceName;
  if (!sameKey(before.PrivateKey, after.PrivateKey)) {
    auto key = parseKey(after.PrivateKey);
    if (!key) return wrap("failed to parse private key", key.error());
    DeviceSettings settings;
    // Only the key is set in these settings; the listen port travels in a separate call below, so
    // each log line follows its own success.
    settings.PrivateKey = *key;
    if (Status st = agent.device.configureDevice(name, settings); !st) {
      return wrap("failed to configure WireGuard device", st.error());
    }
    logLine("Updated private key of interface " + name);
  }
  if (before.ListenPort != after.ListenPort) {
    DeviceSettings settings;
    settings.ListenPort = after.ListenPort;
    // The device is called only when the port passes the check, and either failure is wrapped in
    // the same words.
    Status st = checkListenPort(settings);
    if (st) st = agent.device.configureDevice(name, settings);
    if (!st) return wrap("failed to configure WireGuard device", st.error());
    logLine("Updated listen port of interface " + name + " to " + std::to_string(after.ListenPort));
  }
  if (!sameAddress(before.IpAddress, after.IpAddress)) {
    if (Status st = replaceAddress(agent, before.IpAddress, after.IpAddress); !st) return st;
    logLine("Assigned IP address " + after.IpAddress + " to interface " + name);
  }
  return ok();
}

Status ensureWireguardInterface(Agent& agent, const WgConfig& wgconfig) {
  auto existing = agent.links.linkByName(agent.interfaceName);
  if (existing) {
    logLine("WireGuard interface " + agent.interfaceName + " already exists\n");
    return ok();
  }
  // Only ENODEV means that the link is absent. Any other lookup error ends here, because creating
  // a link without knowing whether one exists could clash with it.
  if (existing.error().code != ENODEV) {
    return fail("Error checking for WireGuard interface: " + existing.error().text);
  }

  // Must stay ahead of creation: a link left behind by a later failure would be accepted as
  // already existing on the next start.
  auto checked = checkBeforeCreating(agent, wgconfig);
  if (!checked) return tl::unexpected(checked.error());
  if (Status created = createLinkOrUserspaceDevice(agent); !created) {
    return fail("Failed to create WireGuard interface: " + created.error().text);
  }
  logLine("Created WireGuard interface " + agent.interfaceName + "\n");

  if (Status assigned = addAddress(agent, checked->address); !assigned) {
    return fail("Failed to assign IP address: " + assigned.error().text);
  }
  logLine("Assigned IP address " + wgconfig.IpAddress + " to interface " + agent.interfaceName +
          "\n");

  // Comes after the address is assigned, so the link already has its address when it is brought
  // up.
  if (Status configured = configureAndBringUp(agent, wgconfig, *checked); !configured) {
    return wrap(kEnsureFailed, configured.error());
  }
  logLine("WireGuard interface " + agent.interfaceName + " created and configured");
  return ok();
}

}  // namespace wgk
