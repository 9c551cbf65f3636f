// Startup reconciliation of many configured peers against an in-memory device: onto an empty
// device, onto a full one holding other peers (all removed, all added), and onto one already
// holding exactly the configured peers (nothing to do but look them up). The log goes to
// /dev/null, so its writes are counted but not its terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/unit/fake_device.hpp"
#include "agent/peers.hpp"

namespace wgk {
namespace {

const std::string kIf = "wgbench0";

// Builds a repeatable key: the four bytes of n, lowest first, recur through the key, XORed with a
// per-position value and the salt. For n = 1 and salt 0, byte 0 is 1, byte 1 is 37 and byte 4 is 1
// ^ 148 = 149. Under one salt, different n give different keys, and equal arguments give equal
// keys, which the same-peers run depends on.
WireGuardKey numberedKey(std::uint32_t n, std::uint8_t salt) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) ^ (i * 37) ^ salt);
  }
  return key;
}

std::vector<Peer> configuredPeers(std::size_t count) {
  std::vector<Peer> peers;
  peers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string network =
        "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1/32";
    peers.push_back(Peer{keyToString(numberedKey(static_cast<std::uint32_t>(i), 0)), {network}});
  }
  return peers;
}

// Redirects descriptor 2 itself, so that writes bypassing stdio are caught too, and puts the saved
// one back at the end of the scope.
class LogToDevNull {
 public:
  LogToDevNull() : saved_(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~LogToDevNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

enum class Start { Empty, OtherPeers, SamePeers };

void reconcile(benchmark::State& state, Start start) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::vector<Peer> peers = configuredPeers(count);
  LogToDevNull quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<fake::FakeHost>();
    host->recordConfigureCalls = false;
    host->addDevice(kIf);
    if (start != Start::Empty) {
      // Salt 0 reproduces the keys of configuredPeers; 0x5a changes every byte, and at the counts
      // used here no key falls in both sets.
      std::uint8_t salt = start == Start::OtherPeers ? 0x5a : 0;
      for (std::size_t i = 0; i < count; ++i) {
        host->addPeer(kIf, fake::FakePeer{numberedKey(static_cast<std::uint32_t>(i), salt), {}});
      }
    }
    auto agent = std::make_unique<fake::TestAgent>(*host, kIf);
    state.ResumeTiming();

    Status result = ensureWireguardPeers(*agent, peers);

    state.PauseTiming();
    if (!result) state.SkipWithError(result.error().text.c_str());
    // Both are released while the clock is stopped; left to the end of the loop body, their
    // destructors would be timed. The agent was built on *host, so it goes first.
    agent.reset();
    host.reset();
    state.ResumeTiming();
  }
  // Counts peers rather than runs, so the reported rate is peers per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_ReconcileOntoEmptyDevice(benchmark::State& state) {
  reconcile(state, Start::Empty);
}
void BM_ReconcileOntoFullDeviceOfOtherPeers(benchmark::State& state) {
  reconcile(state, Start::OtherPeers);
}
void BM_ReconcileOntoDeviceWithTheSamePeers(benchmark::State& state) {
  reconcile(state, Start::SamePeers);
}

BENCHMARK(BM_ReconcileOntoEmptyDevice)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileOntoFullDeviceOfOtherPeers)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileOntoDeviceWithTheSamePeers)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wgk
