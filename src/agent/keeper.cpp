#include "agent/keeper.hpp"

#include <cerrno>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "agent/device_drift.hpp"
#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"
#include "common/notify.hpp"

namespace wgk {
namespace {

using Clock = std::chrono::steady_clock;

// Changes that no event reports (a key or port set by hand) are found by a look this often.
constexpr std::chrono::seconds kCheckPeriod{10};
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};
// How long a userspace daemon may take to answer once its link is there, or to stop answering
// once its link went.
constexpr std::chrono::seconds kDaemonSettling{1};
constexpr std::chrono::milliseconds kDaemonPoll{10};
// Endpoints change as peers roam or first connect; with no other dump this recent, the keeper
// makes one of its own. Once a minute costs little even with many peers.
constexpr std::chrono::seconds kEndpointRefresh{60};

std::int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A userspace daemon makes its link a moment before its socket answers, and answers for a
// moment after its link was deleted: a restore then would fail for nothing, or start a second
// daemon that finds the socket in use. Waits, briefly, until the device's answer agrees with
// the link.
void awaitDevice(Agent& agent, bool present) {
  const auto until = Clock::now() + kDaemonSettling;
  for (;;) {
    auto header = agent.device.queryDeviceHeader(agent.interfaceName);
    const bool answers = header || header.error().code != ENODEV;
    if (answers == present || Clock::now() >= until) return;
    std::this_thread::sleep_for(kDaemonPoll);
  }
}

}  // namespace

void noteDeviceDump(Agent& agent, const DeviceState& device) {
  if (agent.keeper) agent.keeper->noteDump(device);
}

Result<bool> restoreSetting(std::string_view value) {
  if (value.empty()) return false;
  if (value == "1") return true;
  return fail("WGKEEPER_RESTORE must be 1, not \"" + std::string(value) + "\"");
}

DeviceKeeper::DeviceKeeper(Agent& agent) : agent_(agent), lastDump_(nowTicks()) {}

