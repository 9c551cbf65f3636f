/*
 * Keeps links and devices in maps under one mutex and hands out tables of lambdas that read and
 * change them, so code written against LinkLayer and DeviceClient runs without a kernel. A
 * synchronous lambda first passes through enter, which counts the call and takes the lock, then
 * through injected, which can return a scripted failure before links or devices change. The
 * lambdas hold a pointer to the host, so the host must outlive the tables and an agent built on
 * them. The scoped helpers redirect standard error or set an environment variable and undo that
 * when destroyed.
 */
#pragma once

// In-memory stand-ins for the two platform seams (the WireGuard device client and the rtnetlink
// link layer) and a capture of the log, for tests and benchmarks of the code above them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "common/key.hpp"
#include "common/netaddr.hpp"
#include "device/client.hpp"
#include "device/link.hpp"

namespace wgk::fake {

// A pattern for mkstemp or mkdtemp in the temporary folder the environment names.
inline std::string tempPattern(const std::string& name) {
  // An empty TMPDIR counts as unset. For the name wgk-log that gives /tmp/wgk-log-XXXXXX; mkstemp
  // overwrites the six X in place, so callers pass it a writable buffer.
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-XXXXXX";
}

enum class Op {
  LinkByName,
  AddWireguardLink,
  AddAddress,
  RemoveAddress,
  SetLinkUp,
  QueryDevice,
  ConfigureDevice
};

struct FakeLink {
  int index = 0;
  bool up = false;
  std::vector<InterfaceAddress> addresses;
};

struct FakePeer {
  WireGuardKey PublicKey;
  std::vector<IpPrefix> AllowedIPs;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
  std::string Endpoint = {};  // as a dump shows it
  std::uint16_t PersistentKeepalive = 0;
  int keepalivesSent = 0;  // as a device sends one: when the interval goes from off to on
};

struct FakeDevice {
  FakeDevice() = default;
  // byKey holds iterators into this object's own list, so a memberwise copy would point into the
  // source's peers. Both copy operations rebuild the index instead, and since declaring them
  // suppresses the implicit moves, a move copies too.
  FakeDevice(const FakeDevice& other) { *this = other; }
  FakeDevice& operator=(const FakeDevice& other) {
    // Without this check a self-assignment would clear the very list it is about to read.
    if (this == &other) return *this;
    PrivateKey = other.PrivateKey;
    ListenPort = other.ListenPort;
    peers.clear();
    byKey.clear();
    // peer() appends an entry and indexes it, then the whole peer is assigned over it. The key
    // does not change, so the index stays right, and the source's order is kept.
    for (const FakePeer& p : other.peers) peer(p.PublicKey) = p;
    return *this;
  }

  std::optional<WireGuardKey> PrivateKey;
  std::optional<std::int64_t> ListenPort;
  // Listed in the order they were created, like a real device; the index keeps changes O(1) so
  // benchmarks measure the caller, not the fake.
  std::list<FakePeer> peers;
  // List iterators stay valid while other peers are added or erased, which is what lets the index
  // store them.
  std::unordered_map<WireGuardKey, std::list<FakePeer>::iterator, WireGuardKeyHash> byKey;

  // Finds the peer or appends an empty one with this key. The reference holds until that peer is
  // removed or the device is assigned over.
  FakePeer& peer(const WireGuardKey& key) {
    auto found = byKey.find(key);
    if (found != byKey.end()) return *found->second;
    peers.push_back(FakePeer{key, {}, 0, 0});
    byKey.emplace(key, std::prev(peers.end()));
    return peers.back();
  }

  // An unknown key is ignored. The list entry goes first because its iterator is read from the
  // index entry, which is erased after it.
  void remove(const WireGuardKey& key) {
    auto found = byKey.find(key);
    if (found == byKey.end()) return;
    peers.erase(found->second);
    byKey.erase(found);
  }

