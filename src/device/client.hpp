#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/key.hpp"
#include "common/netaddr.hpp"

namespace wgk {

struct PeerState {
  WireGuardKey PublicKey;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  std::string AllowedIPs = {};     // "10.0.0.2/32,fd00::2/128", in the device's order
  std::string Endpoint = {};       // "192.0.2.1:51820", "[2001:db8::1]:51820"; empty when unknown
  std::int64_t LastHandshake = 0;  // Unix seconds; 0 when never
};

struct DeviceState {
  std::vector<PeerState> Peers;  // in the device's own order
  std::optional<WireGuardKey> PrivateKey = std::nullopt;
  std::optional<WireGuardKey> PublicKey = std::nullopt;  // only the kernel's dump has it
};

// What the device says of itself without its peers.
struct DeviceHeader {
  std::optional<WireGuardKey> PrivateKey;
  std::optional<std::int64_t> ListenPort;
};

struct PeerChange {
  WireGuardKey PublicKey;
  bool Remove = false;
  std::vector<IpPrefix> AllowedIPs;  // added to the peer's networks, unless replacing them
  bool ReplaceAllowedIPs = false;    // the networks become exactly AllowedIPs
};

struct DeviceSettings {
  std::optional<WireGuardKey> PrivateKey;
  std::optional<std::int64_t> ListenPort;
  std::vector<PeerChange> Peers;
};

// The one channel to WireGuard device state. A record of functions, so tests put an in-memory
// fake in its place. Every function is safe to call from several threads at once.
// The asynchronous forms never block the caller: they complete through `executor` (an event
// loop run by one thread, or a strand), with the same results the blocking forms give, or with
// an error ending "timed out" when the device did not answer within its deadline (10 s).
struct DeviceClient {
  std::function<Result<DeviceState>(const std::string& name)> queryDevice;
  std::function<Status(const std::string& name, const DeviceSettings& settings)> configureDevice;
  std::function<void(const std::string& name, const boost::asio::any_io_executor& executor,
                     std::function<void(Result<DeviceState>)> done)>
      queryDeviceAsync;
  std::function<void(const std::string& name, const DeviceSettings& settings,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done)>
      configureDeviceAsync;
  // The device's own settings, reading no more of its peers than it must.
  std::function<Result<DeviceHeader>(const std::string& name)> queryDeviceHeader;
};

// The one outcome of a missing device, which callers test for by its ENODEV: "wireguard device
// NAME: no such device", and " (why)" after it when a reason is given.
tl::unexpected<Error> noSuchDevice(const std::string& name, const std::string& why = {});

// A listen port the device can take, or "listen port N out of range 0-65535": a wider value is
// refused rather than narrowed into some other port.
Status checkListenPort(const DeviceSettings& settings);

// Picks the backend per device name: a userspace socket for that name, else the kernel.
// Opening succeeds on a host that has only one of the two mechanisms.
Result<DeviceClient> openDeviceClient();

}  // namespace wgk
