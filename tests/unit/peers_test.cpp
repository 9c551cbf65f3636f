/*
 * Tests adding, removing and reconciling peers against a fake host that keeps peers in order,
 * records configure calls and can be told to fail. Most checks compare three things after a call:
 * the device's full peer list, the log lines and the returned error. Reconciliation sends many
 * changes in one call, so it is also run beside a plain reference that makes one change at a time,
 * and both must leave the same device, log and error. Failures are injected either in the host or
 * by wrapping the agent's configure function, which can only be done once the agent exists.
 */
#include "agent/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "fake_device.hpp"

namespace wgk {
namespace {

using fake::FakeHost;
using fake::FakePeer;
using fake::Op;

const std::string kIf = "wgt1";

// Keys are held as their base64 text, 44 characters ending in "=", because that is the form peers
// are configured and logged in.
const std::string A = keyToString(fake::testKey(0xa1));
const std::string B = keyToString(fake::testKey(0xb2));
const std::string C = keyToString(fake::testKey(0xc3));
const std::string D = keyToString(fake::testKey(0xd4));

// Dereferences without a check, so it is only for text known to parse; bad networks are passed to
// the code under test as strings instead.
IpPrefix net(const std::string& text) {
  return *parseCIDR(text);
}

FakePeer devicePeer(const std::string& key, std::vector<std::string> networks) {
  FakePeer peer{*parseKey(key), {}, 0, 0};
  for (const std::string& n : networks) peer.AllowedIPs.push_back(net(n));
  return peer;
}

// Makes the installed device refuse every call that carries a change to `keyText` (only the
// first `times` such calls when times >= 0). Like a real device it applies the changes before
// that one in the same call and none after it.
void refuseChangesTo(Agent& agent, const std::string& keyText, Error error, int times = -1) {
  // Kept as a copy, since the member it comes from is replaced just below and the wrapper still
  // has to reach the real one.
  auto inner = agent.device.configureDevice;
  // Shared through a pointer because the lambda captures by value and is const: copies of the
  // wrapper then count down together.
  auto left = std::make_shared<int>(times);
  const WireGuardKey key = *parseKey(keyText);
  agent.device.configureDevice = [=](const std::string& name,
                                 const DeviceSettings& settings) -> Status {
    auto at = std::find_if(settings.Peers.begin(), settings.Peers.end(),
                           [&](const PeerChange& c) { return c.PublicKey == key; });
    // A negative count never reaches 0, as only positive values are decremented, so -1 refuses for
    // good. With 1, the first matching call is refused and later ones pass through.
    if (at == settings.Peers.end() || *left == 0) return inner(name, settings);
    if (*left > 0) --*left;
    DeviceSettings prefix;
    // For changes P, Q, key, R this sends P and Q, then reports the error; R is dropped. When the
    // key comes first there is nothing to send, and the inner device is not called.
    prefix.Peers.assign(settings.Peers.begin(), at);
    if (!prefix.Peers.empty()) {
      if (Status st = inner(name, prefix); !st) return st;
    }
    // The caller cannot tell from this error which change was refused or how many were applied
    // before it.
    return tl::unexpected(error);
  };
}

// The device's peers as (key text, networks) in the device's order.
using PeerList = std::vector<std::pair<std::string, std::vector<IpPrefix>>>;
// Keeps the device's order, so comparing two lists also catches peers added in the wrong sequence.
PeerList listOf(const FakeHost& host) {
  PeerList out;
  for (const FakePeer& p : host.peers(kIf))
    out.emplace_back(keyToString(p.PublicKey), p.AllowedIPs);
  return out;
}

TEST(AddPeer, AddsTheNetworksWithHostBitsCleared) {
  FakeHost host;
  host.addDevice(kIf);
  host.addPeer(kIf, devicePeer(A, {"10.1.0.0/16"}));
  fake::TestAgent agent(host, kIf);
  fake::CapturedLog log;

  struct Case {
    std::string name;
    Peer peer;
    PeerList want;
  };
  const std::vector<Case> cases = {
      {"new peer",
       {B, {"10.0.0.5/24", "fd00::1:2/64", "192.168.1.1/32"}},
       {{A, {net("10.1.0.0/16")}},
        {B, {net("10.0.0.0/24"), net("fd00::/64"), net("192.168.1.1/32")}}}},
      {"existing key gains networks and keeps its own",
       {A, {"10.2.3.4/16"}},
       {{A, {net("10.1.0.0/16"), net("10.2.0.0/16")}},
        {B, {net("10.0.0.0/24"), net("fd00::/64"), net("192.168.1.1/32")}}}},
      {"no networks",
       {C, {}},
       {{A, {net("10.1.0.0/16"), net("10.2.0.0/16")}},
        {B, {net("10.0.0.0/24"), net("fd00::/64"), net("192.168.1.1/32")}},
        {C, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each step because the count runs on over all cases; the step must add exactly
    // one.
    int before = host.callCount(Op::ConfigureDevice);
    ASSERT_TRUE(addPeer(agent, c.peer));
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), before + 1);
    EXPECT_EQ(listOf(host), c.want);
    std::vector<fake::ConfigureCall> calls = host.configureCalls();
    // A key or port in the settings would change the interface itself, so a peer change must leave
    // both unset.
    EXPECT_FALSE(calls.back().settings.PrivateKey);
    EXPECT_FALSE(calls.back().settings.ListenPort);
    ASSERT_EQ(calls.back().settings.Peers.size(), 1u);
    EXPECT_FALSE(calls.back().settings.Peers[0].Remove);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Peer " + B + " added successfully",
                                                      "Peer " + A + " added successfully",
                                                      "Peer " + C + " added successfully"}));
}

// Each case has a fresh host, so an empty peer list at the end means that nothing at all was
// applied, not even a valid network listed before a bad one.
TEST(AddPeer, Failures) {
  struct Case {
    std::string name;
    Peer peer;
    bool deviceFails;
    std::string wantError;
  };
  // Dropping the last character of A removes its base64 padding, and "AAAA" is valid base64 but
  // decodes to 3 bytes instead of 32.
  const std::vector<Case> cases = {
      {"key not base64",
       {"not a key", {}},
       false,
       "failed to parse public key: " + parseKey("not a key").error().text},
      {"key without padding",
       {A.substr(0, 43), {}},
       false,
       "failed to parse public key: " + parseKey(A.substr(0, 43)).error().text},
      {"key of the wrong length",
       {"AAAA", {}},
       false,
       "failed to parse public key: " + parseKey("AAAA").error().text},
      {"second network has a trailing space",
       {B, {"10.0.0.0/24", "10.0.1.0/24 "}},
       false,
       "failed to parse allowed IP: invalid CIDR address: 10.0.1.0/24 "},
      {"network without prefix",
       {B, {"10.0.0.1"}},
       false,
       "failed to parse allowed IP: invalid CIDR address: 10.0.0.1"},
      {"device refuses", {B, {"10.0.0.0/24"}}, true, "failed to add peer: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.addDevice(kIf);
    if (c.deviceFails) host.failOn(Op::ConfigureDevice, 0, Error{"operation not permitted", EPERM});
    fake::TestAgent agent(host, kIf);
    fake::CapturedLog log;

    Status got = addPeer(agent, c.peer);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    // Input is parsed completely before the device is touched, so a parse error leaves the count
    // at 0 and only a refusal by the device makes it 1.
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), c.deviceFails ? 1 : 0);
    EXPECT_TRUE(host.peers(kIf).empty());
    EXPECT_TRUE(log.messages().empty());
  }
}

