#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace wgk {

// Adds the peer, or adds its networks to the peer with that key; one configure call.
Status addPeer(Agent& agent, const Peer& peer);

// Removes the peer with that key text; one configure call, whether or not the device has it.
Status removePeer(Agent& agent, const std::string& publicKey);

// The same calls, lines and errors without blocking: `done` runs through `executor` (an event
// loop run by one thread, or a strand) once the device answered or its deadline passed.
void addPeerAsync(Agent& agent, Peer peer, const boost::asio::any_io_executor& executor,
                  std::function<void(Status)> done);
void removePeerAsync(Agent& agent, std::string publicKey,
                     const boost::asio::any_io_executor& executor,
                     std::function<void(Status)> done);

// Removes the device peers that the list lacks, then adds the listed peers the device lacks,
// matching by key text; stops at the first failure.
Status ensureWireguardPeers(Agent& agent, const std::vector<Peer>& peers);

// Gives each of these device peers its endpoint and has the device send it a keepalive now,
// which starts a handshake where there is no session; the peers' persistent keepalive ends off.
// A few configure calls per batch of peers; stops at the first failure.
Status startHandshakes(Agent& agent,
                       const std::vector<std::pair<WireGuardKey, PeerEndpoint>>& endpoints);

}  // namespace wgk
