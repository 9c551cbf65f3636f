#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  std::vector<IpPrefix> AllowedIPs = {};  // in the device's order
  std::string Endpoint = {};       // "192.0.2.1:51820", "[2001:db8::1]:51820"; empty when unknown
  std::int64_t LastHandshake = 0;  // Unix seconds; 0 when never
};

struct DeviceState {
  std::vector<PeerState> Peers;  // in the device's own order
  std::optional<WireGuardKey> PrivateKey = std::nullopt;
  std::optional<WireGuardKey> PublicKey = std::nullopt;  // only the kernel's dump has it
  // As the device reports it; a userspace device leaves out a port of 0.
  std::optional<std::int64_t> ListenPort = std::nullopt;
};

// The device's own settings without its peers: what a dump says before its first peer.
struct DeviceHeader {
  std::optional<WireGuardKey> PrivateKey;
  std::optional<std::int64_t> ListenPort;                // as in DeviceState
  std::optional<WireGuardKey> PublicKey = std::nullopt;  // as in DeviceState
};

// What a dump read piece by piece hands over, in the device's order: its own settings once,
// before its first peer (after its last line when it has none), then each peer once all of its
// lines are in. What a call is given lasts for that call only.
class DumpVisitor {
 public:
  virtual void device(const DeviceHeader& header) = 0;
  virtual void peer(const PeerState& peer) = 0;

 protected:
  ~DumpVisitor() = default;
};

// A whole dump handed over as a streamed one is.
void visitDeviceState(const DeviceState& state, DumpVisitor& visitor);

// What a caller of streamed dumps keeps between them: the device connection, left open as the
// control API's are, and the room a reply is read into (a fixed size, whatever the device's).
// One thread at a time.
class DumpSession {
 public:
  DumpSession();
  ~DumpSession();
  DumpSession(const DumpSession&) = delete;
  DumpSession& operator=(const DumpSession&) = delete;