// C is not on the device. Its removal still sends a request, succeeds and is logged, so removing a
// peer twice is no error.
TEST(RemovePeer, OneRemoveRequestWhetherOrNotThePeerExists) {
  FakeHost host;
  host.addDevice(kIf);
  host.addPeer(kIf, devicePeer(A, {"10.1.0.0/16"}));
  host.addPeer(kIf, devicePeer(B, {}));
  fake::TestAgent agent(host, kIf);
  fake::CapturedLog log;

  ASSERT_TRUE(removePeer(agent, A));
  ASSERT_TRUE(removePeer(agent, C));

  EXPECT_EQ(listOf(host), (PeerList{{B, {}}}));
  std::vector<fake::ConfigureCall> calls = host.configureCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const fake::ConfigureCall& call : calls) {
    ASSERT_EQ(call.settings.Peers.size(), 1u);
    EXPECT_TRUE(call.settings.Peers[0].Remove);
    // A removal names only the key; the networks go with the peer and are not listed.
    EXPECT_TRUE(call.settings.Peers[0].AllowedIPs.empty());
    EXPECT_FALSE(call.settings.PrivateKey);
    EXPECT_FALSE(call.settings.ListenPort);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Peer " + A + " removed successfully",
                                                      "Peer " + C + " removed successfully"}));
}