  // Fields without a value leave the device as it was. Peer changes run in order, so removing a
  // key and then naming it again yields a fresh peer at the end of the list with zero counters.
  void apply(const DeviceSettings& settings) {
    if (settings.PrivateKey) PrivateKey = settings.PrivateKey;
    if (settings.ListenPort) ListenPort = settings.ListenPort;
    for (const PeerChange& change : settings.Peers) {
      if (change.Remove) {
        remove(change.PublicKey);
        continue;
      }
      FakePeer& target = peer(change.PublicKey);
      if (change.Endpoint) target.Endpoint = endpointToString(*change.Endpoint);
      if (change.PersistentKeepalive) {
        // Compares with the old interval, so this must come before the assignment below. Going
        // from 0 to 25 counts one keepalive, 25 to 30 counts none, and 25 to 0 and back to 25
        // counts one more.
        if (target.PersistentKeepalive == 0 && *change.PersistentKeepalive != 0) {
          ++target.keepalivesSent;
        }
        target.PersistentKeepalive = *change.PersistentKeepalive;
      }
      // Clearing comes before adding, so the networks carried by this same change survive the
      // replacement.
      if (change.ReplaceAllowedIPs) target.AllowedIPs.clear();
      for (const IpPrefix& network : change.AllowedIPs) {
        bool present = false;
        // A network this peer already has is not listed twice; only this peer's own list is
        // searched.
        for (const IpPrefix& have : target.AllowedIPs) present = present || have == network;
        if (!present) target.AllowedIPs.push_back(network);
      }
    }
  }

  std::vector<FakePeer> peerList() const { return {peers.begin(), peers.end()}; }
};

struct ConfigureCall {
  std::string name;
  DeviceSettings settings;
};

// A host with links and WireGuard devices. Every call is recorded and may be made to fail; all
// members are safe to use from several threads at once.
class FakeHost {
 public:
  // Off: adding a link of kind "wireguard" fails as on a kernel without the module.
  bool kernelWireguard = true;
  // Off for benchmarks: keeps no copy of each configure request.
  bool recordConfigureCalls = true;
  // Runs, unlocked, at the start of every call: lets a test make devices appear from outside.
  std::function<void()> beforeEachCall;

  // The nth call (from 1) of `op` fails with `error`; nth 0 makes every call fail.
  void failOn(Op op, int nth, Error error) {
    std::lock_guard lock(mu_);
    // Entries for one operation add up and the first match wins. The count runs from the host's
    // construction, not from this call: after three queries, an entry for the first query no
    // longer matches.
    failures_[op].emplace_back(nth, std::move(error));
  }

  // A WireGuard link with its device, as if made earlier by someone else.
  int addDevice(const std::string& name) {
    std::lock_guard lock(mu_);
    return createLocked(name);
  }

  void addPeer(const std::string& name, const FakePeer& peer) {
    std::lock_guard lock(mu_);
    // An unknown device name throws std::out_of_range. A new key is appended, while a known one is
    // overwritten and keeps its place in the order.
    FakePeer& target = devices_.at(name).peer(peer.PublicKey);
    target = peer;
  }

  // The device's peers become exactly these, in this order.
  void setPeers(const std::string& name, const std::vector<FakePeer>& peers) {
    std::lock_guard lock(mu_);
    FakeDevice& target = devices_.at(name);
    // Built from nothing so that the order is the caller's, with the key and port carried over. If
    // a key is given twice, the later values win at the first one's place.
    FakeDevice fresh;
    fresh.PrivateKey = target.PrivateKey;
    fresh.ListenPort = target.ListenPort;
    for (const FakePeer& p : peers) fresh.peer(p.PublicKey) = p;
    target = fresh;
  }

  void setCounters(const std::string& name, const WireGuardKey& key, std::int64_t rx,
                   std::int64_t tx) {
    std::lock_guard lock(mu_);
    // A key the device does not have yet gains a peer here, with just its counters set.
    FakePeer& target = devices_.at(name).peer(key);
    target.RxBytes = rx;
    target.TxBytes = tx;
  }