  // Closes the connection and frees the room, as after a burst.
  void release();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct PeerChange {
  WireGuardKey PublicKey;
  bool Remove = false;
  std::vector<IpPrefix> AllowedIPs;  // added to the peer's networks, unless replacing them
  bool ReplaceAllowedIPs = false;    // the networks become exactly AllowedIPs
  std::optional<PeerEndpoint> Endpoint = std::nullopt;
  // Seconds; 0 turns it off. A device sends a keepalive at once when it goes from off to on.
  std::optional<std::uint16_t> PersistentKeepalive = std::nullopt;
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
// an error ending "timed out" when the device did not answer within its deadline (10 s). A
// kernel call made on the loop's own thread may complete before it returns, as
// asio::dispatch would run it: the kernel answers inside the request's send.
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
  // configureDeviceAsync with settings the caller hands over, for a client that keeps them for
  // a later step (a fallback to the other mechanism) without a copy of its own. Set by
  // makeDeviceClient; empty elsewhere, where configureDeviceAsync serves.
  std::function<void(const std::string& name, std::shared_ptr<const DeviceSettings> settings,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done)>
      configureSharedAsync;
  // The device's private key and listen port, with the same errors as queryDevice, at a cost
  // that does not grow with its peers where the mechanism allows: made to be asked often.
  std::function<Result<DeviceHeader>(const std::string& name)> queryDeviceHeader;
  // A dump handed to `visitor` as it is read, never held whole, on the connection `session`
  // keeps: a large device costs the agent its peers one at a time, not its text. Fails as
  // queryDevice does, or with an error ending "timed out" once `budget` has passed; what the
  // visitor was given is then to be dropped.
  std::function<Status(const std::string& name, DumpSession& session,
                       std::chrono::milliseconds budget, DumpVisitor& visitor)>
      streamDevice;
};

// The mechanisms a DeviceClient dispatches to, one function each, so that tests can stand in for
// the host's sockets; systemDeviceBackends() has the real ones (device/backends.hpp).
struct DeviceBackends {
  // Whether a userspace implementation's socket exists for the device.
  std::function<bool(const std::string& name)> userspaceSocketExists;
  // The same for a call on `executor`, which may know without a look at the file system.
  std::function<bool(const std::string& name, const boost::asio::any_io_executor& executor)>
      userspaceSocketExistsOn;
  std::function<Result<DeviceState>(const std::string& name)> userspaceQuery;
  std::function<Status(const std::string& name, const DeviceSettings& settings)> userspaceConfigure;
  std::function<void(const std::string& name, const boost::asio::any_io_executor& executor,
                     std::function<void(Result<DeviceState>)> done)>
      userspaceQueryAsync;
  std::function<void(const std::string& name, const DeviceSettings& settings,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done)>
      userspaceConfigureAsync;
  std::function<Result<DeviceHeader>(const std::string& name)> userspaceQueryHeader;
  std::function<Status(const std::string& name, DumpSession& session,
                       std::chrono::milliseconds budget, DumpVisitor& visitor)>
      userspaceStream;
  // Blocking calls; the client runs them on threads of its own for the asynchronous forms that
  // the two below do not take.
  std::function<Result<DeviceState>(const std::string& name)> kernelQuery;
  std::function<Status(const std::string& name, const DeviceSettings& settings)> kernelConfigure;
  std::function<Result<DeviceHeader>(const std::string& name)> kernelQueryHeader;
  // A streamed dump as streamDevice describes it; when empty, kernelQuery's whole state is handed
  // over instead.
  std::function<Status(const std::string& name, DumpSession& session,
                       std::chrono::milliseconds budget, DumpVisitor& visitor)>
      kernelStream;
  // The kernel's asynchronous calls made on `executor`'s own loop, for the executors that
  // kernelRunsOn accepts; empty ones leave every asynchronous call to the threads.
  std::function<bool(const boost::asio::any_io_executor& executor)> kernelRunsOn;
  std::function<void(const std::string& name, const boost::asio::any_io_executor& executor,
                     std::function<void(Result<DeviceState>)> done)>
      kernelQueryAsync;
  std::function<void(const std::string& name, const DeviceSettings& settings,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done)>
      kernelConfigureAsync;
};

// How a client runs the kernel's blocking calls for the asynchronous forms that no loop takes
// (a strand's, or with backends that have no loop calls): on a few threads of its own, started
// when first needed, never on an event loop. A call that finds `queued` calls
// already waiting for a thread fails at once, "wireguard device NAME: netlink busy" (EBUSY); one
// still waiting when its deadline passes ends "... netlink call timed out" and never runs.
struct KernelCallLimits {
  std::size_t threads = 2;
  std::size_t queued = 256;
  std::chrono::milliseconds deadline{10'000};
};

// The one outcome of a missing device, which callers test for by its ENODEV: "wireguard device
// NAME: no such device", and " (why)" after it when a reason is given.
tl::unexpected<Error> noSuchDevice(const std::string& name, const std::string& why = {});

// A listen port the device can take, or "listen port N out of range 0-65535": a wider value is
// refused rather than narrowed into some other port.
Status checkListenPort(const DeviceSettings& settings);

// Picks the backend per device name and call: a userspace socket for that name, else the
// kernel. A userspace socket that turns out stale (its backend answers ENODEV) gives way to the
// kernel too; when the kernel has no such device either, the userspace answer, which may say
// why, is the outcome. An event loop whose call a device answered from the kernel sends that
// device's later calls there at once, until one fails; it then applies the rule again, with
// that answer as the kernel's.
DeviceClient makeDeviceClient(DeviceBackends backends);
DeviceClient makeDeviceClient(DeviceBackends backends, KernelCallLimits limits);

// makeDeviceClient(systemDeviceBackends()). Opening succeeds on a host that has only one of the
// two mechanisms.
Result<DeviceClient> openDeviceClient();

}  // namespace wgk
