#include "agent/peers.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <string_view>
#include <unordered_set>

#include "common/key.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"
#include "agent/agent.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {
namespace {

// Reconciliation sends this many peers per configure call. Large enough that a full device costs
// a handful of calls; small enough that finding the one peer of a refused batch stays cheap.
constexpr std::size_t kBatchPeers = 1024;

Result<PeerChange> parseAddition(const Peer& peer) {
  auto key = parseKey(peer.PublicKey);
  if (!key) return wrap("failed to parse public key", key.error());
  PeerChange change;
  change.PublicKey = *key;
  change.AllowedIPs.reserve(peer.AllowedIPs.size());
  for (const std::string& text : peer.AllowedIPs) {
    auto network = parseCIDR(text);
    if (!network) return wrap("failed to parse allowed IP", network.error());
    change.AllowedIPs.push_back(networkOf(*network));
  }
  return change;
}

// Applies `changes` in batches, logging `success(i)` for each change in order once its batch is
// on the device. A device applies a refused batch up to the peer it refused and nothing after,
// and repeating an applied change leaves the device as it was; so a refused batch is done again
// one change at a time through `single`, which finds the exact peer and error.
template <class Success, class Single>
Status applyInBatches(std::vector<PeerChange>& changes, Success success, Single single) {
  for (std::size_t start = 0; start < changes.size(); start += kBatchPeers) {
    const std::size_t end = std::min(changes.size(), start + kBatchPeers);
    DeviceSettings settings;
    settings.Peers.assign(std::make_move_iterator(changes.begin() + start),
                          std::make_move_iterator(changes.begin() + end));
    if (wgClient.configureDevice(interfaceName, settings)) {
      for (std::size_t i = start; i < end; ++i) success(i);
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      if (Status st = single(i); !st) return st;
    }
  }
  return ok();
}

Status counted(std::string_view operation, Status st) {
  if (st) countReconcilePeer(operation);
  return st;
}

// Without an asynchronous form (a client made by hand), the blocking one runs on the caller.
void configureAsync(const DeviceSettings& settings, const boost::asio::any_io_executor& executor,
                    std::function<void(Status)> done) {
  if (wgClient.configureDeviceAsync) {
    return wgClient.configureDeviceAsync(interfaceName, settings, executor, std::move(done));
  }
  Status st = wgClient.configureDevice(interfaceName, settings);
  boost::asio::post(executor, [done = std::move(done), st = std::move(st)] { done(st); });
}

void completeLater(const boost::asio::any_io_executor& executor, std::function<void(Status)> done,
                   Status st) {
  boost::asio::post(executor, [done = std::move(done), st = std::move(st)] { done(st); });
}

Result<DeviceSettings> removal(const std::string& publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return wrap("failed to parse public key", key.error());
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
  std::string message;
  message.reserve(5 + publicKey.size() + what.size());
  message.append("Peer ");
  appendKeyForLog(message, publicKey);
  message.append(what);
  logLine(message);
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

}  // namespace

Status addPeer(const Peer& peer) {
  auto settings = addition(peer);
  if (!settings) return tl::unexpected(settings.error());
  return added(peer.PublicKey, wgClient.configureDevice(interfaceName, *settings));
}

Status removePeer(const std::string& publicKey) {
  auto settings = removal(publicKey);
  if (!settings) return tl::unexpected(settings.error());
  return removed(publicKey, wgClient.configureDevice(interfaceName, *settings));
}

void addPeerAsync(Peer peer, const boost::asio::any_io_executor& executor,
                  std::function<void(Status)> done) {
  auto settings = addition(peer);
  if (!settings) return completeLater(executor, std::move(done), tl::unexpected(settings.error()));
  configureAsync(*settings, executor,
                 [key = std::move(peer.PublicKey), done = std::move(done)](Status configured) {
                   done(added(key, std::move(configured)));
                 });
}

void removePeerAsync(std::string publicKey, const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done) {
  auto settings = removal(publicKey);
  if (!settings) return completeLater(executor, std::move(done), tl::unexpected(settings.error()));
  configureAsync(*settings, executor,
                 [key = std::move(publicKey), done = std::move(done)](Status configured) {
                   done(removed(key, std::move(configured)));
                 });
}

// The outcome is that of one removePeer or addPeer per peer (the same peers on the device, the
// same lines in the same order, the same error at the same peer), in far fewer device calls.
Status ensureWireguardPeers(const std::vector<Peer>& peers) {
  auto device = wgClient.queryDevice(interfaceName);
  if (!device) return wrap("failed to get device", device.error());

  std::vector<std::string> currentPeers;
  currentPeers.reserve(device->Peers.size());
  for (const PeerState& state : device->Peers) currentPeers.push_back(keyToString(state.PublicKey));

  // Peers are the same only when their key texts are byte-equal, so sets of texts decide.
  std::unordered_set<std::string_view> configured;
  configured.reserve(peers.size());
  for (const Peer& peer : peers) configured.insert(peer.PublicKey);
  std::unordered_set<std::string_view> current(currentPeers.begin(), currentPeers.end());

  // The device's own key bytes are what parsing their text gives back.
  std::vector<const std::string*> removals;
  std::vector<PeerChange> changes;
  for (std::size_t i = 0; i < currentPeers.size(); ++i) {
    if (configured.contains(currentPeers[i])) continue;
    removals.push_back(&currentPeers[i]);
    changes.push_back(PeerChange{device->Peers[i].PublicKey, true, {}});
  }
  Status removed = applyInBatches(
      changes,
      [&](std::size_t i) {
        logPeer(*removals[i], " removed successfully");
        countReconcilePeer("remove");
      },
      [&](std::size_t i) { return counted("remove", removePeer(*removals[i])); });
  if (!removed) return wrap("failed to remove peer", removed.error());

  // Additions up to the first peer that does not parse go to the device; that peer's error then
  // ends the pass, as its own addPeer would have.
  std::vector<const Peer*> additions;
  changes.clear();
  Status parsed = ok();
  for (const Peer& peer : peers) {
    if (current.contains(peer.PublicKey)) continue;
    auto change = parseAddition(peer);
    if (!change) {
      parsed = tl::unexpected(change.error());
      break;
    }
    additions.push_back(&peer);
    changes.push_back(std::move(*change));
  }
  Status added = applyInBatches(
      changes,
      [&](std::size_t i) {
        logPeer(additions[i]->PublicKey, " added successfully");
        countReconcilePeer("add");
      },
      [&](std::size_t i) { return counted("add", addPeer(*additions[i])); });
  if (!added) return wrap("failed to add peer", added.error());
  if (!parsed) return wrap("failed to add peer", parsed.error());
  return ok();
}

}  // namespace wgk
