/*
 * Brings the peers of the WireGuard device in line with a configured list. ensureWireguardPeers
 * reads the device once, compares key texts in both directions and calls removePeer or addPeer for
 * each difference. Those two parse their text input and send a change for a single peer through
 * the shared wgClient to the device named by interfaceName.
 */
#include "device/peers.hpp"

#include <string_view>
#include <unordered_set>

#include "common/key.hpp"
#include "common/log.hpp"
#include "common/netaddr.hpp"
#include "common/state.hpp"

namespace wgk {

Status addPeer(const Peer& peer) {
  auto key = parseKey(peer.PublicKey);
  if (!key) return wrap("failed to parse public key", key.error());
  PeerChange change;
  change.PublicKey = *key;
  change.AllowedIPs.reserve(peer.AllowedIPs.size());
  for (const std::string& text : peer.AllowedIPs) {
    // Every network is parsed before the device is touched, so one bad entry means that nothing of
    // this peer is sent.
    auto network = parseCIDR(text);
    if (!network) return wrap("failed to parse allowed IP", network.error());
    change.AllowedIPs.push_back(networkOf(*network));
  }
  DeviceSettings settings;
  settings.Peers.push_back(std::move(change));
  if (Status configured = wgClient.configureDevice(interfaceName, settings); !configured) {
    return wrap("failed to add peer", configured.error());
  }
  logLine("Peer " + peer.PublicKey + " added successfully");
  return ok();
}

Status removePeer(const std::string& publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return wrap("failed to parse public key", key.error());
  DeviceSettings settings;
  // The `true` marks the change as a removal; no networks are needed for that.
  settings.Peers.push_back(PeerChange{*key, true, {}});
  if (Status configured = wgClient.configureDevice(interfaceName, settings); !configured) {
    return wrap("failed to remove peer", configured.error());
  }
  logLine("Peer " + publicKey + " removed successfully");
  return ok();
}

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
  // Both sets hold views into `peers` and `currentPeers`, so neither vector may change while they
  // are in use.
  std::unordered_set<std::string_view> current(currentPeers.begin(), currentPeers.end());

  // With A and B on the device and B and C listed, A is removed here and C added below. B is left
  // alone, even when its listed networks differ from those on the device.
  for (const std::string& key : currentPeers) {
    if (configured.contains(key)) continue;
    if (Status removed = removePeer(key); !removed) {
      return wrap("failed to remove peer", removed.error());
    }
  }
  for (const Peer& peer : peers) {
    if (current.contains(peer.PublicKey)) continue;
    if (Status added = addPeer(peer); !added) return wrap("failed to add peer", added.error());
  }
  return ok();
}

}  // namespace wgk