  // Changes made by someone else: to the link, to the device, or both gone.
  void editLink(const std::string& name, const std::function<void(FakeLink&)>& edit) {
    std::lock_guard lock(mu_);
    // The callback runs with the mutex held, and the mutex is not recursive, so it must not call
    // back into the host.
    edit(links_.at(name));
  }
  void editDevice(const std::string& name, const std::function<void(FakeDevice&)>& edit) {
    std::lock_guard lock(mu_);
    // Also runs under the lock. An edit that adds or drops peers has to go through peer() and
    // remove(), or byKey no longer matches the list.
    edit(devices_.at(name));
  }
  void removeLink(const std::string& name) {
    std::lock_guard lock(mu_);
    links_.erase(name);
    devices_.erase(name);
  }

  bool hasLink(const std::string& name) const {
    std::lock_guard lock(mu_);
    return links_.contains(name);
  }
  FakeLink link(const std::string& name) const {
    std::lock_guard lock(mu_);
    return links_.at(name);
  }
  bool hasDevice(const std::string& name) const {
    std::lock_guard lock(mu_);
    return devices_.contains(name);
  }
  FakeDevice device(const std::string& name) const {
    std::lock_guard lock(mu_);
    return devices_.at(name);
  }
  std::vector<FakePeer> peers(const std::string& name) const {
    std::lock_guard lock(mu_);
    return devices_.at(name).peerList();
  }
  // Counts calls that were made to fail as well. Calls to linkStatus are counted under LinkByName,
  // and header queries under QueryDevice.
  int callCount(Op op) const {
    std::lock_guard lock(mu_);
    auto found = counts_.find(op);
    return found == counts_.end() ? 0 : found->second;
  }
  std::vector<ConfigureCall> configureCalls() const {
    std::lock_guard lock(mu_);
    return configureCalls_;
  }
  // The device name of every query, in order.
  std::vector<std::string> queriedNames() const {
    std::lock_guard lock(mu_);
    return queriedNames_;
  }

  LinkLayer linkLayer() {
    LinkLayer layer;
    layer.linkByName = [this](const std::string& name) -> Result<int> {
      // Keeping the returned lock in a local holds the mutex until the lambda returns, so the
      // failure check and the lookup see one state.
      std::unique_lock lock = enter(Op::LinkByName);
      if (auto e = injected(Op::LinkByName)) return tl::unexpected(*e);
      auto found = links_.find(name);
      if (found == links_.end()) return fail("no such device", ENODEV);
      return found->second.index;
    };
    layer.addWireguardLink = [this](const std::string& name) -> Status {
      std::unique_lock lock = enter(Op::AddWireguardLink);
      if (auto e = injected(Op::AddWireguardLink)) return tl::unexpected(*e);
      // Checked before the name, so without kernel support even an existing name gives EOPNOTSUPP
      // rather than EEXIST.
      if (!kernelWireguard) return fail("operation not supported", EOPNOTSUPP);
      if (links_.contains(name)) return fail("file exists", EEXIST);
      createLocked(name);
      return ok();
    };
    layer.addAddress = [this](int index, const InterfaceAddress& address) -> Status {
      std::unique_lock lock = enter(Op::AddAddress);
      if (auto e = injected(Op::AddAddress)) return tl::unexpected(*e);
      FakeLink* target = byIndex(index);
      if (target == nullptr) return fail("no such device", ENODEV);
      for (const InterfaceAddress& have : target->addresses) {
        // Only the prefixes are compared, so an address that differs in another field is still a
        // duplicate.
        if (have.prefix == address.prefix) return fail("file exists", EEXIST);
      }
      target->addresses.push_back(address);
      return ok();
    };
    layer.removeAddress = [this](int index, const IpPrefix& prefix) -> Status {
      std::unique_lock lock = enter(Op::RemoveAddress);
      if (auto e = injected(Op::RemoveAddress)) return tl::unexpected(*e);
      FakeLink* target = byIndex(index);
      if (target == nullptr) return fail("no such device", ENODEV);
      for (auto it = target->addresses.begin(); it != target->addresses.end(); ++it) {
        if (it->prefix == prefix) {
          target->addresses.erase(it);
          return ok();
        }
      }
      return fail("cannot assign requested address", EADDRNOTAVAIL);
    };
    layer.linkStatus = [this](const std::string& name) -> Result<LinkStatus> {
      // Shares its count and its scripted failures with linkByName: a failure set for the second
      // LinkByName call hits whichever of the two functions is called second.
      std::unique_lock lock = enter(Op::LinkByName);
      if (auto e = injected(Op::LinkByName)) return tl::unexpected(*e);
      auto found = links_.find(name);
      if (found == links_.end()) return fail("no such device", ENODEV);
      LinkStatus status{found->second.index, found->second.up, {}};
      for (const InterfaceAddress& a : found->second.addresses)
        status.addresses.push_back(a.prefix);
      return status;
    };
    layer.setLinkUp = [this](int index) -> Status {
      std::unique_lock lock = enter(Op::SetLinkUp);
      if (auto e = injected(Op::SetLinkUp)) return tl::unexpected(*e);
      FakeLink* target = byIndex(index);
      if (target == nullptr) return fail("no such device", ENODEV);
      target->up = true;
      return ok();
    };
    return layer;
  }

