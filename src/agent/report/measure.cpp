#include "agent/report/measure.hpp"

#include <cstdint>
#include <unordered_map>

#include "agent/device_query.hpp"
#include "common/key.hpp"

namespace wgk {
namespace {

// 2^-20: bytes to mebibytes, exact for every count a double holds.
constexpr double kMebibytesPerByte = 0x1p-20;

double mebibytes(std::int64_t bytes) {
  return static_cast<double>(bytes) * kMebibytesPerByte;
}

}  // namespace

Result<std::vector<PeerBandwidth>> calculatePeerBandwidth(Agent& agent, const TimerClock& clock) {
  const SteadyTime spanEnd = clock.now() + measurementSpan;
  auto first = queryAgentCounters(agent);
  if (!first) return wrap("failed to get device", first.error());
  noteDeviceDump(agent, *first);

  std::vector<PeerBandwidth> result;
  if (first->Peers.empty()) return result;

  clock.sleepUntil(spanEnd);

  auto updated = queryAgentCounters(agent);
  if (!updated) return wrap("failed to get updated device", updated.error());
  noteDeviceDump(agent, *updated);

  std::unordered_map<WireGuardKey, const PeerState*, WireGuardKeyHash> later;
  later.reserve(updated->Peers.size());
  for (const PeerState& peer : updated->Peers) later.emplace(peer.PublicKey, &peer);
  result.reserve(first->Peers.size());
  for (const auto& before : first->Peers) {
    auto found = later.find(before.PublicKey);
    if (found == later.end()) continue;  // removed during the span
    const PeerState& after = *found->second;
    std::int64_t received = after.RxBytes - before.RxBytes;
    std::int64_t sent = after.TxBytes - before.TxBytes;
    // Counters only fall when the peer was removed and added again in between; both then restarted
    // from zero, so the later counters are the traffic since it came back.
    if (received < 0 || sent < 0) {
      received = after.RxBytes;
      sent = after.TxBytes;
    }
    result.push_back(
        PeerBandwidth{keyToString(before.PublicKey), mebibytes(received), mebibytes(sent)});
  }
  return result;
}

}  // namespace wgk
