#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/report/measure.hpp"
#include "agent/report/report.hpp"
#include "agent/report/timer.hpp"
#include "agent/agent.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

using namespace std::chrono_literals;

// Keys that agree in their first 31 bytes, so a match on a prefix of the key would be caught.
WireGuardKey keyEndingIn(std::uint8_t last) {
  WireGuardKey key;
  key.bytes[31] = last;
  return key;
}
const WireGuardKey kA = keyEndingIn(0);
const WireGuardKey kB = keyEndingIn(1);
const WireGuardKey kC = keyEndingIn(2);
const std::string kAText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kBText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";
const std::string kCText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAI=";

constexpr double kByte = 0x1p-20;

// A host whose device answers queries from a script: the first snapshot, then whatever
// follows. Its clock moves only when a query or a sleep takes time.
struct MeasureRig {
  explicit MeasureRig(std::vector<Result<DeviceState>> script,
                      std::chrono::nanoseconds eachQueryTakes = {})
      : answers(std::move(script)), queryTakes(eachQueryTakes) {}

  std::vector<Result<DeviceState>> answers;
  std::chrono::nanoseconds queryTakes;
  fake::FakeHost host;
  std::optional<fake::TestAgent> agent;
  std::vector<std::string> queriedNames;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<std::chrono::steady_clock::time_point> queriedAt;
  std::vector<std::chrono::nanoseconds> sleeps;

  void install() {
    const std::string name = "wgtest0";
    host.addDevice(name);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i])
        host.failOn(fake::Op::QueryDevice, static_cast<int>(i + 1), answers[i].error());
    }
    // Only queries reach the device here; before each one the device takes its next snapshot.
    host.beforeEachCall = [this, name] {
      const std::size_t n = queriedAt.size();
      queriedAt.push_back(now);
      now += queryTakes;
      if (n < answers.size() && answers[n]) {
        std::vector<fake::FakePeer> peers;
        for (const PeerState& p : answers[n]->Peers) {
          peers.push_back(fake::FakePeer{p.PublicKey, {}, p.RxBytes, p.TxBytes});
        }
        host.setPeers(name, peers);
      }
    };
    agent.emplace(host, name);
  }

  Result<std::vector<PeerBandwidth>> measure() {
    auto got = calculatePeerBandwidth(*agent, TimerClock{[this] { return now; },
                                                 [this](SteadyTime until) {
                                                   const auto d = std::max(
                                                       std::chrono::nanoseconds::zero(),
                                                       std::chrono::nanoseconds(until - now));
                                                   sleeps.push_back(d);
                                                   now += d;
                                                 }});
    queriedNames = host.queriedNames();
    return got;
  }
};

class MeasureTest : public testing::Test {};

TEST_F(MeasureTest, MeasuresEveryPeerOverOneSpan) {
  struct Case {
    std::string name;
    std::vector<PeerState> first, second;
    std::vector<PeerBandwidth> want;
  };
  const Case cases[] = {
      {"one byte in, one mebibyte out",
       {{kA, 100, 200}},
       {{kA, 101, 200 + 1048576}},
       {{kAText, kByte, 1}}},
      {"idle peer", {{kA, 7, 9}}, {{kA, 7, 9}}, {{kAText, 0, 0}}},
      {"matched by key, reported in the first snapshot's order",
       {{kA, 0, 0}, {kB, 10, 20}, {kC, 1000, 1000}},
       {{kC, 1001, 1002}, {kA, 3, 4}, {kB, 15, 25}},
       {{kAText, 3 * kByte, 4 * kByte},
        {kBText, 5 * kByte, 5 * kByte},
        {kCText, kByte, 2 * kByte}}},
      {"peer removed during the span",
       {{kA, 0, 0}, {kB, 0, 0}},
       {{kB, 8, 8}},
       {{kBText, 8 * kByte, 8 * kByte}}},
      {"peer added during the span is not measured",
       {{kA, 0, 0}},
       {{kC, 50, 50}, {kA, 1, 1}},
       {{kAText, kByte, kByte}}},
      {"all peers removed", {{kA, 0, 0}}, {}, {}},
      {"both counters restarted: the later counters are the traffic since",
       {{kA, 5000, 9000}},
       {{kA, 300, 200}},
       {{kAText, 300 * kByte, 200 * kByte}}},
      {"one counter fell: both restarted with the peer",
       {{kA, 5000, 100}},
       {{kA, 300, 2000}},
       {{kAText, 300 * kByte, 2000 * kByte}}},
      {"large counters stay exact",
       {{kA, std::int64_t{1} << 40, 0}},
       {{kA, (std::int64_t{1} << 40) + (std::int64_t{3} << 30), std::int64_t{1} << 53}},
       {{kAText, 3072, 8589934592.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeasureRig device{{DeviceState{c.first}, DeviceState{c.second}}};
    device.install();
    auto got = device.measure();
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*got)[i].PublicKey, c.want[i].PublicKey);
      EXPECT_EQ((*got)[i].BytesIn, c.want[i].BytesIn);
      EXPECT_EQ((*got)[i].BytesOut, c.want[i].BytesOut);
    }
    EXPECT_EQ(device.sleeps, std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(device.queriedNames, (std::vector<std::string>{"wgtest0", "wgtest0"}));
  }
}

// The span runs between the starts of the two queries: the first dump's time is slept off, not
// added, and a first dump that took the whole span leaves one sleep of zero.
TEST_F(MeasureTest, SpanRunsFromTheStartOfTheFirstQuery) {
  struct Case {
    std::chrono::nanoseconds queryTakes;
    std::chrono::nanoseconds wantSleep;
    std::chrono::nanoseconds wantSpan;
  };
  const Case cases[] = {
      {0s, 5s, 5s},
      {1250ms, 3750ms, 5s},
      {5s, 0s, 5s},
      {7s, 0s, 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queryTakes.count());
    MeasureRig device{{DeviceState{{{kA, 0, 0}}}, DeviceState{{{kA, 1, 1}}}}, c.queryTakes};
    device.install();
    auto got = device.measure();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), 1u);
    EXPECT_EQ(device.sleeps, std::vector<std::chrono::nanoseconds>{c.wantSleep});
    ASSERT_EQ(device.queriedAt.size(), 2u);
    EXPECT_EQ(device.queriedAt[1] - device.queriedAt[0], c.wantSpan);
  }
}

