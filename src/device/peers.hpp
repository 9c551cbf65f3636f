#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"

namespace wgk {

// Adds the peer, or adds its networks to the peer with that key; one configure call.
Status addPeer(const Peer& peer);

// Removes the peer with that key text; one configure call, whether or not the device has it.
Status removePeer(const std::string& publicKey);

// Removes the device peers that the list lacks, then adds the listed peers the device lacks,
// matching by key text; stops at the first failure.
Status ensureWireguardPeers(const std::vector<Peer>& peers);

}  // namespace wgk
