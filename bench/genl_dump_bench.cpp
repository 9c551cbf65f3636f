// A kernel device's dump, read from datagrams laid out as the kernel writes them (one message of
// up to 32 KiB each, the peers' attributes in its order, the end on its own): read whole into a
// DeviceState and walked, as a scrape of a kernel device did, against handed to a visitor as it
// is parsed. Allocations are counted per dump.
#include <benchmark/benchmark.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/genl_wire.hpp"

namespace {

// Counted only around the measured reads; the rest of the binary pays one relaxed load a call.
std::atomic<bool> countingMallocs{false};
std::atomic<long long> mallocs{0};

}  // namespace

extern "C" void* __libc_malloc(std::size_t size);
// Every allocation, operator new's included, goes through here to glibc's own.
extern "C" void* malloc(std::size_t size) noexcept {
  if (countingMallocs.load(std::memory_order_relaxed)) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
  }
  return __libc_malloc(size);
}

namespace wgk {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFamily = 0x15;
constexpr std::uint32_t kSeq = 2;
constexpr std::size_t kMessageRoom = 32768 - 64;  // what the kernel fills a dump message to

void put(Bytes& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void align(Bytes& out) {
  while (out.size() % 4) out.push_back(0);
}
void attr(Bytes& out, std::uint16_t type, const void* p, std::size_t n) {
  const std::uint16_t len = static_cast<std::uint16_t>(4 + n);
  put(out, &len, 2);
  put(out, &type, 2);
  put(out, p, n);
  align(out);
}
template <class T>
void attrOf(Bytes& out, std::uint16_t type, T value) {
  attr(out, type, &value, sizeof value);
}
// Opens a nest; its length is filled in by close().
std::size_t open(Bytes& out, std::uint16_t type) {
  const std::size_t at = out.size();
  const std::uint16_t zero = 0, t = static_cast<std::uint16_t>(type | NLA_F_NESTED);
  put(out, &zero, 2);
  put(out, &t, 2);
  return at;
}
void close(Bytes& out, std::size_t at) {
  const std::uint16_t len = static_cast<std::uint16_t>(out.size() - at);
  std::memcpy(out.data() + at, &len, 2);
}

WireGuardKey keyOf(std::uint32_t n) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) ^ (i * 37));
  }
  return key;
}

// A peer as the kernel writes one: key, preshared key, handshake, keepalive, counters, protocol
// version, endpoint, then its networks (an IPv4 /32 and an IPv6 /128).
Bytes peerNest(std::uint32_t n) {
  Bytes out;
  const std::size_t nest = open(out, 0);
  attr(out, WGPEER_A_PUBLIC_KEY, keyOf(n).bytes.data(), WG_KEY_LEN);
  const std::uint8_t psk[WG_KEY_LEN] = {};
  attr(out, WGPEER_A_PRESHARED_KEY, psk, sizeof psk);
  const std::int64_t handshake[2] = {1700000000 + n, 0};
  attr(out, WGPEER_A_LAST_HANDSHAKE_TIME, handshake, sizeof handshake);
  attrOf<std::uint16_t>(out, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
  attrOf<std::uint64_t>(out, WGPEER_A_TX_BYTES, 1000ull * n);
  attrOf<std::uint64_t>(out, WGPEER_A_RX_BYTES, 2000ull * n);
  attrOf<std::uint32_t>(out, WGPEER_A_PROTOCOL_VERSION, 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(40000 + n % 20000));
  sa.sin_addr.s_addr = htonl(0xCB007100 | (n % 250));  // 203.0.113.x
  attr(out, WGPEER_A_ENDPOINT, &sa, sizeof sa);
  const std::size_t ips = open(out, WGPEER_A_ALLOWEDIPS);
  {
    const std::size_t ip = open(out, 0);
    attrOf<std::uint16_t>(out, WGALLOWEDIP_A_FAMILY, AF_INET);
    const std::uint32_t addr = htonl(0x0A000000 | n);
    attr(out, WGALLOWEDIP_A_IPADDR, &addr, 4);
    attrOf<std::uint8_t>(out, WGALLOWEDIP_A_CIDR_MASK, 32);
    close(out, ip);
  }
  {
    const std::size_t ip = open(out, 0);
    attrOf<std::uint16_t>(out, WGALLOWEDIP_A_FAMILY, AF_INET6);
    std::uint8_t addr[16] = {0xfd};
    std::memcpy(addr + 12, &n, 4);
    attr(out, WGALLOWEDIP_A_IPADDR, addr, 16);
    attrOf<std::uint8_t>(out, WGALLOWEDIP_A_CIDR_MASK, 128);
    close(out, ip);
  }
  close(out, ips);
  close(out, nest);
  return out;
}

void header(Bytes& out, std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = kSeq;
  put(out, &h, sizeof h);
}
void finishMessage(Bytes& out) {
  const std::uint32_t len = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data(), &len, 4);
}

