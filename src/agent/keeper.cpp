#include "agent/keeper.hpp"

#include <cerrno>
#include <cstdlib>

#include <boost/asio/post.hpp>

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

}  // namespace

Result<bool> restoreSetting(std::string_view value) {
  if (value.empty()) return false;
  if (value == "1") return true;
  return fail("WGKEEPER_RESTORE must be 1, not \"" + std::string(value) + "\"");
}

DeviceKeeper::DeviceKeeper(Agent& agent) : agent_(agent) {}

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

void DeviceKeeper::setServingStatus(std::string status) {
  std::lock_guard lock(eventsMutex_);
  servingStatus_ = std::move(status);
}

// What differs between the device and the desired state, as a restore's reason; nothing when
// the device is as it should be. Costs a link lookup and the device's own settings, not a dump.
std::optional<std::string> DeviceKeeper::check(Hint hint) {
  const std::string& name = agent_.interfaceName;
  auto link = agent_.links.linkStatus(name);
  if (!link) {
    if (link.error().code == ENODEV) return std::string("interface removed");
    return std::nullopt;  // not a finding about the device; the next look tries again
  }
  const bool recreated = knownIndex_ != 0 && link->index != knownIndex_;
  if (recreated || hint == Hint::Recreated) {
    if (recreated) return std::string("interface recreated");
  }
  auto header = agent_.device.queryDeviceHeader(name);
  if (!header) {
    if (header.error().code == ENODEV) return std::string("interface removed");
    return std::nullopt;
  }
  const WgConfig want = desired_.snapshot();
  auto key = parseKey(want.PrivateKey);
  if (!header->PrivateKey) return std::string("private key missing");
  if (key && *header->PrivateKey != *key) return std::string("private key changed");
  if (!header->ListenPort || *header->ListenPort != want.ListenPort) {
    return std::string("listen port changed");
  }
  if (!link->up) return std::string("link down");
  if (auto address = parseInterfaceAddress(want.IpAddress)) {
    bool present = false;
    for (const IpPrefix& have : link->addresses) present = present || have == address->prefix;
    if (!present) return std::string("address missing");
  }
  return std::nullopt;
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
    // Made again as at start, the userspace fallback included.
    st = ensureWireguardInterface(agent_, config);
  } else if (!existing) {
    st = wrap("failed to get interface", existing.error());
  } else {
    st = reconfigure(config);
  }
  if (st) st = ensureWireguardPeers(agent_, config.Peers);
  if (auto index = agent_.links.linkByName(name)) knownIndex_ = *index;

  endExclusive();
  restoring_.store(false);
  std::string serving;
  {
    std::lock_guard lock(eventsMutex_);
    serving = servingStatus_;
  }
  if (!st) {
    logLine("Failed to restore WireGuard interface " + name + ": " + st.error().text);
    agent_.counters.countRestoreFailure();
    notifySystemd("STATUS=restore failed: " + st.error().text);
    return st;
  }
  logLine("Restored WireGuard interface " + name + " with " + std::to_string(config.Peers.size()) +
          " peers");
  if (!serving.empty()) notifySystemd("STATUS=" + serving);
  return ok();
}

void DeviceKeeper::checkAtStart() {
  auto index = agent_.links.linkByName(agent_.interfaceName);
  if (index) knownIndex_ = *index;
  if (auto reason = check(Hint::None)) {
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
    logLine("Failed to watch WireGuard interface " + agent_.interfaceName + ": " +
            watch.error().text);
  }
  thread_ = std::thread([this] { run(); });
}

void DeviceKeeper::run() {
  auto nextCheck = Clock::now() + kCheckPeriod;
  std::optional<Clock::time_point> retryAt;
  std::chrono::seconds backoff = kFirstRetry;
  for (;;) {
    Hint hint = Hint::None;
    bool woken = false;
    {
      std::unique_lock lock(eventsMutex_);
      const auto until = retryAt ? std::min(*retryAt, nextCheck) : nextCheck;
      wake_.wait_until(lock, until, [this] { return stopping_ || !events_.empty(); });
      if (stopping_) return;
      while (!events_.empty()) {
        woken = true;
        switch (events_.front()) {
          case DeviceEvent::LinkCreated:
          case DeviceEvent::SocketAppeared:
            hint = Hint::Recreated;
            break;
          case DeviceEvent::LinkRemoved:
          case DeviceEvent::SocketVanished:
            if (hint == Hint::None) hint = Hint::Removed;
            break;
          default:
            break;
        }
        events_.pop_front();
      }
    }
    const auto now = Clock::now();
    const bool due = now >= nextCheck || (retryAt && now >= *retryAt);
    if (!woken && !due) continue;
    if (now >= nextCheck) nextCheck = now + kCheckPeriod;

    auto reason = check(hint);
    drifted_.store(reason.has_value());
    if (!reason) {
      retryAt.reset();
      backoff = kFirstRetry;
      continue;
    }
    if (restore(*reason)) {
      drifted_.store(false);
      retryAt.reset();
      backoff = kFirstRetry;
      continue;
    }
    retryAt = Clock::now() + backoff;
    backoff = std::min(backoff * 2, kLastRetry);
  }
}

}  // namespace wgk