  DeviceClient deviceClient() {
    DeviceClient client;
    client.queryDevice = [this](const std::string& name) -> Result<DeviceState> {
      std::unique_lock lock = enter(Op::QueryDevice);
      // Recorded before the failure check, so queries that fail are listed too.
      queriedNames_.push_back(name);
      if (auto e = injected(Op::QueryDevice)) return tl::unexpected(*e);
      auto found = devices_.find(name);
      if (found == devices_.end()) return fail("no such device", ENODEV);
      DeviceState state;
      state.Peers.reserve(found->second.peers.size());
      for (const FakePeer& p : found->second.peers) {
        state.Peers.push_back(
            PeerState{p.PublicKey, p.RxBytes, p.TxBytes, p.AllowedIPs, p.Endpoint});
      }
      return state;
    };
    client.configureDevice = [this](const std::string& name,
                                    const DeviceSettings& settings) -> Status {
      std::unique_lock lock = enter(Op::ConfigureDevice);
      // Also recorded before the failure check: a refused request shows up in configureCalls but
      // changes no device.
      if (recordConfigureCalls) configureCalls_.push_back(ConfigureCall{name, settings});
      if (auto e = injected(Op::ConfigureDevice)) return tl::unexpected(*e);
      auto found = devices_.find(name);
      if (found == devices_.end()) return fail("no such device", ENODEV);
      found->second.apply(settings);
      return ok();
    };
    client.queryDeviceHeader = [this](const std::string& name) -> Result<DeviceHeader> {
      std::unique_lock lock = enter(Op::QueryDevice);
      queriedNames_.push_back(name);
      if (auto e = injected(Op::QueryDevice)) return tl::unexpected(*e);
      auto found = devices_.find(name);
      if (found == devices_.end()) return fail("no such device", ENODEV);
      return DeviceHeader{found->second.PrivateKey, found->second.ListenPort};
    };
    // The asynchronous forms make the same call and complete through the executor.
    client.queryDeviceAsync = [query = client.queryDevice](
                                  const std::string& name,
                                  const boost::asio::any_io_executor& executor,
                                  std::function<void(Result<DeviceState>)> done) {
      // query(name) runs in the capture, so the device is read on the caller's thread at the time
      // of the call. Just the completion is posted, and post does not run it before returning. The
      // lambda is mutable so that the result can be moved out.
      boost::asio::post(executor, [result = query(name), done = std::move(done)]() mutable {
        done(std::move(result));
      });
    };
    client.configureDeviceAsync = [configure = client.configureDevice](
                                      const std::string& name, const DeviceSettings& settings,
                                      const boost::asio::any_io_executor& executor,
                                      std::function<void(Status)> done) {
      // Here too the change is made before the post, so it is already visible on the host when
      // this call returns, even if the executor has not run.
      boost::asio::post(
          executor, [result = configure(name, settings), done = std::move(done)] { done(result); });
    };
    return client;
  }

