/*
 * Keeps per peer the bytes the device has counted but no delivered report has covered. start()
 * sets the counters to compare with, each fold() adds the growth since the previous dump,
 * pending() lists the sums and delivered() zeroes them. Dumps are numbered, and a peer is present
 * when the number it was last seen in is the latest. No fold() may come between pending() and its
 * delivered(), or bytes that were never posted would be cleared.
 */
#include "agent/report/ledger.hpp"

#include <algorithm>

namespace wgk {
namespace {

// 2^-20, as in the sampled reports: exact, so a controller's sums convert back to whole bytes.
constexpr double kMebibytesPerByte = 0x1p-20;

PeerBandwidth figures(const WireGuardKey& key, std::int64_t rx, std::int64_t tx) {
  return PeerBandwidth{keyToString(key), static_cast<double>(rx) * kMebibytesPerByte,
                       static_cast<double>(tx) * kMebibytesPerByte};
}

}  // namespace

void ReportLedger::start(const DeviceState& dump, WallTime at) {
  peers_.clear();
  order_.clear();
  gone_.clear();
  peers_.reserve(dump.Peers.size());
  order_.reserve(dump.Peers.size());
  dumps_ = 1;
  for (const PeerState& peer : dump.Peers) {
    auto [it, added] = peers_.try_emplace(peer.PublicKey);
    if (!added) continue;  // a key listed twice: the first listing counts
    it->second.rx = peer.RxBytes;
    it->second.tx = peer.TxBytes;
    it->second.seen = dumps_;
    order_.push_back(&*it);
  }
  carriedBytes_ = 0;
  spanStart_ = spanEnd_ = at;
  started_ = true;
}

void ReportLedger::fold(const DeviceState& dump, WallTime at) {
  const std::uint64_t previous = dumps_++;
  std::vector<Entry*> order;
  order.reserve(dump.Peers.size());
  for (const PeerState& peer : dump.Peers) {
    auto [it, added] = peers_.try_emplace(peer.PublicKey);
    Baseline& b = it->second;
    // Already stamped by this dump: a repeated key would otherwise be added twice.
    if (present(b)) continue;
    std::int64_t rx = peer.RxBytes;
    std::int64_t tx = peer.TxBytes;
    // From 1000/500 to 1500/700 adds 500/200. From 1000/500 to 300/700 adds 300/700: one fallen
    // counter means both restarted.
    if (!added && b.seen == previous && rx >= b.rx && tx >= b.tx) {
      rx -= b.rx;
      tx -= b.tx;
    }
    b.carriedRx += rx;
    b.carriedTx += tx;
    carriedBytes_ += rx + tx;
    b.rx = peer.RxBytes;
    b.tx = peer.TxBytes;
    b.seen = dumps_;
    order.push_back(&*it);
  }
  for (Entry* entry : order_) {
    // order_ still holds the previous dump's peers here, so these are the ones that just left.
    if (!present(entry->second) && !entry->second.listedAsGone) {
      entry->second.listedAsGone = true;
      gone_.push_back(entry);
    }
  }
  order_ = std::move(order);
  // The wall clock can be set back; the span then has zero length, not a negative one.
  spanEnd_ = std::max(at, spanStart_);
}

std::vector<PeerBandwidth> ReportLedger::pending() const {
  std::vector<PeerBandwidth> out;
  out.reserve(order_.size() + gone_.size());
  for (const Entry* entry : order_) {
    out.push_back(figures(entry->first, entry->second.carriedRx, entry->second.carriedTx));
  }
  for (const Entry* entry : gone_) {
    if (present(entry->second)) continue;  // came back: listed above
    out.push_back(figures(entry->first, entry->second.carriedRx, entry->second.carriedTx));
  }
  return out;
}

void ReportLedger::delivered() {
  for (Entry* entry : order_) entry->second.carriedRx = entry->second.carriedTx = 0;
  for (Entry* entry : gone_) {
    if (present(entry->second)) {
      entry->second.listedAsGone = false;
    } else {
      // Copied because erase() destroys the entry that holds the key.
      const WireGuardKey key = entry->first;
      peers_.erase(key);
    }
  }
  gone_.clear();
  carriedBytes_ = 0;
  spanStart_ = spanEnd_;
}

}  // namespace wgk