TEST(RemovePeer, Failures) {
  struct Case {
    std::string name;
    std::string key;
    bool deviceFails;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"bad key", "AAAA", false, "failed to parse public key: " + parseKey("AAAA").error().text},
      {"device refuses", A, true, "failed to remove peer: no such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.addDevice(kIf);
    host.addPeer(kIf, devicePeer(A, {}));
    if (c.deviceFails) host.failOn(Op::ConfigureDevice, 0, Error{"no such device", ENODEV});
    fake::TestAgent agent(host, kIf);
    fake::CapturedLog log;

    Status got = removePeer(agent, c.key);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), c.deviceFails ? 1 : 0);
    // The peer stays in both cases: a key that does not parse never reaches the device, and a
    // refused request changes nothing.
    EXPECT_EQ(listOf(host), (PeerList{{A, {}}}));
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(EnsureWireguardPeers, BringsTheDeviceInLineWithTheConfiguration) {
  // The same key written differently: line breaks are skipped when parsing, but the text differs.
  const std::string aWithBreak = A.substr(0, 20) + "\r\n" + A.substr(20);
  struct Case {
    std::string name;
    std::vector<FakePeer> device;
    std::vector<Peer> configured;
    PeerList want;
    std::vector<std::string> wantLog;
    // Also tells the loop which way to check the result, so a case that should fail must name its
    // full error text.
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"removals first in device order, then additions in configuration order",
       {devicePeer(A, {}), devicePeer(C, {}), devicePeer(D, {"10.4.0.0/16"})},
       {{B, {"10.2.0.0/16"}}, {D, {}}},
       {{D, {net("10.4.0.0/16")}}, {B, {net("10.2.0.0/16")}}},
       {"Peer " + A + " removed successfully", "Peer " + C + " removed successfully",
        "Peer " + B + " added successfully"},
       ""},
      {"a shared peer keeps its old networks",
       {devicePeer(A, {"10.1.0.0/16"})},
       {{A, {"10.9.0.0/16"}}},
       {{A, {net("10.1.0.0/16")}}},
       {},
       ""},
      {"a key in other text is a different peer: removed, then added with its networks",
       {devicePeer(A, {"10.1.0.0/16"})},
       {{aWithBreak, {"10.9.0.0/16"}}},
       {{A, {net("10.9.0.0/16")}}},
       // The success line names the key as the decoder reads it, on one line.
       {"Peer " + A + " removed successfully", "Peer " + A + " added successfully"},
       ""},
      {"a peer listed twice is added twice",
       {},
       {{B, {"10.2.0.0/16"}}, {B, {"10.3.0.0/16"}}},
       {{B, {net("10.2.0.0/16"), net("10.3.0.0/16")}}},
       {"Peer " + B + " added successfully", "Peer " + B + " added successfully"},
       ""},
      {"an empty configuration removes every peer",
       {devicePeer(A, {}), devicePeer(B, {})},
       {},
       {},
       {"Peer " + A + " removed successfully", "Peer " + B + " removed successfully"},
       ""},
      {"a bad key stops the additions after it",
       {devicePeer(A, {})},
       {{B, {}}, {"bad", {}}, {C, {}}},
       {{B, {}}},
       {"Peer " + A + " removed successfully", "Peer " + B + " added successfully"},
       "failed to add peer: failed to parse public key: " + parseKey("bad").error().text},
      {"a bad network stops the additions too",
       {},
       {{B, {"10.0.0.0/33"}}, {C, {}}},
       {},
       {},
       "failed to add peer: failed to parse allowed IP: invalid CIDR address: 10.0.0.0/33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.addDevice(kIf);
    for (const FakePeer& p : c.device) host.addPeer(kIf, p);
    fake::TestAgent agent(host, kIf);
    fake::CapturedLog log;

    Status got = ensureWireguardPeers(agent, c.configured);

    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    }
    EXPECT_EQ(listOf(host), c.want);
    EXPECT_EQ(log.messages(), c.wantLog);
    // The device is read once, before any change. What is missing is judged by that first reading,
    // so a peer listed twice is added both times.
    EXPECT_EQ(host.callCount(Op::QueryDevice), 1);
  }
}

