// Cost of writing a scrape's device families as a streamed dump hands the peers over: the
// agent's own share of a scrape beside the device's dump.
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <string>

#include "device/client.hpp"
#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"

namespace wgk {
namespace {

DeviceState devicePeers(int count) {
  DeviceState state;
  for (int i = 0; i < count; ++i) {
    PeerState peer;
    for (int b = 0; b < 4; ++b) peer.PublicKey.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    peer.RxBytes = 1000LL * i;
    peer.TxBytes = 7LL * i * i;
    peer.LastHandshake = i % 3 == 0 ? 0 : 1760000000 + i;
    IpPrefix network;
    network.family = AF_INET;
    network.addr = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i)};
    network.prefixLen = 32;
    peer.AllowedIPs.push_back(network);
    if (i % 2 == 0) peer.Endpoint = "192.0.2." + std::to_string(i % 250) + ":51820";
    state.Peers.push_back(std::move(peer));
  }
  return state;
}

// The room is kept from one body to the next, as the scrape thread keeps it.
void BM_DeviceFamilies(benchmark::State& st) {
  const DeviceState state = devicePeers(static_cast<int>(st.range(0)));
  ScrapeText out;
  std::size_t bytes = 0;
  for (auto _ : st) {
    out.clear();
    DeviceFamiliesWriter writer(out, "wg0",
                                [](const DeviceHeader&) { return std::string_view("key"); });
    visitDeviceState(state, writer);
    writer.finish();
    bytes = out.size();
    benchmark::DoNotOptimize(out.part(0).data());
  }
  st.counters["body_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_DeviceFamilies)->Arg(0)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wgk

namespace wgk {
namespace {

// The process's own families, read from /proc on every scrape.
void BM_ProcessFamilies(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.clear();
    appendProcessFamilies(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ProcessFamilies)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wgk

namespace wgk {
namespace {

// The agent's own counters and histograms, as a scrape writes them.
void BM_AgentFamilies(benchmark::State& st) {
  AgentCounters counters;
  std::string out;
  for (auto _ : st) {
    out.clear();
    counters.appendFamilies(out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_AgentFamilies)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wgk
