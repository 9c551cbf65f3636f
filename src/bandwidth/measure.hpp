#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace wgk {

// One peer's traffic over the measurement span, in mebibytes (not a rate).
struct PeerBandwidth {
  std::string PublicKey;  // "publicKey"
  double BytesIn = 0;     // "bytesIn": received from the peer
  double BytesOut = 0;    // "bytesOut": sent to the peer
};

inline constexpr std::chrono::seconds measurementSpan{5};

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

void sleepFor(std::chrono::nanoseconds duration);

// Two snapshots of the device `interfaceName`, `measurementSpan` apart, so every peer is measured
// over the same span. One entry per peer of the first snapshot still present in the second, in the
// first snapshot's order. No peers: an empty list at once.
Result<std::vector<PeerBandwidth>> calculatePeerBandwidth(const Sleeper& sleep = sleepFor);

}  // namespace wgk