TEST_F(MeasureTest, NoPeersGivesAnEmptyListWithoutSleeping) {
  MeasureRig device{{DeviceState{}}};
  device.install();
  auto got = device.measure();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(device.sleeps.empty());
  EXPECT_EQ(device.queriedNames.size(), 1u);
}

TEST_F(MeasureTest, FailedQueriesAbortTheMeasurement) {
  struct Case {
    std::string name;
    std::vector<Result<DeviceState>> answers;
    std::size_t wantSleeps;
    std::string wantError;
  };
  const Case cases[] = {
      {"first snapshot", {fail("no such device")}, 0, "failed to get device: no such device"},
      {"second snapshot",
       {DeviceState{{{kA, 0, 0}}}, fail("connection refused")},
       1,
       "failed to get updated device: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeasureRig device{c.answers};
    device.install();
    auto got = device.measure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(device.sleeps.size(), c.wantSleeps);
  }
}

TEST(MarshalBandwidthTest, WritesCompactArray) {
  struct Case {
    std::string name;
    std::vector<PeerBandwidth> peers;
    std::string want;
  };
  const Case cases[] = {
      {"no peers", {}, "[]"},
      {"one byte and one mebibyte",
       {{kAText, kByte, 1}},
       R"([{"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","bytesIn":9.5367431640625e-7,"bytesOut":1}])"},
      {"several, key text with slash and plus unescaped",
       {{"//////////////////////////////////////////8=", 0, 0.5}, {"a<b", 1536, 0}},
       R"([{"publicKey":"//////////////////////////////////////////8=","bytesIn":0,"bytesOut":0.5},)"
       R"({"publicKey":"a\u003cb","bytesIn":1536,"bytesOut":0}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = marshalBandwidth(c.peers);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalBandwidthTest, NonFiniteFigureFails) {
  auto got = marshalBandwidth({{kAText, 1, std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "json: unsupported value: NaN");
}

// A clock that only moves when the timer sleeps or the test says a report took time.
struct FakeClock {
  SteadyTime now = SteadyTime{} + 1000s + 300ms;  // an arbitrary, unaligned start
  std::vector<SteadyTime> sleptUntil;

  TimerClock clock() {
    return TimerClock{[this] { return now; },
                      [this](SteadyTime when) {
                        sleptUntil.push_back(when);
                        if (when > now) now = when;
                      }};
  }
};

TEST(PeriodicTimerTest, KeepsPhaseHoldsOneDueTickAndDropsTheRest) {
  struct Step {
    std::chrono::milliseconds wantTakenAfterStart;
    bool wantSlept;
    std::chrono::milliseconds reportTakes;
  };
  // Ticks are due at 10 s, 20 s, 30 s, ... after the start.
  const Step steps[] = {
      {10s, true, 0ms},          // first tick one period after the start
      {20s, true, 4s},           // a short report: wait for the next tick
      {30s, true, 15s},          // runs past 40 s: that tick waits
      {45s, false, 3s},          // the waiting 40 s tick is taken at once
      {50s, true, 27s},          // back in phase at 50 s; 60 s waits, 70 s is dropped
      {77s, false, 9990ms},      // the 60 s tick; 80 s falls due during this report
      {86990ms, false, 10s},     // the 80 s tick; 90 s falls due during this report
      {96990ms, false, 3010ms},  // the 90 s tick, ending exactly on the 100 s tick
      {100s, false, 0ms},        // already due, taken without sleeping
      {110s, true, 0ms},
  };
  FakeClock fake;
  TimerClock clock = fake.clock();
  const SteadyTime start = fake.now;
  PeriodicTimer timer = startPeriodicTimer(clock, 10s);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    std::size_t sleepsBefore = fake.sleptUntil.size();
    SteadyTime taken = waitForTick(timer, clock);
    EXPECT_EQ(taken - start, step.wantTakenAfterStart);
    EXPECT_EQ(fake.sleptUntil.size() > sleepsBefore, step.wantSlept);
    fake.now += step.reportTakes;
  }
}

}  // namespace
}  // namespace wgk