TEST(EnsureWireguardPeers, DeviceFailures) {
  struct Case {
    std::string name;
    bool queryFails;  // else the device refuses any change to A
    std::string wantError;
  };
  // Used by both cases, so only the prefixes in the expected texts show which step failed.
  const Error refused{"operation not permitted", EPERM};
  const std::vector<Case> cases = {
      {"query fails", true, "failed to get device: operation not permitted"},
      // The first removal fails, so the second is not tried and nothing is added.
      {"removal refused", false,
       "failed to remove peer: failed to remove peer: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.addDevice(kIf);
    host.addPeer(kIf, devicePeer(A, {}));
    host.addPeer(kIf, devicePeer(C, {}));
    // Set on the host, since the query does not pass through the configure function that
    // refuseChangesTo replaces.
    if (c.queryFails) host.failOn(Op::QueryDevice, 1, refused);
    fake::TestAgent agent(host, kIf);
    if (!c.queryFails) refuseChangesTo(agent, A, refused);
    fake::CapturedLog log;

    Status got = ensureWireguardPeers(agent, {{B, {}}});

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    // Whether the reading or the first removal failed, both old peers remain and B is absent:
    // additions do not start until the removals are through.
    EXPECT_EQ(listOf(host), (PeerList{{A, {}}, {C, {}}}));
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(EnsureWireguardPeers, AnAdditionRefusedByTheDeviceStopsTheRest) {
  FakeHost host;
  host.addDevice(kIf);
  fake::TestAgent agent(host, kIf);
  refuseChangesTo(agent, B, Error{"no buffer space available", ENOBUFS});
  fake::CapturedLog log;

  Status got = ensureWireguardPeers(agent, {{A, {}}, {B, {}}, {C, {}}});

  ASSERT_FALSE(got);
  // The prefix appears twice because the single addition puts it in front of the device's error
  // and reconciliation puts it in front of that.
  EXPECT_EQ(got.error().text, "failed to add peer: failed to add peer: no buffer space available");
  EXPECT_EQ(listOf(host), (PeerList{{A, {}}}));
  // A is logged once and C not at all, although all three changes may have travelled in one call.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Peer " + A + " added successfully"});
}

// Reconciliation as one removePeer or addPeer per peer: what the batched form must equal.
Status reconcileOneAtATime(Agent& agent, const std::vector<Peer>& peers) {
  // Read once and never refreshed, so every decision below rests on the device as it was before
  // the first change.
  auto device = agent.device.queryDevice(agent.interfaceName);
  if (!device) return wrap("failed to get device", device.error());
  // Kept as a list as well as the set below: the list gives the removals their order, the set only
  // answers whether a key was there.
  std::vector<std::string> currentPeers;
  for (const PeerState& state : device->Peers) currentPeers.push_back(keyToString(state.PublicKey));
  const std::set<std::string> configured = [&] {
    std::set<std::string> out;
    for (const Peer& p : peers) out.insert(p.PublicKey);
    return out;
  }();
  const std::set<std::string> current(currentPeers.begin(), currentPeers.end());
  for (const std::string& key : currentPeers) {
    if (configured.contains(key)) continue;
    // Stops at the first failure with the earlier removals in place, which is the state the
    // batched form has to reproduce.
    if (Status st = removePeer(agent, key); !st) return wrap("failed to remove peer", st.error());
  }
  for (const Peer& peer : peers) {
    // Peers added in this loop do not enter the set, so a second entry for a new key is added too
    // and its networks join the first.
    if (current.contains(peer.PublicKey)) continue;
    if (Status st = addPeer(agent, peer); !st) return wrap("failed to add peer", st.error());
  }
  return ok();
}

// Spreads the four bytes of n over the key, mixed with the position and the salt. For n = 300 and
// salt 1, byte 0 is 0x2c ^ 0 ^ 1 = 0x2d and byte 1 is 0x01 ^ 37 ^ 1 = 0x25. The first four bytes
// alone tell any two n apart, and for the small n used here byte 3 differs between salts, so lists
// with different salts share no key.
std::string numberedKey(int n, std::uint8_t salt) {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) {
    key.bytes[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) ^ (i * 37) ^ salt);
  }
  return keyToString(key);
}

std::vector<Peer> numberedPeers(int count, std::uint8_t salt) {
  std::vector<Peer> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({numberedKey(i, salt),
                   {"10." + std::to_string(salt) + "." + std::to_string(i / 256) + "." +
                    std::to_string(i % 256) + "/32"}});
  }
  return out;
}

