#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/client.hpp"
#include "common/error.hpp"
#include "common/key.hpp"
#include "common/netaddr.hpp"
#include "device/link_status.hpp"
#include "device/link_watch.hpp"

namespace wgk {

// The device as the configuration makes it.
struct DesiredDevice {
  WireGuardKey PrivateKey;
  std::int64_t ListenPort = 0;  // 0: whatever port the device picked, never compared
  InterfaceAddress Address;     // compared as assigned: address and prefix length, not label
};

// The reasons to restore, as they are logged.
inline constexpr std::string_view kInterfaceRemoved = "interface removed";
inline constexpr std::string_view kInterfaceRecreated = "interface recreated";
inline constexpr std::string_view kPrivateKeyMissing = "private key missing";
inline constexpr std::string_view kPrivateKeyChanged = "private key changed";
inline constexpr std::string_view kListenPortChanged = "listen port changed";
inline constexpr std::string_view kLinkDown = "link down";
inline constexpr std::string_view kAddressMissing = "address missing";

// The periodic check: why the device and its link differ from `desired`, or nothing when they
// agree. One reason only, the first of: interface removed (either query says ENODEV), private
// key missing, private key changed, listen port changed (a port the device does not report
// counts as 0), link down, address missing. Earlier reasons make the later ones moot: a restore
// for them sets the later ones too. A query that failed otherwise (a timeout, a refusal) is no
// reason: what it would have read goes unchecked until the next period, and the other query's
// part is still checked.
std::optional<std::string_view> driftReason(const DesiredDevice& desired,
                                            const Result<DeviceHeader>& device,
                                            const Result<LinkStatus>& link);

// The reason a watch event gives by itself: interface removed for LinkRemoved and
// SocketVanished, interface recreated for LinkCreated and SocketAppeared. The others (LinkDown,
// AddressRemoved, which may be another address than ours, and Overrun) give none: they only say
// that driftReason should run now rather than at the next period.
//
// A creation of the agent's own restore is seen like anyone's. The caller tells them apart by
// dropping the events that arrive while it restores, and, because the watch reads its events
// a little later than they happen, by acting on an event only when driftReason, run then, also
// finds the device off its desired state: its own creation leaves nothing to find, so the
// event's reason names the restore only when there is one to make.
std::optional<std::string_view> watchEventReason(DeviceEvent event);

}  // namespace wgk
