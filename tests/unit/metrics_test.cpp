/*
 * Tests the metrics text, the derivation of a public key, the sharing of one running device query
 * among several callers, and the watchdog period read from the environment. The text tests append
 * to an empty string and compare the result, or a number picked from it, with what is expected.
 * The query test holds a run in place through one mutex and condition variable, which also guard
 * its counter and results. The watchdog test changes the environment of the process and clears it
 * at the end.
 */
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/device_query.hpp"
#include "common/public_key.hpp"
#include "metrics/exposition.hpp"
#include "service/watchdog.hpp"

namespace wgk {
namespace {

WireGuardKey filled(std::uint8_t b) {
  WireGuardKey key;
  key.bytes.fill(b);
  return key;
}

// A text that does not parse marks the test as failed and is left out of the result. ASSERT_TRUE
// cannot be used here because it needs a function that returns void.
std::vector<IpPrefix> networks(std::initializer_list<std::string_view> texts) {
  std::vector<IpPrefix> out;
  for (std::string_view text : texts) {
    auto prefix = parseCIDR(text);
    EXPECT_TRUE(prefix.has_value()) << text;
    if (prefix) out.push_back(*prefix);
  }
  return out;
}

TEST(Exposition, LabelValuesAndNumbers) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  auto label = [](std::string_view v) {
    std::string out;
    appendLabelValue(out, v);
    return out;
  };
  // The auto parameter keeps the argument's type. The int64 case depends on that:
  // 9223372036854775807 has no exact double, and a trip through one would give
  // 9223372036854775808.
  auto number = [](auto v) {
    std::string out;
    appendNumber(out, v);
    return out;
  };
  const Case cases[] = {
      {"plain", label("10.0.0.2/32,fd00::/64"), "10.0.0.2/32,fd00::/64"},
      {"escapes", label("a\\b\"c\nd"), "a\\\\b\\\"c\\nd"},
      {"int64", number(std::int64_t{9223372036854775807}), "9223372036854775807"},
      {"fraction", number(0.0005), "0.0005"},
      {"whole double", number(1.0), "1"},
      {"infinity", number(1.0 / 0.0), "+Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Exposition, DeviceFamiliesWholeText) {
  DeviceState state;
  state.Peers.push_back(PeerState{filled(1), 100, 200, networks({"10.0.0.2/32", "fd00::2/128"}),
                                  "192.0.2.1:51820", 1700000000});
  // A peer with nothing set still gets a line in each of the four peer families, with empty labels
  // or a 0.
  state.Peers.push_back(PeerState{filled(2), 0, 0, {}, "", 0});
  std::string out;
  appendDeviceFamilies(out, "wg0", keyToString(filled(3)), state);
  const std::string k1 = keyToString(filled(1)), k2 = keyToString(filled(2));
  const std::string p1 = "{device=\"wg0\",public_key=\"" + k1 + "\"";
  const std::string p2 = "{device=\"wg0\",public_key=\"" + k2 + "\"";
  EXPECT_EQ(out,
            "# HELP wireguard_device_info Information about the WireGuard device (always 1).\n"
            "# TYPE wireguard_device_info gauge\n"
            "wireguard_device_info{device=\"wg0\",public_key=\"" +
                keyToString(filled(3)) +
                "\"} 1\n"
                "# HELP wireguard_peer_info Information about a peer of the device (always 1).\n"
                "# TYPE wireguard_peer_info gauge\n"
                "wireguard_peer_info" +
                p1 +
                ",allowed_ips=\"10.0.0.2/32,fd00::2/128\",endpoint=\"192.0.2.1:51820\"} 1\n"
                "wireguard_peer_info" +
                p2 +
                ",allowed_ips=\"\",endpoint=\"\"} 1\n"
                "# HELP wireguard_peer_receive_bytes_total Bytes received from the peer.\n"
                "# TYPE wireguard_peer_receive_bytes_total counter\n"
                "wireguard_peer_receive_bytes_total" +
                p1 +
                "} 100\n"
                "wireguard_peer_receive_bytes_total" +
                p2 +
                "} 0\n"
                "# HELP wireguard_peer_transmit_bytes_total Bytes sent to the peer.\n"
                "# TYPE wireguard_peer_transmit_bytes_total counter\n"
                "wireguard_peer_transmit_bytes_total" +
                p1 +
                "} 200\n"
                "wireguard_peer_transmit_bytes_total" +
                p2 +
                "} 0\n"
                "# HELP wireguard_peer_last_handshake_seconds Unix time of the last handshake "
                "with the peer; 0 when never.\n"
                "# TYPE wireguard_peer_last_handshake_seconds gauge\n"
                "wireguard_peer_last_handshake_seconds" +
                p1 +
                "} 1700000000\n"
                "wireguard_peer_last_handshake_seconds" +
                p2 + "} 0\n");
}

// Worked out from the clocks, as a service that cannot read /proc/stat must: the same instant
// /proc/stat's boot time and this process's start tick give.
TEST(Exposition, ProcessStartTimeWithoutProcStat) {
  std::string out;
  appendProcessFamilies(out);
  // The line feed in front ties the match to the start of a line, so a HELP or TYPE line that
  // mentions the name is not taken for the sample.
  const std::string name = "\nprocess_start_time_seconds ";
  const std::size_t at = out.find(name);
  ASSERT_NE(at, std::string::npos) << out;
  const double got = std::stod(out.substr(at + name.size()));

  std::ifstream stat("/proc/stat");
  double btime = 0;
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  }
  if (btime == 0) GTEST_SKIP() << "/proc/stat has no btime here";
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // Field 2 is the program name in parentheses and may itself hold spaces or a ')', so counting
  // starts after the last ')'. Skipping that and the space makes field 3 the first one read.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // starttime is field 22
  // The start tick counts from boot: at 100 ticks a second, 12345 is 123.45 seconds after btime.
  const double want = btime + std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  // btime is whole seconds.
  EXPECT_NEAR(got, want, 1.0);
}

TEST(PublicKey, DerivesAsX25519Does) {
  // RFC 7748, section 6.1: Alice's keys.
  auto hex = [](std::string_view text) {
    WireGuardKey key;
    for (std::size_t i = 0; i < 32; ++i) {
      key.bytes[i] =
          static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
    }
    return key;
  };
  // This private key is not clamped, so the match also needs the clamping that X25519 prescribes:
  // the first byte 0x77 becomes 0x70 and the last byte 0x2a becomes 0x6a.
  auto got = publicKeyOf(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(SharedDeviceQuery, RequestsWhileOneRunsShareIt) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  // Query n answers with n peers.
  SharedDeviceQuery query([&]() -> Result<DeviceState> {
    std::unique_lock lock(mutex);
    const int n = ++started;
    changed.notify_all();
    // The run stays here until release is set, so it has to be on another thread than the
    // caller's, or the first request would not return. Waiting gives up the mutex, and release
    // stays true afterwards, so the second run passes straight through.
    changed.wait(lock, [&] { return release; });
    return DeviceState{std::vector<PeerState>(static_cast<std::size_t>(n))};
  });
  std::vector<std::size_t> got;
  auto done = [&](const SharedDeviceQuery::Outcome& o) {
    std::lock_guard lock(mutex);
    got.push_back((*o)->Peers.size());
    changed.notify_all();
  };
  query.request(done);
  {
    std::unique_lock lock(mutex);
    // Without this wait the next two requests could come before the run has begun, and the test
    // would not show that a request joins a run in progress.
    changed.wait(lock, [&] { return started == 1; });
  }
  query.request(done);
  query.request(done);
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return got.size() == 3; });
  }
  // Three answers of one peer each, so all came from run 1. A run started for a later request
  // would have brought a 2.
  EXPECT_EQ(got, (std::vector<std::size_t>(3, 1)));
  // One that comes after the query ended starts a fresh one.
  query.request(done);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return got.size() == 4; });
  // The counter stood at 1, so a fresh run returns 2 peers, where a kept answer would have given 1
  // again.
  EXPECT_EQ(got.back(), 2u);
}

TEST(Watchdog, PeriodFromTheEnvironment) {
  struct Case {
    std::string name;
    const char* notifySocket;
    const char* usec;
    std::string pid;  // "self": this process
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"half the interval", "/run/x", "200000", "", std::chrono::microseconds(100000)},
      {"for this process", "/run/x", "200000", "self", std::chrono::microseconds(100000)},
      {"for another process", "/run/x", "200000", "1", std::nullopt},
      {"no socket", nullptr, "200000", "", std::nullopt},
      {"no interval", "/run/x", nullptr, "", std::nullopt},
      {"not a number", "/run/x", "20ms", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* name, const char* value) {
      value ? setenv(name, value, 1) : unsetenv(name);
    };
    set("NOTIFY_SOCKET", c.notifySocket);
    set("WATCHDOG_USEC", c.usec);
    const std::string pid = c.pid == "self" ? std::to_string(getpid()) : c.pid;
    set("WATCHDOG_PID", pid.empty() ? nullptr : pid.c_str());
    EXPECT_EQ(watchdogPeriod(), c.want);
  }
  // The environment belongs to the whole process, so the variables are removed for tests that run
  // later. EXPECT_EQ in the loop does not return early, so this point is reached after a mismatch
  // too.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace wgk
