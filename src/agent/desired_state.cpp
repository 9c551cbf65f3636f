/*
 * Keeps the wanted peers in a hash map by parsed key, under one mutex, with an order number on
 * each so that snapshot can rebuild the list in sequence. load replaces the peers and settings,
 * peerAdded and peerRemoved amend the peers, and noteEndpoints records where they were seen. The
 * generation rises with load and with the two peer changes, but not with endpoints.
 */
#include "agent/desired_state.hpp"

#include <algorithm>
#include <utility>

namespace wgk {
namespace {

// More networks for a peer, as the device takes them: added to what it has.
void mergeNetworks(Peer& into, const Peer& from) {
  for (const std::string& network : from.AllowedIPs) {
    if (std::find(into.AllowedIPs.begin(), into.AllowedIPs.end(), network) ==
        into.AllowedIPs.end()) {
      into.AllowedIPs.push_back(network);
    }
  }
  into.parseTexts();
}

}  // namespace

void DesiredState::load(const WgConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
  config_.Peers.clear();
  // A peer the new configuration keeps is the same peer, where it was.
  std::unordered_map<WireGuardKey, PeerEndpoint, WireGuardKeyHash> seen;
  // Endpoints must be saved before peers_ is cleared below.
  for (const auto& [key, entry] : peers_) {
    if (entry.endpoint) seen.emplace(key, *entry.endpoint);
  }
  peers_.clear();
  unkeyed_.clear();
  for (const Peer& peer : config.Peers) {
    const std::uint64_t order = nextOrder_++;
    if (!peer.Key) {
      unkeyed_.push_back(Entry{order, peer});
      continue;
    }
    // A repeated key keeps its first place: keys A, B, A draw orders 0, 1, 2 from a fresh state,
    // and A stays at 0.
    auto [at, fresh] = peers_.try_emplace(*peer.Key, Entry{order, peer});
    // A key listed twice holds the networks of both, as the device would.
    if (!fresh) mergeNetworks(at->second.peer, peer);
    if (auto found = seen.find(*peer.Key); fresh && found != seen.end()) {
      at->second.endpoint = found->second;
    }
  }
  ++generation_;
}

void DesiredState::peerAdded(const Peer& peer) {
  if (!peer.Key) return;
  std::lock_guard lock(mutex_);
  ++generation_;
  // The number is used up only if the peer is new; a merge keeps the old place.
  auto [at, fresh] = peers_.try_emplace(*peer.Key, Entry{nextOrder_, peer});
  if (fresh) {
    ++nextOrder_;
    return;
  }
  mergeNetworks(at->second.peer, peer);
}

void DesiredState::peerRemoved(const std::string& publicKey) {
  auto key = parseKey(publicKey);
  // Text that does not parse changes nothing, not even the generation; a valid key that is not
  // held still raises it.
  if (!key) return;
  std::lock_guard lock(mutex_);
  ++generation_;
  peers_.erase(*key);
}

void DesiredState::noteEndpoints(const std::vector<PeerState>& device) {
  std::lock_guard lock(mutex_);
  for (const PeerState& state : device) {
    if (state.Endpoint.empty()) continue;
    auto found = peers_.find(state.PublicKey);
    if (found == peers_.end()) continue;
    // An endpoint that does not parse leaves the last one in place.
    if (auto endpoint = parseEndpoint(state.Endpoint)) found->second.endpoint = *endpoint;
  }
}

std::vector<std::pair<WireGuardKey, PeerEndpoint>> DesiredState::endpoints() const {
  std::vector<std::pair<WireGuardKey, PeerEndpoint>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : peers_) {
    if (entry.endpoint) out.emplace_back(key, *entry.endpoint);
  }
  return out;
}

WgConfig DesiredState::snapshot() const {
  // These point into peers_ and unkeyed_ and hold good only under the lock, so the peers are
  // copied out before it is released.
  std::vector<const Entry*> entries;
  std::lock_guard lock(mutex_);
  entries.reserve(peers_.size() + unkeyed_.size());
  for (const auto& [key, entry] : peers_) entries.push_back(&entry);
  for (const Entry& entry : unkeyed_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  WgConfig out = config_;
  out.Peers.reserve(entries.size());
  for (const Entry* entry : entries) out.Peers.push_back(entry->peer);
  return out;
}

WgConfig DesiredState::settings() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::uint64_t DesiredState::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace wgk