DeviceKeeper::~DeviceKeeper() {
  {
    std::lock_guard lock(eventsMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watch_.reset();
  if (thread_.joinable()) thread_.join();
}

void DeviceKeeper::admit(const boost::asio::any_io_executor& executor,
                         std::function<void(Leave)> change) {
  {
    std::lock_guard lock(gateMutex_);
    if (exclusive_) {
      deferred_.push_back(Deferred{executor, std::move(change)});
      return;
    }
    ++inFlight_;
  }
  change([this] { leave(); });
}

void DeviceKeeper::leave() {
  std::lock_guard lock(gateMutex_);
  if (--inFlight_ == 0) idle_.notify_all();
}

// Changes already sent finish first (each within the device's deadline); later ones wait.
void DeviceKeeper::beginExclusive() {
  exclusiveMutex_.lock();
  std::unique_lock lock(gateMutex_);
  exclusive_ = true;
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void DeviceKeeper::endExclusive() {
  std::vector<Deferred> waiting;
  {
    std::lock_guard lock(gateMutex_);
    exclusive_ = false;
    waiting.swap(deferred_);
  }
  exclusiveMutex_.unlock();
  // Each from its own loop, in the order they came.
  for (Deferred& d : waiting) {
    boost::asio::post(d.executor, [this, executor = d.executor, change = std::move(d.change)] {
      admit(executor, change);
    });
  }
}

Status DeviceKeeper::reload(const WgConfig& config, const std::function<Status()>& reconcile) {
  beginExclusive();
  desired_.load(config);
  Status st = reconcile();
  endExclusive();
  return st;
}

void DeviceKeeper::noteDump(const DeviceState& device) {
  desired_.noteEndpoints(device.Peers);
  lastDump_.store(nowTicks());
}

void DeviceKeeper::refreshEndpoints() {
  const auto since = std::chrono::nanoseconds(nowTicks() - lastDump_.load());
  if (since < kEndpointRefresh) return;
  // A failed dump waits for the next period too; the check finds what is wrong with the device.
  lastDump_.store(nowTicks());
  if (auto device = agent_.device.queryDevice(agent_.interfaceName)) noteDump(*device);
}

// A restored device knows the peers but not where they are, and the far ends keep sending on
// sessions it no longer has until their own timers start new ones; a handshake from this side
// brings the tunnels back at once. Peers never seen in a dump wait for their far ends.
void DeviceKeeper::startHandshakes() {
  const auto endpoints = desired_.endpoints();
  if (endpoints.empty()) return;
  if (Status st = wgk::startHandshakes(agent_, endpoints); !st) {
    logWarning("Failed to start handshakes on WireGuard interface " + agent_.interfaceName + ": " +
               st.error().text);
  }
}

bool DeviceKeeper::holdsDesiredSettings(const DeviceState& device) const {
  const WgConfig want = desired_.settings();
  auto key = parseKey(want.PrivateKey);
  if (!device.PrivateKey || (key && *device.PrivateKey != *key)) return false;
  // A port of 0 lets the device pick one; any it picked will do.
  return want.ListenPort == 0 || device.ListenPort.value_or(0) == want.ListenPort;
}

// What differs between the device and the desired state, as a restore's reason; nothing when
// the device is as it should be. Costs a link lookup and the device's own settings, not a dump.
std::optional<std::string> DeviceKeeper::check() {
  const std::string& name = agent_.interfaceName;
  auto link = agent_.links.linkStatus(name);
  // A link of the name under another index than the one last kept was made by someone else:
  // whatever it holds, its peers are gone.
  if (link && knownIndex_ != 0 && link->index != knownIndex_) {
    return std::string(kInterfaceRecreated);
  }
  auto header = agent_.device.queryDeviceHeader(name);
  const WgConfig want = desired_.settings();
  auto key = parseKey(want.PrivateKey);
  auto address = parseInterfaceAddress(want.IpAddress);
  if (!key || !address) {
    // Nothing to restore to but the interface itself.
    if (!link && link.error().code == ENODEV) return std::string(kInterfaceRemoved);
    return std::nullopt;
  }
  auto reason = driftReason(DesiredDevice{*key, want.ListenPort, *address}, header, link);
  if (!reason) return std::nullopt;
  return std::string(*reason);
}

// Key, port, address and link state of an interface that is there but not as it should be.
Status DeviceKeeper::reconfigure(const WgConfig& config) {
  const std::string& name = agent_.interfaceName;
  auto key = parseKey(config.PrivateKey);
  if (!key) return wrap("failed to parse private key", key.error());
  DeviceSettings settings;
  settings.PrivateKey = *key;
  settings.ListenPort = config.ListenPort;
  if (Status st = agent_.device.configureDevice(name, settings); !st) {
    return wrap("failed to configure WireGuard device", st.error());
  }
  auto link = agent_.links.linkStatus(name);
  if (!link) return wrap("failed to get interface", link.error());
  auto address = parseInterfaceAddress(config.IpAddress);
  if (!address) return wrap("failed to parse IP address", address.error());
  bool present = false;
  for (const IpPrefix& have : link->addresses) present = present || have == address->prefix;
  if (!present) {
    if (Status st = assignIPAddress(agent_, config.IpAddress); !st) {
      return wrap("failed to assign IP address", st.error());
    }
  }
  if (!link->up) {
    if (Status st = agent_.links.setLinkUp(link->index); !st) {
      return wrap("failed to bring up interface", st.error());
    }
  }
  return ok();
}

Status DeviceKeeper::restore(const std::string& reason) {
  const std::string& name = agent_.interfaceName;
  logLine("Restoring WireGuard interface " + name + ": " + reason);
  agent_.counters.countRestore(reason);
  restoring_.store(true);
  notifySystemd("STATUS=restoring");
  beginExclusive();

  const WgConfig config = desired_.snapshot();
  Status st = ok();
  auto existing = agent_.links.linkByName(name);
  if (!existing && existing.error().code == ENODEV) {
    awaitDevice(agent_, false);
    // Made again as at start, the userspace fallback included.
    st = ensureWireguardInterface(agent_, config);
  } else if (!existing) {
    st = wrap("failed to get interface", existing.error());
  } else {
    // Only a link that just appeared may be ahead of its daemon; the wait costs a device query.
    if (reason == kInterfaceRecreated) awaitDevice(agent_, true);
    st = reconfigure(config);
  }
  if (st) st = ensureWireguardPeers(agent_, config.Peers);
  // Only a link brought wholly into line becomes the known one: one whose restore failed half
  // way (its key set, its peers not) must still look new to the next check.
  if (st) {
    if (auto index = agent_.links.linkByName(name)) knownIndex_ = *index;
    startHandshakes();
  }

  endExclusive();
  restoring_.store(false);
  if (!st) {
    logWarning("Failed to restore WireGuard interface " + name + ": " + st.error().text);
    agent_.counters.countRestoreFailure();
    // One line: a line feed from outside text would start another state field.
    std::string status = "STATUS=restore failed: " + st.error().text;
    for (char& c : status) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    notifySystemd(status);
    return st;
  }
  logLine("Restored WireGuard interface " + name + " with " + std::to_string(config.Peers.size()) +
          " peers");
  if (std::string resting = agent_.status.resting(); !resting.empty()) {
    notifySystemd("STATUS=" + resting);
  }
  return ok();
}

void DeviceKeeper::checkAtStart() {
  auto index = agent_.links.linkByName(agent_.interfaceName);
  if (index) knownIndex_ = *index;
  if (auto reason = check()) {
    drifted_.store(true);
    if (restore(*reason)) drifted_.store(false);
  }
}

void DeviceKeeper::onEvent(DeviceEvent event) {
  {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(event);
  }
  wake_.notify_one();
}

void DeviceKeeper::start() {
  if (knownIndex_ == 0) {
    if (auto index = agent_.links.linkByName(agent_.interfaceName)) knownIndex_ = *index;
  }
  auto watch = DeviceWatch::start(agent_.interfaceName, [this](DeviceEvent e) { onEvent(e); });
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    // Without events the periodic look still finds every change, only later.
    logWarning("Failed to watch WireGuard interface " + agent_.interfaceName + ": " +
               watch.error().text);
  }
  thread_ = std::thread([this] { run(); });
}

void DeviceKeeper::run() {
  auto nextCheck = Clock::now() + kCheckPeriod;
  auto retryAt = Clock::time_point::max();  // none pending
  std::chrono::seconds backoff = kFirstRetry;
  for (;;) {
    bool woken = false;
    {
      std::unique_lock lock(eventsMutex_);
      const auto until = std::min(retryAt, nextCheck);
      wake_.wait_until(lock, until, [this] { return stopping_ || !events_.empty(); });
      if (stopping_) return;
      // Every event only says to look now; the look finds out what happened.
      woken = !events_.empty();
      events_.clear();
    }
    const auto now = Clock::now();
    const bool due = now >= nextCheck || now >= retryAt;
    if (!woken && !due) continue;
    if (now >= nextCheck) nextCheck = now + kCheckPeriod;

    // Something happened since the last attempt: the next ones start from the first delay.
    if (woken) backoff = kFirstRetry;

    auto reason = check();
    drifted_.store(reason.has_value());
    if (!reason) {
      refreshEndpoints();
      retryAt = Clock::time_point::max();
      backoff = kFirstRetry;
      continue;
    }
    const bool restored = restore(*reason).has_value();
    {
      // What the restore itself did to the link is no news.
      std::lock_guard lock(eventsMutex_);
      events_.clear();
    }
    if (restored) {
      drifted_.store(false);
      retryAt = Clock::time_point::max();
      backoff = kFirstRetry;
      continue;
    }
    retryAt = Clock::now() + backoff;
    backoff = std::min(backoff * 2, kLastRetry);
  }
}

}  // namespace wgk