// Large lists span several batches; every outcome must be that of one change at a time.
TEST(EnsureWireguardPeers, BatchedOutcomeEqualsOneChangeAtATime) {
  const std::vector<Peer> others = numberedPeers(2500, 1);
  const std::vector<Peer> mine = numberedPeers(2500, 2);
  // Takes the list by value, so the insertion changes a copy and the base lists stay the same for
  // every case. Entries from that index on move up by one.
  auto with = [](std::vector<Peer> list, std::size_t at, Peer peer) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(peer));
    return list;
  };
  // Half of mine already on the device, among others that are to go.
  std::vector<Peer> mixed(others.begin(), others.begin() + 1200);
  // The device starts with 1200 peers to remove followed by 1250 to keep, which leaves the last
  // 1250 of mine to add.
  mixed.insert(mixed.end(), mine.begin(), mine.begin() + 1250);
  struct Case {
    std::string name;
    std::vector<Peer> device;
    std::vector<Peer> configured;
    std::string refusedKey;  // the device refuses every change to it; empty: none
    // Keeps the batching itself under test: 2500 additions in at most 3 calls need more than 800
    // changes per call on average. Without a limit, a form that sent every change alone would pass
    // too.
    int maxCalls;            // configure calls the batched form may make
  };
  // The bad entries sit deep in the list, so changes ahead of them must already be applied when
  // reconciliation stops. The bad network reuses the key just before it, whose valid entry has to
  // survive. The limit of 2000 for refusals leaves room to send a refused batch again one change
  // at a time.
  const std::vector<Case> cases = {
      {"onto an empty device", {}, mine, "", 3},
      {"every device peer replaced", others, mine, "", 6},
      {"half kept, the rest removed or added", mixed, mine, "", 4},
      {"a key that does not parse", {}, with(mine, 1500, Peer{"bad", {}}), "", 2},
      {"a network that does not parse", mixed,
       with(mine, 2100, Peer{mine[2099].PublicKey, {"10.0.0.0/33"}}), "", 4},
      {"a peer listed again in a later batch",
       {},
       with(mine, 2000, Peer{mine[10].PublicKey, {"10.9.9.0/24"}}),
       "",
       3},
      {"an addition refused", {}, mine, mine[1700].PublicKey, 2000},
      {"a removal refused", others, mine, others[1200].PublicKey, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::string error;
      PeerList device;
      std::vector<std::string> log;
      int calls = 0;
    };
    // Builds a host, agent and log of its own on each run, so the two forms start from the same
    // device and neither sees the other's changes.
    auto reconcile = [&](bool batched) {
      FakeHost host;
      // Nothing in this test reads the recorded settings, and a run can make thousands of calls.
      host.recordConfigureCalls = false;
      host.addDevice(kIf);
      for (const Peer& p : c.device) host.addPeer(kIf, devicePeer(p.PublicKey, p.AllowedIPs));
      fake::TestAgent agent(host, kIf);
      if (!c.refusedKey.empty()) refuseChangesTo(agent, c.refusedKey, Error{"out of memory", ENOMEM});
      fake::CapturedLog log;
      Status st = batched ? ensureWireguardPeers(agent, c.configured) : reconcileOneAtATime(agent, c.configured);
      // Copies the results out while the host and the log still exist; both are gone when the
      // lambda returns.
      return Outcome{st ? "" : st.error().text, listOf(host), log.messages(),
                     host.callCount(Op::ConfigureDevice)};
    };
    Outcome want = reconcile(false);
    Outcome got = reconcile(true);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.device, want.device);
    // Comparing the sizes first gives a readable number on failure, as the comparison after it
    // prints no lines.
    EXPECT_EQ(got.log.size(), want.log.size());
    EXPECT_TRUE(got.log == want.log);  // thousands of lines: no listing on failure
    // Only the batched run is limited; the reference makes one call per change and may need
    // thousands.
    EXPECT_LE(got.calls, c.maxCalls);
  }
}

// A refusal that does not come back when the batch's changes are sent again one by one is not
// the device refusing a peer: reconciliation goes on and completes.
TEST(EnsureWireguardPeers, ARefusedBatchThatSucceedsOneByOneCompletes) {
  const std::vector<Peer> mine = numberedPeers(1500, 3);
  FakeHost host;
  host.addDevice(kIf);
  fake::TestAgent agent(host, kIf);
  // The count of 1 makes the refusal pass: the first call carrying this key fails after applying
  // the changes before it, and the next one goes through.
  refuseChangesTo(agent, mine[1400].PublicKey, Error{"interrupted system call", EINTR}, 1);
  fake::CapturedLog log;

  ASSERT_TRUE(ensureWireguardPeers(agent, mine));

  // Changes applied by the refused call are sent once more, and that must not leave a peer on the
  // device twice.
  EXPECT_EQ(host.peers(kIf).size(), mine.size());
  std::vector<std::string> lines = log.messages();
  // One line per peer, so the repeated changes may not be logged again. The check below finds the
  // refused peer in its own place in the configuration's order.
  ASSERT_EQ(lines.size(), mine.size());
  EXPECT_EQ(lines[1400], "Peer " + mine[1400].PublicKey + " added successfully");
}

}  // namespace
}  // namespace wgk
