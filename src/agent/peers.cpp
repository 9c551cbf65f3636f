#include "agent/peers.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <string_view>
#include <unordered_set>

#include "common/key.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {
namespace {

// Reconciliation sends this many peers per configure call. Large enough that a full device costs
// a handful of calls; small enough that finding the one peer of a refused batch stays cheap.
constexpr std::size_t kBatchPeers = 1024;

// Any interval will do: a device sends a keepalive when the interval goes from off to on, and
// the next call turns it off again.
constexpr std::uint16_t kStartingKeepalive = 25;

// Why the peer cannot be added, if it cannot.
Status checkAddition(const Peer& peer) {
  if (!peer.Key) return wrap("failed to parse public key", peer.Key.error());
  if (peer.NetworksError) return wrap("failed to parse allowed IP", *peer.NetworksError);
  return ok();
}

Result<PeerChange> parseAddition(const Peer& peer) {
  if (Status st = checkAddition(peer); !st) return tl::unexpected(st.error());
  return PeerChange{*peer.Key, false, peer.Networks};
}

Result<WireGuardKey> removalKey(const std::string& publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return wrap("failed to parse public key", key.error());
  return key;
}

// Applies `changes` in batches, logging `success(i)` for each change in order once its batch is
// on the device. A device applies a refused batch up to the peer it refused and nothing after,
// and repeating an applied change leaves the device as it was; so a refused batch is done again
// one change at a time through `single`, which finds the exact peer and error.
template <class Success, class Single>
Status applyInBatches(Agent& agent, std::vector<PeerChange>& changes, Success success,
                      Single single) {
  for (std::size_t start = 0; start < changes.size(); start += kBatchPeers) {
    const std::size_t end = std::min(changes.size(), start + kBatchPeers);
    DeviceSettings settings;
    settings.Peers.assign(std::make_move_iterator(changes.begin() + start),
                          std::make_move_iterator(changes.begin() + end));
    if (agent.device.configureDevice(agent.interfaceName, settings)) {
      for (std::size_t i = start; i < end; ++i) success(i);
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      if (Status st = single(i); !st) return st;
    }
  }
  return ok();
}

Status counted(Agent& agent, std::string_view operation, Status st) {
  if (st) agent.counters.countReconcilePeer(operation);
  return st;
}

// Without an asynchronous form (a client made by hand), the blocking one runs on the caller.
void configureAsync(Agent& agent, std::shared_ptr<const DeviceSettings> settings,
                    const boost::asio::any_io_executor& executor,
                    std::function<void(Status)> done) {
  if (agent.device.configureSharedAsync) {
    return agent.device.configureSharedAsync(agent.interfaceName, std::move(settings), executor,
                                             std::move(done));
  }
  if (agent.device.configureDeviceAsync) {
    return agent.device.configureDeviceAsync(agent.interfaceName, *settings, executor,
                                             std::move(done));
  }
  Status st = agent.device.configureDevice(agent.interfaceName, *settings);
  boost::asio::post(executor, [done = std::move(done), st = std::move(st)] { done(st); });
}

void completeLater(const boost::asio::any_io_executor& executor, std::function<void(Status)> done,
                   Status st) {
  boost::asio::post(executor, [done = std::move(done), st = std::move(st)] { done(st); });
}

Result<DeviceSettings> removal(const std::string& publicKey) {
  auto key = removalKey(publicKey);
  if (!key) return tl::unexpected(key.error());
  DeviceSettings settings;
  settings.Peers.push_back(PeerChange{*key, true, {}});
  return settings;
}

Result<DeviceSettings> addition(const Peer& peer) {
  auto change = parseAddition(peer);
  if (!change) return tl::unexpected(change.error());
  DeviceSettings settings;
  settings.Peers.push_back(std::move(*change));
  return settings;
}

// "Peer KEY added successfully", and so on: the one line a change logs.
void logPeer(std::string_view publicKey, std::string_view what) {
  // A change's line is made in the room of the thread's last one.
  thread_local std::string message;
  message.clear();
  message.append("Peer ");
  appendKeyForLog(message, publicKey);
  message.append(what);
  logLine(message);
  if (message.capacity() > 4096) std::string().swap(message);
}

Status added(const std::string& publicKey, Status configured) {
  if (!configured) return wrap("failed to add peer", configured.error());
  logPeer(publicKey, " added successfully");
  return ok();
}

Status removed(const std::string& publicKey, Status configured) {
  if (!configured) return wrap("failed to remove peer", configured.error());
  logPeer(publicKey, " removed successfully");
  return ok();
}

// Networks as sets: the device lists them in an order of its own.
bool sameNetworks(std::vector<IpPrefix> a, std::vector<IpPrefix> b) {
  auto less = [](const IpPrefix& x, const IpPrefix& y) {
    return std::tie(x.family, x.addr, x.prefixLen) < std::tie(y.family, y.addr, y.prefixLen);
  };
  std::sort(a.begin(), a.end(), less);
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end(), less);
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

Status replaceChangedNetworks(Agent& agent, const std::vector<Peer>& peers,
                              const DeviceState& device) {
  std::unordered_map<WireGuardKey, const PeerState*, WireGuardKeyHash> onDevice;
  onDevice.reserve(device.Peers.size());
  for (const PeerState& state : device.Peers) onDevice.emplace(state.PublicKey, &state);
  std::vector<PeerChange> changes;
  for (const Peer& peer : peers) {
    if (!peer.KeyTextCanonical || peer.NetworksError) continue;
    auto found = onDevice.find(*peer.Key);
    if (found == onDevice.end() || sameNetworks(found->second->AllowedIPs, peer.Networks)) continue;
    PeerChange change{*peer.Key, false, peer.Networks};
    change.ReplaceAllowedIPs = true;
    changes.push_back(std::move(change));
  }
  for (std::size_t start = 0; start < changes.size(); start += kBatchPeers) {
    DeviceSettings settings;
    const std::size_t end = std::min(changes.size(), start + kBatchPeers);
    settings.Peers.assign(changes.begin() + start, changes.begin() + end);
    if (Status st = agent.device.configureDevice(agent.interfaceName, settings); !st) {
      return wrap("failed to replace allowed IPs", st.error());
    }
  }
  return ok();
}

}  // namespace

