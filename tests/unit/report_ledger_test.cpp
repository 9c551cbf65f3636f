/*
 * Turns successive dumps of device counters into traffic reports and checks that no byte is lost
 * or counted twice. A ledger takes a baseline with start(), adds the differences with fold(),
 * lists what waits with pending(), and clears it with delivered(), which also moves the start of
 * the span. The continuous reporter drives that ledger, posting after a dump and marking the
 * report delivered only on status 200. The other tests cover the mode setting, the span headers,
 * the timer's phase and the carried bytes gauge. Clocks, dumps and replies are scripted, so apart
 * from the random phase draw nothing depends on real time or chance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/report/continuous.hpp"
#include "agent/report/ledger.hpp"
#include "agent/report/schedule.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {
namespace {

using namespace std::chrono_literals;

// Keys that agree in their first 31 bytes, so a match on a prefix of the key would be caught.
WireGuardKey keyEndingIn(std::uint8_t last) {
  WireGuardKey key;
  // The other bytes keep the value they are constructed with, the same for every key made here.
  key.bytes[31] = last;
  return key;
}
const WireGuardKey kA = keyEndingIn(0);
const WireGuardKey kB = keyEndingIn(1);
const WireGuardKey kC = keyEndingIn(2);
// Written out as literals, so reports are compared with fixed text and not with what keyToString()
// happens to return.
const std::string kAText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kBText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";
const std::string kCText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAI=";

// One byte in the reports' unit, where 1048576 bytes are 1.0. A power of two, so scaling by it
// only shifts the exponent and loses no digits.
constexpr double kByte = 0x1p-20;

WallTime at(std::int64_t ms) {
  return WallTime{std::chrono::milliseconds(ms)};
}

// A peer's figures in whole bytes, as a report gives them back after the exact conversion.
struct Figures {
  std::string key;
  std::int64_t rx = 0, tx = 0;
  // Compares key and both counts, so a vector comparison also checks the order of the peers.
  friend bool operator==(const Figures&, const Figures&) = default;
};

// Lets a failed comparison print the figures instead of raw memory.
std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "{" << f.key << " " << f.rx << " " << f.tx << "}";
}

std::vector<Figures> inBytes(const std::vector<PeerBandwidth>& peers) {
  std::vector<Figures> out;
  for (const PeerBandwidth& p : peers) {
    // The cast cuts off the fraction, so a figure even slightly too low would show as one byte
    // less. Three bytes are reported as 3/1048576, and dividing by kByte gives exactly 3.
    out.push_back({p.PublicKey, static_cast<std::int64_t>(p.BytesIn / kByte),
                   static_cast<std::int64_t>(p.BytesOut / kByte)});
  }
  return out;
}

TEST(ReportLedger, CarriesResetsAndForgets) {
  struct Step {
    std::vector<PeerState> dump;
    std::int64_t atMs;
    // Whether delivered() is called once this step's figures are checked; false leaves them to be
    // carried into the next step.
    bool delivered;
    // Peers of the dump come first in its order, then those that left, in the order they left. In
    // the outage case B leaves first and A next, which gives C, B, A.
    std::vector<Figures> want;  // pending() after the dump is folded in
    std::int64_t wantStartMs, wantEndMs;
  };
  struct Case {
    std::string name;
    std::vector<PeerState> baseline;  // taken at 0 ms
    std::vector<Step> steps;
  };
  // A fall in either counter means both restarted. In the third case A goes from 1500/1500 to
  // 40/3000: rx adds 40 to the carried 500, making 540, and tx adds all 3000, not 1500, making
  // 3500. Absence from a single dump has the same effect: A at 100, missing, then at 500 counts
  // 500 and not 400.
  const Case cases[] = {
      {"traffic before the baseline is not reported; each span its own bytes",
       {{kA, 100, 200}},
       {{{{kA, 150, 260}}, 10000, true, {{kAText, 50, 60}}, 0, 10000},
        {{{kA, 150, 260}}, 20000, true, {{kAText, 0, 0}}, 10000, 20000},
        {{{kA, 151, 262}}, 30000, true, {{kAText, 1, 2}}, 20000, 30000}}},
      {"failed reports carry their bytes into the next, however many",
       {{kA, 0, 0}},
       {{{{kA, 10, 20}}, 10000, false, {{kAText, 10, 20}}, 0, 10000},
        {{{kA, 15, 30}}, 20000, false, {{kAText, 15, 30}}, 0, 20000},
        {{{kA, 16, 31}}, 30000, true, {{kAText, 16, 31}}, 0, 30000},
        {{{kA, 16, 31}}, 40000, true, {{kAText, 0, 0}}, 30000, 40000}}},
      {"counters that fell count from zero, on top of what was carried",
       {{kA, 1000, 1000}},
       {{{{kA, 1500, 1500}}, 10000, false, {{kAText, 500, 500}}, 0, 10000},
        {{{kA, 40, 3000}}, 20000, true, {{kAText, 540, 3500}}, 0, 20000},
        {{{kA, 50, 3000}}, 30000, true, {{kAText, 10, 0}}, 20000, 30000}}},
      {"one counter fell: both restarted with the peer",
       {{kA, 5000, 100}},
       {{{{kA, 300, 2000}}, 10000, true, {{kAText, 300, 2000}}, 0, 10000}}},
      {"a peer new since the baseline counts from zero, in the dump's order",
       {{kA, 10, 10}},
       {{{{kC, 3, 4}, {kA, 10, 10}}, 10000, true, {{kCText, 3, 4}, {kAText, 0, 0}}, 0, 10000}}},
      {"a peer that left is reported once more with what it carried, then forgotten",
       {{kA, 0, 0}, {kB, 0, 0}},
       {{{{kA, 5, 5}, {kB, 7, 7}}, 10000, false, {{kAText, 5, 5}, {kBText, 7, 7}}, 0, 10000},
        {{{kA, 6, 6}}, 20000, true, {{kAText, 6, 6}, {kBText, 7, 7}}, 0, 20000},
        {{{kA, 6, 6}}, 30000, true, {{kAText, 0, 0}}, 20000, 30000}}},
      {"a peer that left during an outage waits for the first delivery",
       {{kA, 0, 0}, {kB, 0, 0}, {kC, 0, 0}},
       {{{{kA, 1, 1}, {kC, 1, 1}},
         10000,
         false,
         {{kAText, 1, 1}, {kCText, 1, 1}, {kBText, 0, 0}},
         0,
         10000},
        {{{kC, 2, 2}}, 20000, false, {{kCText, 2, 2}, {kBText, 0, 0}, {kAText, 1, 1}}, 0, 20000},
        {{{kC, 3, 3}}, 30000, true, {{kCText, 3, 3}, {kBText, 0, 0}, {kAText, 1, 1}}, 0, 30000},
        {{{kC, 3, 3}}, 40000, true, {{kCText, 0, 0}}, 30000, 40000}}},
      {"a peer missing from one dump was removed: back, it counts from zero however high",
       {{kA, 100, 100}},
       {{{}, 10000, false, {{kAText, 0, 0}}, 0, 10000},
        {{{kA, 500, 400}}, 20000, true, {{kAText, 500, 400}}, 0, 20000},
        {{{kA, 501, 400}}, 30000, true, {{kAText, 1, 0}}, 20000, 30000}}},
      {"gone, back and gone again before a delivery: reported once",
       {{kA, 0, 0}, {kB, 10, 10}},
       {{{{kA, 0, 0}}, 10000, false, {{kAText, 0, 0}, {kBText, 0, 0}}, 0, 10000},
        {{{kA, 0, 0}, {kB, 4, 4}}, 20000, false, {{kAText, 0, 0}, {kBText, 4, 4}}, 0, 20000},
        {{{kA, 0, 0}}, 30000, true, {{kAText, 0, 0}, {kBText, 4, 4}}, 0, 30000},
        {{{kA, 0, 0}}, 40000, true, {{kAText, 0, 0}}, 30000, 40000}}},
      {"left after a delivery, back before the next: counted from zero, listed once",
       {{kA, 9, 9}},
       {{{}, 10000, true, {{kAText, 0, 0}}, 0, 10000},
        {{{kA, 2, 3}}, 20000, true, {{kAText, 2, 3}}, 10000, 20000}}},
      {"a key listed twice in one dump counts once",
       {{kA, 0, 0}},
       {{{{kA, 5, 5}, {kA, 9, 9}}, 10000, true, {{kAText, 5, 5}}, 0, 10000}}},
      {"a clock stepped back never ends a span before it starts",
       {},
       {{{}, 10000, true, {}, 0, 10000},
        {{}, 4000, true, {}, 10000, 10000},
        {{}, 15000, true, {}, 10000, 15000}}},
      {"large counters stay exact",
       {{kA, std::int64_t{1} << 40, 0}},
       {{{{kA, (std::int64_t{1} << 40) + (std::int64_t{3} << 30), std::int64_t{1} << 53}},
         10000,
         true,
         {{kAText, std::int64_t{3} << 30, std::int64_t{1} << 53}},
         0,
         10000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportLedger ledger;
    EXPECT_FALSE(ledger.started());
    ledger.start(DeviceState{c.baseline}, at(0));
    EXPECT_TRUE(ledger.started());
    // The baseline peers are listed at once, before any fold. Their figures are not looked at
    // here; the first step of each case shows that they start from zero.
    EXPECT_TRUE(ledger.pending().size() == c.baseline.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      ledger.fold(DeviceState{step.dump}, at(step.atMs));
      // Read before delivered(), which clears the figures.
      const auto got = inBytes(ledger.pending());
      EXPECT_EQ(got, step.want);
      // The carried total is rx and tx together over every listed peer, including those that have
      // left.
      std::int64_t carried = 0;
      for (const Figures& f : step.want) carried += f.rx + f.tx;
      EXPECT_EQ(ledger.carriedBytes(), carried);
      // The start moves only with a delivery, while the end follows each fold but never goes below
      // the start. With a start of 10000, a fold at 4000 ends at 10000.
      EXPECT_EQ(ledger.spanStart(), at(step.wantStartMs));
      EXPECT_EQ(ledger.spanEnd(), at(step.wantEndMs));
      if (step.delivered) {
        ledger.delivered();
        EXPECT_EQ(ledger.carriedBytes(), 0);
        // The next span starts where the delivered one ended, not at a fresh reading of the clock,
        // so no gap opens between reports.
        EXPECT_EQ(ledger.spanStart(), at(step.wantEndMs));
        // Only the peers of the latest dump are still held.
        std::map<std::string, int> keys;
        // Collected by key because a dump may list a peer twice, and the ledger holds it once.
        for (const PeerState& p : step.dump) keys[keyToString(p.PublicKey)] = 1;
        EXPECT_EQ(ledger.size(), keys.size());
      }
    }
  }
}

// Random churn, traffic and failures: whatever happens, the delivered reports add up to the
// traffic of every peer since the baseline, their spans tile the time, and what a peer had
// carried is never dropped, also when it left for good.
TEST(ReportLedger, DeliveredReportsAddUpToTheTrafficAndTile) {
  // A fixed seed, so that a failing round comes up again on the next run with the same library.
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    constexpr int kPeers = 6;
    // The model the ledger is held against. rx and tx restart with the peer, while wantRx and
    // wantTx only grow, across removals too.
    struct Truth {
      bool on = false;
      std::int64_t rx = 0, tx = 0;          // device counters
      std::int64_t wantRx = 0, wantTx = 0;  // traffic since the baseline
    };
    std::vector<Truth> truth(kPeers);
    // Reads the model as it is at the moment of the call. The shuffle keeps the ledger from
    // leaning on a stable order of peers.
    auto dump = [&] {
      DeviceState d;
      for (int p = 0; p < kPeers; ++p) {
        if (truth[p].on)
          d.Peers.push_back({keyEndingIn(std::uint8_t(p)), truth[p].rx, truth[p].tx});
      }
      std::shuffle(d.Peers.begin(), d.Peers.end(), random);
      return d;
    };
    for (int p = 0; p < kPeers; ++p) {
      truth[p].on = random() % 2;
      // Counters that are not zero at the baseline; this traffic is left out of wantRx and wantTx
      // and must not show up in any report.
      truth[p].rx = truth[p].on ? std::int64_t(random() % 1000) : 0;
      truth[p].tx = truth[p].on ? std::int64_t(random() % 1000) : 0;
    }
    ReportLedger ledger;
    ledger.start(dump(), at(0));
    // Sums by key text over all delivered reports; a key seen for the first time starts at zero.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> delivered;
    WallTime lastEnd = at(0);
    for (int step = 1; step <= 30; ++step) {
      // Between two dumps: traffic, and at most one removal or addition per peer; a peer removed
      // keeps the traffic it had, one added again starts from zero.
      for (int p = 0; p < kPeers; ++p) {
        Truth& t = truth[p];
        // A chance of one in eight, and at most one change per step, so a peer that comes back has
        // been missing from at least one dump. The ledger depends on that to tell a restart whose
        // counters have already passed the old ones.
        const bool toggled = random() % 8 == 0;
        if (toggled) {
          // Removed right after the last dump (traffic after it and before the removal is the
          // one thing no dump sees), or added again with counters from zero.
          t.on = !t.on;
          t.rx = t.tx = 0;
        }
        if (t.on) {
          // A peer just added gets a tx of 0 to 2 beside an rx of up to 4999, so one counter may
          // be tiny while the other is large.
          const std::int64_t rx = random() % 5000, tx = random() % (toggled ? 3 : 5000);
          t.rx += rx, t.tx += tx, t.wantRx += rx, t.wantTx += tx;
        }
      }
      ledger.fold(dump(), at(step * 10000));
      // Holds after skipped deliveries as well: the start stays at the end of the last span
      // delivered.
      EXPECT_EQ(ledger.spanStart(), lastEnd);
      // One step in three ends here. lastEnd and the pending figures stay as they are, so the next
      // fold adds to them.
      if (random() % 3 == 0) continue;  // not delivered
      // Has to come before delivered(), or the figures would be gone.
      for (const Figures& f : inBytes(ledger.pending())) {
        delivered[f.key].first += f.rx;
        delivered[f.key].second += f.tx;
      }
      lastEnd = ledger.spanEnd();
      ledger.delivered();
    }
    for (const Figures& f : inBytes(ledger.pending())) {  // a last delivery of what waits
      delivered[f.key].first += f.rx;
      delivered[f.key].second += f.tx;
    }
    for (int p = 0; p < kPeers; ++p) {
      SCOPED_TRACE(p);
      // A peer that was never on has no entry; the lookup makes one with zeros, which is what the
      // model expects.
      const auto& got = delivered[keyToString(keyEndingIn(std::uint8_t(p)))];
      EXPECT_EQ(got.first, truth[p].wantRx);
      EXPECT_EQ(got.second, truth[p].wantTx);
    }
  }
}

// Leaving the value empty is the only way to ask for sampled reports: the word "sampled" is
// refused, as are another case and a trailing space.
TEST(ReportMode, OnlyContinuousOrNothing) {
  struct Case {
    std::string value;
    std::optional<ReportMode> want;
  };
  const Case cases[] = {
      {"", ReportMode::Sampled},    {"continuous", ReportMode::Continuous},
      {"Continuous", std::nullopt}, {"continuous ", std::nullopt},
      {"sampled", std::nullopt},    {"1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = reportModeSetting(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text,
                "WGKEEPER_REPORT_MODE must be continuous, not \"" + c.value + "\"");
    }
  }
}

TEST(SpanHeaders, NamesTimesAndHost) {
  struct Case {
    std::int64_t ms;
    std::string want;
  };
  // The rows cover the epoch, a leap day and the last second of a four-digit year. The fraction
  // has three digits even when small, so 1 ms is written .001.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1734689472345, "2024-12-20T10:11:12.345Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {253402300799001, "9999-12-31T23:59:59.001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(rfc3339Millis(at(c.ms)), c.want);
  }
  // Carriage return, line feed and the 0x7f byte are dropped from the host, not replaced, so the
  // value stays on one header line and the text around them runs together.
  const ReportHeaders want = {{"Wgkeeper-Interface", "wg0"},
                              {"Wgkeeper-Span-Start", "1970-01-01T00:00:01.000Z"},
                              {"Wgkeeper-Span-End", "1970-01-01T00:00:11.500Z"},
                              {"Wgkeeper-Host", "vpn1Injected: x"}};
  EXPECT_EQ(spanHeaders("wg0", "vpn1\r\nInjected: x\x7f", at(1000), at(11500)), want);
}

// A reporter over a scripted device and controller, on a clock the test moves.
struct ReporterRig {
  // Dumps and replies are used up in order through at(), so a call the test did not script throws
  // instead of reading past the end.
  std::vector<Result<DeviceState>> dumps;  // one per call, in order
  std::vector<Result<OutboundResponse>> replies;
  std::size_t dumped = 0, sent = 0;
  std::int64_t nowMs = 5000;
  struct Post {
    std::string body;
    ReportHeaders headers;
  };
  std::vector<Post> posts;

  // The callbacks hold this, so the rig has to outlive the reporter and stay where it is. The
  // clock is read through nowMs, which tests set before each call.
  ContinuousReporter make() {
    return ContinuousReporter([this] { return dumps.at(dumped++); },
                              [this](std::string_view body, const ReportHeaders& headers) {
                                // The body is a view, so it is copied in order to be read after
                                // the call returns.
                                posts.push_back({std::string(body), headers});
                                return replies.at(sent++);
                              },
                              "wgtest0", "host1", [this] { return at(nowMs); });
  }
};

OutboundResponse reply(long status, std::string text) {
  return OutboundResponse{status, std::move(text), {}};
}

// Any status but 200 counts as not delivered, even another success such as 201, and is treated
// like a connection that failed.
TEST(ContinuousReporter, PostsWhatIsCarriedWithItsSpanAndKeepsItUntilA200) {
  struct Outcome {
    std::string name;
    Result<OutboundResponse> reply;
    std::string wantError;
  };
  const Outcome failures[] = {
      {"unreachable", fail("Post \"http://x/\": connection refused"),
       "failed to send bandwidth data: Post \"http://x/\": connection refused"},
      {"503", reply(503, "503 Service Unavailable"),
       "API returned non-OK status: 503 Service Unavailable"},
      {"201 is not delivered either", reply(201, "201 Created"),
       "API returned non-OK status: 201 Created"},
      {"timed out", fail("Post \"http://x/\": timed out after 3 s"),
       "failed to send bandwidth data: Post \"http://x/\": timed out after 3 s"},
  };
  for (const Outcome& failure : failures) {
    SCOPED_TRACE(failure.name);
    ReporterRig rig;
    // The first dump is the baseline, the other three belong to the attempts. Counted from it, A
    // has received 1048576 bytes, then 1048577, and sent 2 by the second attempt.
    rig.dumps = {DeviceState{{{kA, 100, 100}}}, DeviceState{{{kA, 100 + 1048576, 100}}},
                 DeviceState{{{kA, 100 + 1048577, 102}}}, DeviceState{{{kA, 100 + 1048577, 102}}}};
    rig.replies = {failure.reply, reply(200, "200 OK"), reply(200, "200 OK")};
    ContinuousReporter reporter = rig.make();
    // Takes the baseline and posts nothing, so it uses a dump but no reply.
    ASSERT_TRUE(reporter.begin());
    EXPECT_TRUE(rig.posts.empty());

    rig.nowMs = 15000;
    auto first = reporter.attempt();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text, failure.wantError);
    // The failed post leaves its bytes in the ledger; the second attempt sends them together with
    // its own.
    EXPECT_EQ(reporter.ledger().carriedBytes(), 1048576);

    rig.nowMs = 25250;
    ASSERT_TRUE(reporter.attempt());
    rig.nowMs = 35000;
    ASSERT_TRUE(reporter.attempt());
    EXPECT_EQ(reporter.ledger().carriedBytes(), 0);

    ASSERT_EQ(rig.posts.size(), 3u);
    const std::string a = "{\"publicKey\":\"" + kAText + "\"";
    EXPECT_EQ(rig.posts[0].body, "[" + a + ",\"bytesIn\":1,\"bytesOut\":0}]");
    // The whole total since the baseline: 1048577 bytes are 1 + 1/1048576, and 2 bytes are
    // 2/1048576. Small values are written as plain decimals, without an exponent.
    EXPECT_EQ(rig.posts[1].body,
              "[" + a + ",\"bytesIn\":1.0000009536743164,\"bytesOut\":0.0000019073486328125}]");
    // A peer without traffic is still posted with zeros, so an idle span is reported too.
    EXPECT_EQ(rig.posts[2].body, "[" + a + ",\"bytesIn\":0,\"bytesOut\":0}]");
    const auto span = [](std::string start, std::string end) {
      return ReportHeaders{{"Wgkeeper-Interface", "wgtest0"},
                           {"Wgkeeper-Span-Start", "1970-01-01T00:00:" + start + "Z"},
                           {"Wgkeeper-Span-End", "1970-01-01T00:00:" + end + "Z"},
                           {"Wgkeeper-Host", "host1"}};
    };
    // The failed attempt's span is posted but not delivered: the next starts where it did.
    EXPECT_EQ(rig.posts[0].headers, span("05.000", "15.000"));
    EXPECT_EQ(rig.posts[1].headers, span("05.000", "25.250"));
    EXPECT_EQ(rig.posts[2].headers, span("25.250", "35.000"));
  }
}

TEST(ContinuousReporter, AFailedDumpPostsNothingAndLosesNothing) {
  ReporterRig rig;
  // In order: a baseline that fails, one that works, an attempt whose dump fails, and one that
  // works. Only the last gets as far as a post, hence the single reply.
  rig.dumps = {fail("no such device"), DeviceState{{{kA, 10, 10}}}, fail("timed out"),
               DeviceState{{{kA, 30, 10}}}};
  rig.replies = {reply(200, "200 OK")};
  ContinuousReporter reporter = rig.make();
  auto begun = reporter.begin();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text, "failed to get device: no such device");
  // A failed begin() leaves the reporter not begun, so it can be called again, and the later dump
  // becomes the baseline.
  EXPECT_FALSE(reporter.begun());
  rig.nowMs = 15000;
  ASSERT_TRUE(reporter.begin());  // the baseline, late
  rig.nowMs = 25000;
  // The dump fails before the ledger is touched, so the next attempt still counts from the
  // baseline.
  auto failed = reporter.attempt();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "failed to get device: timed out");
  EXPECT_TRUE(rig.posts.empty());
  rig.nowMs = 35000;
  ASSERT_TRUE(reporter.attempt());
  ASSERT_EQ(rig.posts.size(), 1u);
  // From 10 to 30 is 20 bytes, or 20/1048576. The span below runs from the late baseline at 15 s
  // to 35 s, across the failed attempt at 25 s.
  EXPECT_EQ(rig.posts[0].body,
            "[{\"publicKey\":\"" + kAText + "\",\"bytesIn\":0.000019073486328125,\"bytesOut\":0}]");
  EXPECT_EQ(rig.posts[0].headers[1].second, "1970-01-01T00:00:15.000Z");
  EXPECT_EQ(rig.posts[0].headers[2].second, "1970-01-01T00:00:35.000Z");
}

// A clock that only moves when the timer sleeps or the test says an attempt took time.
struct FakeClock {
  // Starts at an odd instant and not at a round multiple of the period, so a phase counted from
  // the clock's zero instead of from the start would give other times.
  SteadyTime now = SteadyTime{} + 1000s + 300ms;
  TimerClock clock() {
    return TimerClock{[this] { return now; },
                      [this](SteadyTime when) {
                        // Waiting for an instant already past returns at once and never moves the
                        // clock back, which is how a late tick behaves.
                        if (when > now) now = when;
                      }};
  }
};

TEST(PhasedTimer, FirstTickAtThePhaseThenEveryPeriod) {
  struct Case {
    std::string name;
    std::chrono::milliseconds phase;
    std::vector<std::chrono::milliseconds> attemptTakes;
    std::vector<std::chrono::milliseconds> wantTaken;  // after the start
  };
  // The stall traced: the attempt at 2000 ends at 27000, past the ticks due at 12000 and 22000.
  // One attempt follows at once and ends at 27100, and the next waits for 32000, back on the
  // phase.
  const Case cases[] = {
      {"steady", 3700ms, {0ms, 0ms, 0ms}, {3700ms, 13700ms, 23700ms}},
      {"phase zero starts at once", 0ms, {0ms, 0ms}, {0ms, 10000ms}},
      {"the last instant of the period", 9999ms, {0ms, 0ms}, {9999ms, 19999ms}},
      // A stalled attempt (past the period) is followed by one more at once, then the phase:
      // never more than one attempt for each period that passed.
      {"after a stall", 2000ms, {25000ms, 100ms, 0ms}, {2000ms, 27000ms, 32000ms}},
      {"attempts that take most of the period",
       500ms,
       {9000ms, 9000ms, 0ms},
       {500ms, 10500ms, 20500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    TimerClock clock = fake.clock();
    const SteadyTime start = fake.now;
    PeriodicTimer timer = startPhasedTimer(clock, 10s, c.phase);
    ASSERT_EQ(c.attemptTakes.size(), c.wantTaken.size());
    for (std::size_t i = 0; i < c.wantTaken.size(); ++i) {
      SCOPED_TRACE(i);
      // The time at which an attempt starts, relative to the start; the clock is moved by the
      // attempt's length only afterwards.
      EXPECT_EQ(waitForTick(timer, clock) - start, c.wantTaken[i]);
      fake.now += c.attemptTakes[i];
    }
  }
}

TEST(PhasedTimer, PhaseCoversThePeriodUniformly) {
  struct Case {
    std::uint64_t bits;
    std::chrono::nanoseconds want;
  };
  // The bits are read as a fraction of 2^64 of the period: 2^63 is half, 3 * 2^62 three quarters.
  // All ones round down to 1 ns short of the period, so the period itself is never reached.
  const Case cases[] = {
      {0, 0ns},
      {std::uint64_t{1} << 63, 5s},
      {std::uint64_t{3} << 62, 7500ms},
      {~std::uint64_t{0}, 10s - 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(phaseFromBits(10s, c.bits), c.want);
  }
  // Drawn for real: in range, and every tenth of the period is hit (a constant or a narrow
  // draw would leave most empty; a false failure is less likely than 1e-10).
  int tenths[10] = {};
  for (int i = 0; i < 1000; ++i) {
    const auto phase = randomPhase(10s);
    // These two have to hold before the division below, since a phase outside the period would
    // index past the ten counters.
    ASSERT_GE(phase, 0ns);
    ASSERT_LT(phase, 10s);
    ++tenths[phase / 1s];
  }
  // A hundred hits are expected in each tenth, so the bound of 40 leaves wide room for chance.
  for (int t = 0; t < 10; ++t) EXPECT_GT(tenths[t], 40) << t;
}

TEST(ReportMetrics, CarriedBytesShownOnceSet) {
  AgentCounters counters;
  std::string before;
  counters.appendFamilies(before);
  // Until a value is set the family is missing altogether and not shown as 0, so an agent that
  // never sets it exports no such gauge.
  EXPECT_EQ(before.find("wgkeeper_report_carried_bytes"), std::string::npos);
  counters.setReportCarriedBytes(1234567);
  std::string after;
  counters.appendFamilies(after);
  EXPECT_NE(after.find("# TYPE wgkeeper_report_carried_bytes gauge\n"
                       "wgkeeper_report_carried_bytes 1234567\n"),
            std::string::npos)
      << after;
}

}  // namespace
}  // namespace wgk
