#include "bandwidth/measure.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/key.hpp"
#include "common/state.hpp"

namespace wgk {
namespace {

// 2^-20: bytes to mebibytes, exact for every count a double holds.
constexpr double kMebibytesPerByte = 0x1p-20;

double mebibytes(std::int64_t bytes) {
  return static_cast<double>(bytes) * kMebibytesPerByte;
}

// The later snapshot's peers by key: open addressing over their indices, so 10,000 peers take one
// allocation rather than a node each. All of the key goes into the hash, so keys that share a
// prefix do not pile up in one run of slots.
struct PeerIndex {
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  const std::vector<PeerState>& peers;
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;

  explicit PeerIndex(const std::vector<PeerState>& of) : peers(of) {
    std::size_t size = 16;
    while (size < 2 * peers.size()) size *= 2;
    slots.assign(size, kEmpty);
    mask = size - 1;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      std::uint32_t& slot = slots[slotFor(peers[i].PublicKey)];
      if (slot == kEmpty) slot = static_cast<std::uint32_t>(i);  // a repeated key: its first entry
    }
  }

  const PeerState* find(const WireGuardKey& key) const {
    const std::uint32_t i = slots[slotFor(key)];
    return i == kEmpty ? nullptr : &peers[i];
  }

  // The slot holding `key`, or the empty one where it would go.
  std::size_t slotFor(const WireGuardKey& key) const {
    std::uint64_t h = 0;
    for (std::size_t at = 0; at < key.bytes.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, key.bytes.data() + at, sizeof word);
      h = (h ^ word) * 0x9e3779b97f4a7c15u;
    }
    for (std::size_t s = (h >> 32) & mask;; s = (s + 1) & mask) {
      const std::uint32_t i = slots[s];
      if (i == kEmpty || peers[i].PublicKey == key) return s;
    }
  }
};

}  // namespace

void sleepFor(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

Result<std::vector<PeerBandwidth>> calculatePeerBandwidth(const Sleeper& sleep,
                                                          const SteadyNow& now) {
  const auto spanEnd = now() + measurementSpan;
  auto first = wgClient.queryDevice(interfaceName);
  if (!first) return wrap("failed to get device", first.error());

  std::vector<PeerBandwidth> result;
  if (first->Peers.empty()) return result;

  sleep(std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(spanEnd - now())));

  auto updated = wgClient.queryDevice(interfaceName);
  if (!updated) return wrap("failed to get updated device", updated.error());

  const PeerIndex later(updated->Peers);
  result.reserve(first->Peers.size());
  for (const auto& before : first->Peers) {
    const PeerState* found = later.find(before.PublicKey);
    if (found == nullptr) continue;  // removed during the span
    const PeerState& after = *found;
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
