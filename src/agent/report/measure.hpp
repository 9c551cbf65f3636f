#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/report/timer.hpp"
#include "common/error.hpp"

namespace wgk {

// One peer's traffic over the measurement span, in mebibytes (not a rate).
struct PeerBandwidth {
  std::string PublicKey;  // "publicKey"
  double BytesIn = 0;     // "bytesIn": received from the peer
  double BytesOut = 0;    // "bytesOut": sent to the peer
};

inline constexpr std::chrono::seconds measurementSpan{5};

// Two snapshots of the agent's device, every peer measured over the same span. The span
// runs from the start of the first query to the start of the second, `measurementSpan` later, so
// the time one dump takes falls inside it rather than after it. One entry per peer of the first
// snapshot still present in the second, in the first snapshot's order. No peers: an empty list at
// once. Exactly one sleep otherwise, until a time already past when the first query took the
// whole span.
Result<std::vector<PeerBandwidth>> calculatePeerBandwidth(
    Agent& agent, const TimerClock& clock = steadyTimerClock());

}  // namespace wgk
