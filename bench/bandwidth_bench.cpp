// Cost of one traffic measurement beyond its span, and of writing the report body, against an
// in-memory device. The span's sleep is skipped. The Report pair compares a whole report of each
// mode against a device whose dump is parsed from a userspace reply, as the agent parses one.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include "agent/agent.hpp"
#include "agent/report/continuous.hpp"
#include "agent/report/measure.hpp"
#include "agent/report/report.hpp"
#include "device/uapi_wire.hpp"

namespace {

// Heap accounting for the peak-memory figure, switched on only around one measured run so the
// other benchmarks in this binary pay a relaxed load per allocation and nothing more.
std::atomic<bool> countingHeap{false};
std::atomic<long long> liveHeapBytes{0};
std::atomic<long long> peakHeapBytes{0};

void noteAllocation(void* p) {
  if (!p || !countingHeap.load(std::memory_order_relaxed)) return;
  long long live = liveHeapBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                   static_cast<long long>(malloc_usable_size(p));
  long long peak = peakHeapBytes.load();
  while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
  }
}

void noteRelease(void* p) {
  if (!p || !countingHeap.load(std::memory_order_relaxed)) return;
  liveHeapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

// Out of line so GCC does not see free() meet a pointer from new and warn about a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  noteAllocation(p);
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  noteRelease(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace wgk {
namespace {

DeviceState deviceWithPeers(std::size_t count, std::mt19937_64& random, std::int64_t traffic) {
  DeviceState device;
  device.Peers.resize(count);
  for (auto& peer : device.Peers) {
    for (auto& byte : peer.PublicKey.bytes) byte = static_cast<std::uint8_t>(random());
    peer.RxBytes = traffic;
    peer.TxBytes = 2 * traffic;
  }
  return device;
}

// The second snapshot holds the same peers, shuffled, with more traffic.
void installFakeDevice(Agent& agent, std::size_t peers) {
  std::mt19937_64 random(42);
  DeviceState first = deviceWithPeers(peers, random, 1000);
  DeviceState second = first;
  std::shuffle(second.Peers.begin(), second.Peers.end(), random);
  for (auto& peer : second.Peers) {
    peer.RxBytes += 123456;
    peer.TxBytes += 654321;
  }
  auto queries = std::make_shared<std::size_t>(0);
  agent.device = DeviceClient{};
  agent.device.queryDevice = [first, second, queries](const std::string&) -> Result<DeviceState> {
    return (*queries)++ % 2 == 0 ? first : second;
  };
}

const TimerClock noSleep{[] { return std::chrono::steady_clock::now(); }, [](SteadyTime) {}};

void BM_CalculatePeerBandwidth(benchmark::State& state) {
  auto peers = static_cast<std::size_t>(state.range(0));
  Agent agent;
  installFakeDevice(agent, peers);
  for (auto _ : state) {
    auto result = calculatePeerBandwidth(agent, noSleep);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));

  liveHeapBytes = 0;
  peakHeapBytes = 0;
  countingHeap = true;
  {
    auto result = calculatePeerBandwidth(agent, noSleep);
    benchmark::DoNotOptimize(result);
  }
  countingHeap = false;
  state.counters["peak_heap_bytes"] = static_cast<double>(peakHeapBytes.load());
  if (peers > 0) {
    state.counters["peak_bytes_per_peer"] = static_cast<double>(peakHeapBytes.load()) / peers;
  }
}
BENCHMARK(BM_CalculatePeerBandwidth)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MarshalBandwidth(benchmark::State& state) {
  auto peers = static_cast<std::size_t>(state.range(0));
  Agent agent;
  installFakeDevice(agent, peers);
  auto figures = calculatePeerBandwidth(agent, noSleep);
  if (!figures) {
    state.SkipWithError(figures.error().text.c_str());
    return;
  }
  std::size_t bodyBytes = 0;
  for (auto _ : state) {
    auto body = marshalBandwidth(*figures);
    bodyBytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
  state.counters["body_bytes"] = static_cast<double>(bodyBytes);
}
BENCHMARK(BM_MarshalBandwidth)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A userspace "get=1" reply of `peers` peers with one network each and counters from `traffic`.
std::string uapiReply(std::size_t peers, std::int64_t traffic) {
  static const char kHex[] = "0123456789abcdef";
  std::mt19937_64 random(42);
  std::string out = "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\n";
  for (std::size_t i = 0; i < peers; ++i) {
    out.append("public_key=");
    for (int b = 0; b < 32; ++b) {
      const auto byte = static_cast<std::uint8_t>(random());
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
    out.append("\nendpoint=192.0.2.1:51820\nallowed_ip=10.")
        .append(std::to_string(i >> 16 & 255))
        .append(".")
        .append(std::to_string(i >> 8 & 255))
        .append(".")
        .append(std::to_string(i & 255))
        .append("/32\nrx_bytes=")
        .append(std::to_string(traffic + static_cast<std::int64_t>(i)))
        .append("\ntx_bytes=")
        .append(std::to_string(2 * traffic + static_cast<std::int64_t>(i)))
        .append(
            "\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=0\n"
            "persistent_keepalive_interval=0\nprotocol_version=1\n");
  }
  out.append("errno=0\n\n");
  return out;
}

// Dumps parsed from two replies in turn, the second with more traffic; a continuous ledger sees
// every other one as counters that fell, which costs it the same as a rise.
std::function<Result<DeviceState>()> parsedDump(std::size_t peers) {
  auto replies = std::make_shared<std::pair<std::string, std::string>>(uapiReply(peers, 1000),
                                                                       uapiReply(peers, 900000));
  auto queries = std::make_shared<std::size_t>(0);
  return [replies, queries] {
    return parseUapiGetReply((*queries)++ % 2 == 0 ? replies->first : replies->second);
  };
}

// Today's report: two dumps a span apart, the figures and the body. peak_heap_bytes is one
// report's peak.
void BM_SampledReport(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  auto dump = parsedDump(peers);
  Agent agent;
  agent.device.queryDevice = [dump](const std::string&) { return dump(); };
  auto report = [&agent] {
    auto figures = calculatePeerBandwidth(agent, noSleep);
    auto body = marshalBandwidth(*figures);
    benchmark::DoNotOptimize(body);
  };
  for (auto _ : state) report();
  state.SetItemsProcessed(state.iterations() * state.range(0));

  liveHeapBytes = 0;
  peakHeapBytes = 0;
  countingHeap = true;
  report();
  countingHeap = false;
  state.counters["peak_heap_bytes"] = static_cast<double>(peakHeapBytes.load());
}
BENCHMARK(BM_SampledReport)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A continuous report: one dump folded into the ledger, the figures and the body, delivered.
// peak_heap_bytes is the attempt's peak beyond the ledger it keeps, ledger_bytes_per_peer what
// the ledger keeps between reports.
void BM_ContinuousReport(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  auto dump = parsedDump(peers);
  liveHeapBytes = 0;
  countingHeap = true;
  ContinuousReporter reporter(
      dump,
      [](std::string_view, const ReportHeaders&) -> Result<OutboundResponse> {
        return OutboundResponse{200, "200 OK", {}};
      },
      "wg0", "host");
  if (auto begun = reporter.begin(); !begun) {
    countingHeap = false;
    state.SkipWithError(begun.error().text.c_str());
    return;
  }
  countingHeap = false;
  const long long ledgerBytes = liveHeapBytes.load();
  for (auto _ : state) {
    auto status = reporter.attempt();
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));

  liveHeapBytes = 0;
  peakHeapBytes = 0;
  countingHeap = true;
  {
    auto status = reporter.attempt();
    benchmark::DoNotOptimize(status);
  }
  countingHeap = false;
  state.counters["peak_heap_bytes"] = static_cast<double>(peakHeapBytes.load());
  state.counters["ledger_bytes_per_peer"] = static_cast<double>(ledgerBytes) / peers;
}
BENCHMARK(BM_ContinuousReport)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wgk