 private:
  // The hook runs before the lock is taken, so it may use the host's own methods such as
  // addDevice. Calling one of the handed-out functions from it would enter here again and run the
  // hook once more.
  std::unique_lock<std::mutex> enter(Op op) {
    if (beforeEachCall) beforeEachCall();
    std::unique_lock lock(mu_);
    ++counts_[op];
    return lock;
  }

  // Needs the lock held and the call already counted by enter. On the third call n is 3, so
  // entries with nth 3 or 0 match.
  std::optional<Error> injected(Op op) {
    auto found = failures_.find(op);
    if (found == failures_.end()) return std::nullopt;
    int n = counts_[op];
    for (const auto& [nth, error] : found->second) {
      if (nth == 0 || nth == n) return error;
    }
    return std::nullopt;
  }

  // The caller must hold mu_. The link starts down and without addresses; indexes begin at 10 and
  // are not reused. A device already stored under this name is kept, since the subscript creates
  // one only when it is missing.
  int createLocked(const std::string& name) {
    int index = nextIndex_++;
    links_[name] = FakeLink{index, false, {}};
    devices_[name];
    return index;
  }

  // The caller must hold mu_ while it uses the pointer, as erasing the link would leave it
  // dangling.
  FakeLink* byIndex(int index) {
    for (auto& [name, l] : links_) {
      if (l.index == index) return &l;
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  std::map<std::string, FakeLink> links_;
  std::map<std::string, FakeDevice> devices_;
  std::map<Op, std::vector<std::pair<int, Error>>> failures_;
  std::map<Op, int> counts_;
  std::vector<ConfigureCall> configureCalls_;
  std::vector<std::string> queriedNames_;
  int nextIndex_ = 10;
};

// An agent on a host's fakes, managing the interface `name`.
class TestAgent : public Agent {
 public:
  // Sets the name and the two function tables; the other members keep what Agent gives them.
  TestAgent(FakeHost& host, std::string name) {
    interfaceName = std::move(name);
    device = host.deviceClient();
    links = host.linkLayer();
  }
};

// Everything written to standard error (the log) while it lives, by redirecting the descriptor.
class CapturedLog {
 public:
  CapturedLog() {
    // Pushes out text buffered earlier, so that it goes to the real standard error and not into
    // the capture.
    std::fflush(stderr);
    // mkstemp writes the final name into path_, which text() and the destructor use later.
    int fd = ::mkstemp(path_.data());
    ::fcntl(fd, F_SETFL, O_APPEND);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedLog() {
    // Flushes while the descriptor still leads to the file; afterwards the rest of the text would
    // reach the real standard error. Nested captures must end in reverse order, as each restores
    // the descriptor it found.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // A copy would restore the descriptor and unlink the file a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    // Opens the file anew by its path, so reading does not move the offset used for writing and
    // can be repeated.
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The lines without their "YYYY/MM/DD HH:MM:SS " stamp; a line without one is kept whole.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      // The length is tested first because the later checks index up to position 19. A final line
      // feed adds no empty entry, as getline stops at the end of the input.
      bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
                     line[16] == ':' && line[19] == ' ';
      out.push_back(stamped ? line.substr(20) : line);
    }
    return out;
  }

 private:
  std::string path_ = tempPattern("wgk-log");
  int saved_ = -1;
};

// Sets (or with nullopt unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The value is copied into a string at once, since changing the variable may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    // An empty string sets the variable to an empty value, which differs from nullopt removing it.
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again rather than left empty.
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A key whose bytes are all `fill`.
inline WireGuardKey testKey(std::uint8_t fill) {
  WireGuardKey key;
  key.bytes.fill(fill);
  return key;
}

}  // namespace wgk::fake
