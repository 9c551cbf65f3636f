/*
 * Compares the results of two device queries with the desired key, port and address and names the
 * first mismatch, or maps a watch event to a reason without querying. Neither function keeps
 * state, and the reasons are views of constants, so they outlive the call.
 */
#include "agent/device_drift.hpp"

#include <cerrno>

namespace wgk {
namespace {

template <class T>
bool missing(const Result<T>& result) {
  return !result && result.error().code == ENODEV;
}

bool hasAddress(const LinkStatus& link, const IpPrefix& address) {
  for (const IpPrefix& assigned : link.addresses) {
    if (assigned == address) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> driftReason(const DesiredDevice& desired,
                                            const Result<DeviceHeader>& device,
                                            const Result<LinkStatus>& link) {
  // Either ENODEV decides, even when the other query succeeded: a userspace daemon can still
  // answer for a moment after its link was deleted.
  if (missing(device) || missing(link)) return kInterfaceRemoved;
  if (device) {
    if (!device->PrivateKey) return kPrivateKeyMissing;
    if (*device->PrivateKey != desired.PrivateKey) return kPrivateKeyChanged;
    if (desired.ListenPort != 0 && device->ListenPort.value_or(0) != desired.ListenPort) {
      return kListenPortChanged;
    }
  }
  if (link) {
    if (!link->up) return kLinkDown;
    if (!hasAddress(*link, desired.Address.prefix)) return kAddressMissing;
  }
  return std::nullopt;
}

std::optional<std::string_view> watchEventReason(DeviceEvent event) {
  switch (event) {
    case DeviceEvent::LinkRemoved:
    case DeviceEvent::SocketVanished:
      return kInterfaceRemoved;
    case DeviceEvent::LinkCreated:
    case DeviceEvent::SocketAppeared:
      return kInterfaceRecreated;
    case DeviceEvent::LinkDown:
    case DeviceEvent::AddressRemoved:
    case DeviceEvent::Overrun:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

}  // namespace wgk
