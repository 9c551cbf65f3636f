#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "agent/report/measure.hpp"
#include "common/key.hpp"
#include "device/client.hpp"

namespace wgk {

// Wall time as the report headers give it: whole milliseconds, so that a span's end and the next
// span's start are the same value however they are written.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// Per peer, the traffic read from the device and not yet delivered, for reports whose spans tile
// the time: each covers [end of the last delivered one, time of the latest dump]. A report that
// is not delivered loses nothing; its bytes stay here and go with the next one. Memory is one
// entry per peer of the latest dump plus those that left since the last delivered report.
class ReportLedger {
 public:
  // The baseline: traffic before this dump is not reported. The first span starts at `at`.
  void start(const DeviceState& dump, WallTime at);
  bool started() const { return started_; }

  // Adds each peer's traffic since the previous dump to what it carries, and moves the span's
  // end to `at` (never before its start). A peer's counters restart from zero when it is removed
  // and added again: counters that fell, or a peer missing from the previous dump, count from
  // zero. A peer new to the ledger counts from zero too: it appeared after the baseline.
  void fold(const DeviceState& dump, WallTime at);

  // The figures of a report sent now: every peer of the latest dump in its order, then each peer
  // that left since the last delivered report with what it carried up to its last dump.
  std::vector<PeerBandwidth> pending() const;
  WallTime spanStart() const { return spanStart_; }
  WallTime spanEnd() const { return spanEnd_; }

  // The report of pending() was delivered: nothing is carried any more, the peers that left are
  // forgotten, and the next span starts where this one ended.
  void delivered();

  // Received and sent bytes together that pending() holds.
  std::int64_t carriedBytes() const { return carriedBytes_; }
  // Peers held: those of the latest dump and those that left since the last delivery.
  std::size_t size() const { return peers_.size(); }

 private:
  struct Baseline {
    std::int64_t rx = 0, tx = 0;                // counters of the last dump that listed the peer
    std::int64_t carriedRx = 0, carriedTx = 0;  // since the last delivered report
    std::uint64_t seen = 0;                     // the dump that last listed it
    bool listedAsGone = false;                  // in gone_ already
  };
  using Peers = std::unordered_map<WireGuardKey, Baseline, WireGuardKeyHash>;
  using Entry = Peers::value_type;

  bool present(const Baseline& b) const { return b.seen == dumps_; }

  bool started_ = false;
  std::uint64_t dumps_ = 0;
  Peers peers_;
  std::vector<Entry*> order_;  // the latest dump's peers, in its order; nodes never move
  std::vector<Entry*> gone_;   // left since the last delivery, in the order they were listed
  std::int64_t carriedBytes_ = 0;
  WallTime spanStart_{}, spanEnd_{};
};

}  // namespace wgk