Status addPeer(Agent& agent, const Peer& peer) {
  auto settings = addition(peer);
  if (!settings) return tl::unexpected(settings.error());
  return added(peer.PublicKey, agent.device.configureDevice(agent.interfaceName, *settings));
}

Status removePeer(Agent& agent, const std::string& publicKey) {
  auto settings = removal(publicKey);
  if (!settings) return tl::unexpected(settings.error());
  return removed(publicKey, agent.device.configureDevice(agent.interfaceName, *settings));
}

// One change, made where the device client can keep it: the networks are the peer's own, moved.
std::shared_ptr<const DeviceSettings> oneChange(PeerChange change) {
  auto settings = std::make_shared<DeviceSettings>();
  settings->Peers.push_back(std::move(change));
  return settings;
}

void addPeerAsync(Agent& agent, Peer peer, const boost::asio::any_io_executor& executor,
                  std::function<void(Status)> done) {
  if (Status st = checkAddition(peer); !st) return completeLater(executor, std::move(done), st);
  configureAsync(agent, oneChange(PeerChange{*peer.Key, false, std::move(peer.Networks)}), executor,
                 [key = std::move(peer.PublicKey), done = std::move(done)](Status configured) {
                   done(added(key, std::move(configured)));
                 });
}

void removePeerAsync(Agent& agent, std::string publicKey,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done) {
  auto key = removalKey(publicKey);
  if (!key) return completeLater(executor, std::move(done), tl::unexpected(key.error()));
  configureAsync(agent, oneChange(PeerChange{*key, true, {}}), executor,
                 [key = std::move(publicKey), done = std::move(done)](Status configured) {
                   done(removed(key, std::move(configured)));
                 });
}

