#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/key.hpp"
#include "config/config.hpp"
#include "device/client.hpp"

namespace wgk {

// What the device should hold: the configuration as last loaded, at start or by a reload, with
// every change the control API acknowledged since. Kept in memory only; safe to use from several
// threads at once.
class DesiredState {
 public:
  // The whole state becomes the configuration's.
  void load(const WgConfig& config);

  // A peer the device took: a new one, or more networks for one it has.
  void peerAdded(const Peer& peer);

  // A peer the device let go, by the key text the removal named.
  void peerRemoved(const std::string& publicKey);

  // Each desired peer's endpoint as a dump of the device shows it; a peer the dump leaves out,
  // or shows without one, keeps the one last seen. Only desired peers are remembered.
  void noteEndpoints(const std::vector<PeerState>& device);
  // The desired peers with an endpoint seen, in no particular order.
  std::vector<std::pair<WireGuardKey, PeerEndpoint>> endpoints() const;

  // A copy to work from, and how many changes it has seen.
  WgConfig snapshot() const;
  // The same without the peers: cheap enough to ask for often.
  WgConfig settings() const;
  std::uint64_t generation() const;

 private:
  struct Entry {
    std::uint64_t order;  // peers come out in the order they came in
    Peer peer;
    std::optional<PeerEndpoint> endpoint = std::nullopt;
  };

  mutable std::mutex mutex_;
  WgConfig config_;  // without its peers
  std::unordered_map<WireGuardKey, Entry, WireGuardKeyHash> peers_;
  // Configured peers whose key does not parse: reconciliation is to meet them as at start.
  std::vector<Entry> unkeyed_;
  std::uint64_t nextOrder_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace wgk
