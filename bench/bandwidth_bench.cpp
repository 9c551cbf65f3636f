// Cost of one traffic measurement beyond its span, and of writing the report body, against an
// in-memory device. The span's sleep is skipped.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include "agent/report/measure.hpp"
#include "agent/report/report.hpp"
#include "agent/agent.hpp"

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

}  // namespace
}  // namespace wgk
