// Drives the device client against a real device for the end-to-end tests:
//
//   device_probe IFNAME set-device PRIVATE_KEY PORT
//   device_probe IFNAME add-peer PUBLIC_KEY [CIDR...]
//   device_probe IFNAME remove-peer PUBLIC_KEY
//   device_probe IFNAME query                 one "KEY RX TX" line per peer
//   device_probe IFNAME concurrent THREADS    adds, then at once removes or extends, distinct peers
//   device_probe IFNAME latency ROUNDS        median microseconds of add, remove, query, connect
//   device_probe IFNAME bulk PEERS            adds PEERS peers in one call, times a query
//   device_probe IFNAME header ROUNDS         the device's key and port, and median microseconds
//                                             of a header query, a whole query and a streamed
//                                             dump on one kept session
//
// A failure prints the client's error text and its code on standard error and exits 1.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/client.hpp"
#include "device/userspace_backend.hpp"

namespace {

using namespace wgk;
using Clock = std::chrono::steady_clock;

// Returns the exit status so that a caller can print and leave in one statement.
int failWith(const Error& error) {
  std::fprintf(stderr, "%s\ncode=%d\n", error.text.c_str(), error.code);
  return 1;
}

// Status 2 sets a wrong command line apart from a failed device call, which exits 1.
int usage() {
  std::fprintf(stderr, "usage: device_probe IFNAME COMMAND [ARGS...]\n");
  return 2;
}

// Distinct, recognisable keys: the index in the first bytes, a marker in the rest.
WireGuardKey probeKey(std::uint32_t index, std::uint8_t marker) {
  WireGuardKey key;
  // The fill comes first because the index then overwrites the first four bytes, in the machine's
  // byte order. On a little-endian host index 1 with marker 0x5a gives 01 00 00 00 5a 5a and so
  // on. Each command uses its own marker, so their keys don't meet on one device.
  key.bytes.fill(marker);
  std::memcpy(key.bytes.data(), &index, sizeof index);
  return key;
}

// Each part is cut to eight bits, so 256 would become 0; callers must keep the octets within 0 to
// 255.
IpPrefix ipv4Net(int a, int b, int c, int d, int len) {
  IpPrefix p;
  p.family = AF_INET;
  p.addr[0] = static_cast<std::uint8_t>(a);
  p.addr[1] = static_cast<std::uint8_t>(b);
  p.addr[2] = static_cast<std::uint8_t>(c);
  p.addr[3] = static_cast<std::uint8_t>(d);
  p.prefixLen = static_cast<std::uint8_t>(len);
  return p;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper of the two middle values: 1, 2, 3, 4 gives v[2] = 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int concurrent(const DeviceClient& client, const std::string& ifname, int threads) {
  // The barrier serves both phases, so each thread must arrive exactly twice. A thread whose add
  // failed stores the error and still goes on, because leaving early would block the others for
  // good.
  std::barrier start(threads);
  // Two slots per thread, sized up front: thread i writes only slots 2i and 2i + 1, so no lock is
  // needed and the vector never moves while threads run.
  std::vector<Status> results(2 * threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is held by reference and stays alive until the joins below.
    pool.emplace_back([&, i] {
      const WireGuardKey key = probeKey(i, 0x5a);
      start.arrive_and_wait();
      DeviceSettings add;
      add.Peers.push_back({key, false, {ipv4Net(10, 77, i, 0, 24)}});
      results[2 * i] = client.configureDevice(ifname, add);
      // Holds everyone until all adds have returned, so a removal or extension never races with
      // its own peer's add.
      start.arrive_and_wait();
      // Half of them leave while the other half grow, all at once.
      DeviceSettings second;
      if (i % 2 == 0) {
        second.Peers.push_back({key, true, {}});
      } else {
        second.Peers.push_back({key, false, {ipv4Net(10, 78, i, 0, 24)}});
      }
      results[2 * i + 1] = client.configureDevice(ifname, second);
    });
  }
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (auto& t : pool) t.join();
  for (const Status& st : results) {
    if (!st) return failWith(st.error());
  }
  for (int i = 0; i < threads; ++i) {
    const std::string key = keyToString(probeKey(i, 0x5a));
    if (i % 2 == 0) {
      std::printf("removed %s\n", key.c_str());
    } else {
      std::printf("kept %s 10.77.%d.0/24 10.78.%d.0/24\n", key.c_str(), i, i);
    }
  }
  return 0;
}

// A bare connect and close on the device's socket: the cost one connection per operation adds.
double connectMicros(const std::string& ifname) {
  const std::string path = userspaceSocketDir() + "/" + ifname + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path is always
  // terminated; a longer one is cut off.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const auto begin = Clock::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  // The clock is read after the close, so the time covers socket, connect and close. A failed
  // socket call also ends here as -1, since connect refuses the bad descriptor.
  return rc == 0 ? micros(Clock::now() - begin) : -1;
}

int latency(const DeviceClient& client, const std::string& ifname, int rounds) {
  std::vector<double> add, remove, query, connect;
  // Each round adds a peer, queries with it present and removes it again, so the device is back at
  // its former size before the next round and the samples stay comparable.
  for (int i = 0; i < rounds; ++i) {
    const WireGuardKey key = probeKey(i, 0xa5);
    DeviceSettings settings;
    settings.Peers.push_back({key, false, {ipv4Net(10, 90, 0, 0, 24)}});
    // The settings are built before the clock starts, so only the client's call is measured.
    auto begin = Clock::now();
    if (Status st = client.configureDevice(ifname, settings); !st) return failWith(st.error());
    add.push_back(micros(Clock::now() - begin));

    begin = Clock::now();
    auto state = client.queryDevice(ifname);
    if (!state) return failWith(state.error());
    query.push_back(micros(Clock::now() - begin));

    // The same settings are reused with the peer turned into a removal, and its network is cleared
    // so that the change carries little more than the key.
    settings.Peers[0].Remove = true;
    settings.Peers[0].AllowedIPs.clear();
    begin = Clock::now();
    if (Status st = client.configureDevice(ifname, settings); !st) return failWith(st.error());
    remove.push_back(micros(Clock::now() - begin));
    // A failed connect adds -1 to the samples and does not end the run, unlike a failed client
    // call.
    connect.push_back(connectMicros(ifname));
  }
  std::printf("add_us %.1f\nremove_us %.1f\nquery_us %.1f\nconnect_us %.1f\n", median(add),
              median(remove), median(query), median(connect));
  return 0;
}

int bulk(const DeviceClient& client, const std::string& ifname, int peers) {
  DeviceSettings settings;
  for (int i = 0; i < peers; ++i) {
    // Spreads the index over the last three octets so that each peer gets its own /32. For i =
    // 70000: 70000 / 65536 = 1 gives 101, 273 % 256 = 17 and 70000 % 256 = 112, so the address is
    // 10.101.17.112.
    settings.Peers.push_back(
        {probeKey(i, 0x3c), false, {ipv4Net(10, 100 + i / 65536, i / 256 % 256, i % 256, 32)}});
  }
  auto begin = Clock::now();
  if (Status st = client.configureDevice(ifname, settings); !st) return failWith(st.error());
  std::printf("configure_ms %.1f\n", micros(Clock::now() - begin) / 1000);
  std::vector<double> times;
  std::size_t seen = 0;
  // Five samples have a true middle value, so one slow query doesn't move the median.
  for (int i = 0; i < 5; ++i) {
    begin = Clock::now();
    auto state = client.queryDevice(ifname);
    if (!state) return failWith(state.error());
    times.push_back(micros(Clock::now() - begin) / 1000);
    // Counts all peers on the device, including those that were there before the bulk change.
    seen = state->Peers.size();
  }
  std::printf("peers %zu\nquery_ms %.1f\n", seen, median(times));
  return 0;
}

// Counts what a streamed dump hands over, keeping nothing.
struct CountingVisitor final : DumpVisitor {
  std::size_t peers = 0;
  void device(const DeviceHeader&) override {}
  void peer(const PeerState&) override { ++peers; }
};

int header(const DeviceClient& client, const std::string& ifname, int rounds) {
  std::vector<double> headerTimes, queryTimes, streamTimes;
  Result<DeviceHeader> last = fail("no rounds");
  // Lives across the rounds so that later dumps can reuse what the first one set up; a session
  // made inside the loop would add that cost to every sample.
  DumpSession session;
  for (int i = 0; i < rounds; ++i) {
    // The three reads run one after another within each round, so a drift in the machine's load
    // touches them alike.
    auto begin = Clock::now();
    last = client.queryDeviceHeader(ifname);
    if (!last) return failWith(last.error());
    headerTimes.push_back(micros(Clock::now() - begin));
    begin = Clock::now();
    auto state = client.queryDevice(ifname);
    if (!state) return failWith(state.error());
    queryTimes.push_back(micros(Clock::now() - begin));
    CountingVisitor counted;
    begin = Clock::now();
    if (Status st = client.streamDevice(ifname, session, std::chrono::seconds(10), counted); !st) {
      return failWith(st.error());
    }
    streamTimes.push_back(micros(Clock::now() - begin));
  }
  // The key's string is a temporary that lives until the end of this whole statement, so its
  // pointer is valid while printf runs. A device without a key prints "(none)", one without a port
  // -1.
  std::printf("private_key %s\nlisten_port %lld\nheader_us %.1f\nquery_us %.1f\nstream_us %.1f\n",
              last->PrivateKey ? keyToString(*last->PrivateKey).c_str() : "(none)",
              last->ListenPort ? static_cast<long long>(*last->ListenPort) : -1LL,
              median(headerTimes), median(queryTimes), median(streamTimes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string ifname = argv[1];
  const std::string command = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);

  // The client is opened before the command is looked at, so if that fails, even an unknown
  // command exits with 1 and not with the usage status.
  auto opened = openDeviceClient();
  if (!opened) return failWith(opened.error());
  const DeviceClient client = *opened;

  // The number of arguments is part of each match: a known command with the wrong count falls
  // through to the usage text at the end.
  if (command == "set-device" && args.size() == 2) {
    auto key = parseKey(args[0]);
    if (!key) return failWith(key.error());
    DeviceSettings settings;
    settings.PrivateKey = *key;
    settings.ListenPort = std::stoll(args[1]);
    if (Status st = client.configureDevice(ifname, settings); !st) return failWith(st.error());
    return 0;
  }
  // Both commands share this path and differ only in the Remove flag. A removal takes exactly one
  // argument, so the loop over networks has nothing to do for it. An added peer may have no
  // networks at all.
  if ((command == "add-peer" && !args.empty()) || (command == "remove-peer" && args.size() == 1)) {
    auto key = parseKey(args[0]);
    if (!key) return failWith(key.error());
    PeerChange change{*key, command == "remove-peer", {}};
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto prefix = parseCIDR(args[i]);
      // All networks are parsed before the device is touched, so one bad CIDR leaves the device as
      // it was.
      if (!prefix) return failWith(prefix.error());
      change.AllowedIPs.push_back(networkOf(*prefix));
    }
    DeviceSettings settings;
    settings.Peers.push_back(change);
    if (Status st = client.configureDevice(ifname, settings); !st) return failWith(st.error());
    return 0;
  }
  if (command == "query" && args.empty()) {
    auto state = client.queryDevice(ifname);
    if (!state) return failWith(state.error());
    for (const PeerState& peer : state->Peers) {
      std::printf("%s %lld %lld\n", keyToString(peer.PublicKey).c_str(),
                  static_cast<long long>(peer.RxBytes), static_cast<long long>(peer.TxBytes));
    }
    return 0;
  }
  if (args.size() == 1 && (command == "concurrent" || command == "latency" || command == "bulk" ||
                           command == "header")) {
    const int n = std::stoi(args[0]);
    if (command == "concurrent") return concurrent(client, ifname, n);
    if (command == "latency") return latency(client, ifname, n);
    if (command == "header") return header(client, ifname, n);
    return bulk(client, ifname, n);
  }
  return usage();
}