// The outcome is that of one removePeer or addPeer per peer (the same peers on the device, the
// same lines in the same order, the same error at the same peer), in far fewer device calls.
Status ensureWireguardPeers(Agent& agent, const std::vector<Peer>& peers) {
  auto device = agent.device.queryDevice(agent.interfaceName);
  if (!device) return wrap("failed to get device", device.error());
  noteDeviceDump(agent, *device);

  // Peers are the same only when their key texts are byte-equal. A device key's text is its own
  // encoding, so only a configured key written that way can name a device peer, by its bytes.
  std::unordered_set<WireGuardKey, WireGuardKeyHash> configured;
  configured.reserve(peers.size());
  for (const Peer& peer : peers) {
    if (peer.KeyTextCanonical) configured.insert(*peer.Key);
  }
  std::unordered_set<WireGuardKey, WireGuardKeyHash> current;
  current.reserve(device->Peers.size());
  for (const PeerState& state : device->Peers) current.insert(state.PublicKey);

  std::vector<std::string> removals;  // key texts, for the lines
  std::vector<PeerChange> changes;
  for (const PeerState& state : device->Peers) {
    if (configured.contains(state.PublicKey)) continue;
    removals.push_back(keyToString(state.PublicKey));
    changes.push_back(PeerChange{state.PublicKey, true, {}});
  }
  Status removed = applyInBatches(
      agent, changes,
      [&](std::size_t i) {
        logPeer(removals[i], " removed successfully");
        agent.counters.countReconcilePeer("remove");
      },
      [&](std::size_t i) { return counted(agent, "remove", removePeer(agent, removals[i])); });
  if (!removed) return wrap("failed to remove peer", removed.error());

  // With restores on, a peer on both sides is given exactly its desired networks, so that one
  // moved to other networks while the agent was away does not keep the old ones.
  if (agent.keeper) {
    if (Status st = replaceChangedNetworks(agent, peers, *device); !st) return st;
  }

  // Additions up to the first peer that does not parse go to the device; that peer's error then
  // ends the pass, as its own addPeer would have.
  std::vector<const Peer*> additions;
  changes.clear();
  Status parsed = ok();
  for (const Peer& peer : peers) {
    if (peer.KeyTextCanonical && current.contains(*peer.Key)) continue;
    auto change = parseAddition(peer);
    if (!change) {
      parsed = tl::unexpected(change.error());
      break;
    }
    additions.push_back(&peer);
    changes.push_back(std::move(*change));
  }
  Status added = applyInBatches(
      agent, changes,
      [&](std::size_t i) {
        logPeer(additions[i]->PublicKey, " added successfully");
        agent.counters.countReconcilePeer("add");
      },
      [&](std::size_t i) { return counted(agent, "add", addPeer(agent, *additions[i])); });
  if (!added) return wrap("failed to add peer", added.error());
  if (!parsed) return wrap("failed to add peer", parsed.error());
  return ok();
}

Status startHandshakes(Agent& agent,
                       const std::vector<std::pair<WireGuardKey, PeerEndpoint>>& endpoints) {
  for (std::size_t start = 0; start < endpoints.size(); start += kBatchPeers) {
    const std::size_t end = std::min(endpoints.size(), start + kBatchPeers);
    // Two calls: a device that sees the interval go on and off in one call sends nothing.
    DeviceSettings on;
    DeviceSettings off;
    on.Peers.reserve(end - start);
    off.Peers.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      PeerChange change{endpoints[i].first, false, {}};
      change.Endpoint = endpoints[i].second;
      change.PersistentKeepalive = kStartingKeepalive;
      on.Peers.push_back(std::move(change));
      PeerChange back{endpoints[i].first, false, {}};
      back.PersistentKeepalive = 0;
      off.Peers.push_back(std::move(back));
    }
    // A refused call may have applied part of the batch: the interval goes off regardless.
    Status set = agent.device.configureDevice(agent.interfaceName, on);
    Status cleared = agent.device.configureDevice(agent.interfaceName, off);
    if (!set) return wrap("failed to set endpoints", set.error());
    if (!cleared) return wrap("failed to turn persistent keepalive off", cleared.error());
  }
  return ok();
}

}  // namespace wgk