// The whole dump: one datagram per message, then NLMSG_DONE.
std::vector<Bytes> dumpOf(std::uint32_t peers) {
  std::vector<Bytes> datagrams;
  std::uint32_t next = 0;
  do {
    Bytes m;
    header(m, kFamily, NLM_F_MULTI);
    const genlmsghdr g{WG_CMD_GET_DEVICE, WG_GENL_VERSION, 0};
    put(m, &g, sizeof g);
    if (datagrams.empty()) {
      attrOf<std::uint16_t>(m, WGDEVICE_A_LISTEN_PORT, 51820);
      attrOf<std::uint32_t>(m, WGDEVICE_A_FWMARK, 0);
      attrOf<std::uint32_t>(m, WGDEVICE_A_IFINDEX, 7);
      attr(m, WGDEVICE_A_IFNAME, "wg0", 4);
      attr(m, WGDEVICE_A_PRIVATE_KEY, keyOf(~0u).bytes.data(), WG_KEY_LEN);
      attr(m, WGDEVICE_A_PUBLIC_KEY, keyOf(~1u).bytes.data(), WG_KEY_LEN);
    } else {
      attrOf<std::uint32_t>(m, WGDEVICE_A_IFINDEX, 7);
      attr(m, WGDEVICE_A_IFNAME, "wg0", 4);
    }
    const std::size_t list = open(m, WGDEVICE_A_PEERS);
    for (; next < peers; ++next) {
      Bytes peer = peerNest(next);
      if (m.size() + peer.size() > kMessageRoom) break;
      m.insert(m.end(), peer.begin(), peer.end());
    }
    close(m, list);
    finishMessage(m);
    datagrams.push_back(std::move(m));
  } while (next < peers);
  Bytes done;
  header(done, NLMSG_DONE, NLM_F_MULTI);
  const std::int32_t ok = 0;
  put(done, &ok, 4);
  finishMessage(done);
  datagrams.push_back(std::move(done));
  return datagrams;
}

struct Nothing final : DumpVisitor {
  void device(const DeviceHeader& h) override { benchmark::DoNotOptimize(&h); }
  void peer(const PeerState& p) override { benchmark::DoNotOptimize(&p); }
};

// Heap in use, for what a dump holds once read.
double heapInUse() {
  return double(mallinfo2().uordblks);
}

void report(benchmark::State& state, std::uint32_t peers, const std::vector<Bytes>& dump) {
  std::size_t bytes = 0;
  for (const Bytes& d : dump) bytes += d.size();
  state.counters["peers/s"] =
      benchmark::Counter(double(peers) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/dump"] = double(mallocs.load()) / double(state.iterations());
  state.counters["datagrams"] = double(dump.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// Today's path on a kernel device: the whole state, room reserved as the last dump had, walked.
void DumpIntoState(benchmark::State& state) {
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Bytes> dump = dumpOf(peers);
  Nothing visitor;
  mallocs = 0;
  for (auto _ : state) {
    countingMallocs = true;
    DeviceState device;
    reserveLikeLastDump(device);
    for (const Bytes& d : dump) {
      auto progress = parseGetDeviceReply({d.data(), d.size()}, kSeq, kFamily, device);
      if (!progress) state.SkipWithError(progress.error().text.c_str());
    }
    noteDump(device);
    visitDeviceState(device, visitor);
    countingMallocs = false;
    if (device.Peers.size() != peers) state.SkipWithError("peers lost");
  }
  report(state, peers, dump);
  // What the state holds at its largest, once the walk begins: read once more, untimed.
  const double before = heapInUse();
  {
    DeviceState device;
    reserveLikeLastDump(device);
    for (const Bytes& d : dump)
      (void)parseGetDeviceReply({d.data(), d.size()}, kSeq, kFamily, device);
    state.counters["held_MiB"] = (heapInUse() - before) / (1 << 20);
  }
}

// The stream: one room for every peer, kept from dump to dump as a session keeps it.
void DumpStreamed(benchmark::State& state) {
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Bytes> dump = dumpOf(peers);
  Nothing visitor;
  PeerState room;
  mallocs = 0;
  for (auto _ : state) {
    countingMallocs = true;
    GetDeviceDumpReader reader(visitor, room);
    for (const Bytes& d : dump) {
      auto progress = reader.feed({d.data(), d.size()}, kSeq, kFamily);
      if (!progress) state.SkipWithError(progress.error().text.c_str());
    }
    countingMallocs = false;
  }
  report(state, peers, dump);
  state.counters["held_MiB"] =
      double(room.AllowedIPs.capacity() * sizeof(IpPrefix) + room.Endpoint.capacity()) / (1 << 20);
}

BENCHMARK(DumpIntoState)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(DumpStreamed)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wgk
