#include "device/peers.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_device.hpp"

namespace wgk {
namespace {

using fake::FakeHost;
using fake::FakePeer;
using fake::Op;

const std::string kIf = "wgt1";

const std::string A = keyToString(fake::testKey(0xa1));
const std::string B = keyToString(fake::testKey(0xb2));
const std::string C = keyToString(fake::testKey(0xc3));
const std::string D = keyToString(fake::testKey(0xd4));

IpPrefix net(const std::string& text) {
  return *parseCIDR(text);
}

FakePeer devicePeer(const std::string& key, std::vector<std::string> networks) {
  FakePeer peer{*parseKey(key), {}, 0, 0};
  for (const std::string& n : networks) peer.AllowedIPs.push_back(net(n));
  return peer;
}

// The device's peers as (key text, networks) in the device's order.
using PeerList = std::vector<std::pair<std::string, std::vector<IpPrefix>>>;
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
  fake::Installed installed(host, kIf);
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
    int before = host.callCount(Op::ConfigureDevice);
    ASSERT_TRUE(addPeer(c.peer));
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), before + 1);
    EXPECT_EQ(listOf(host), c.want);
    std::vector<fake::ConfigureCall> calls = host.configureCalls();
    EXPECT_FALSE(calls.back().settings.PrivateKey);
    EXPECT_FALSE(calls.back().settings.ListenPort);
    ASSERT_EQ(calls.back().settings.Peers.size(), 1u);
    EXPECT_FALSE(calls.back().settings.Peers[0].Remove);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Peer " + B + " added successfully",
                                                      "Peer " + A + " added successfully",
                                                      "Peer " + C + " added successfully"}));
}

TEST(AddPeer, Failures) {
  struct Case {
    std::string name;
    Peer peer;
    bool deviceFails;
    std::string wantError;
  };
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
    fake::Installed installed(host, kIf);
    fake::CapturedLog log;

    Status got = addPeer(c.peer);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), c.deviceFails ? 1 : 0);
    EXPECT_TRUE(host.peers(kIf).empty());
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(RemovePeer, OneRemoveRequestWhetherOrNotThePeerExists) {
  FakeHost host;
  host.addDevice(kIf);
  host.addPeer(kIf, devicePeer(A, {"10.1.0.0/16"}));
  host.addPeer(kIf, devicePeer(B, {}));
  fake::Installed installed(host, kIf);
  fake::CapturedLog log;

  ASSERT_TRUE(removePeer(A));
  ASSERT_TRUE(removePeer(C));

  EXPECT_EQ(listOf(host), (PeerList{{B, {}}}));
  std::vector<fake::ConfigureCall> calls = host.configureCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const fake::ConfigureCall& call : calls) {
    ASSERT_EQ(call.settings.Peers.size(), 1u);
    EXPECT_TRUE(call.settings.Peers[0].Remove);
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
    fake::Installed installed(host, kIf);
    fake::CapturedLog log;

    Status got = removePeer(c.key);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(host.callCount(Op::ConfigureDevice), c.deviceFails ? 1 : 0);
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
       {"Peer " + A + " removed successfully", "Peer " + A.substr(0, 20) + "\r",
        A.substr(20) + " added successfully"},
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
    fake::Installed installed(host, kIf);
    fake::CapturedLog log;

    Status got = ensureWireguardPeers(c.configured);

    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    }
    EXPECT_EQ(listOf(host), c.want);
    EXPECT_EQ(log.messages(), c.wantLog);
    EXPECT_EQ(host.callCount(Op::QueryDevice), 1);
  }
}

TEST(EnsureWireguardPeers, DeviceFailures) {
  struct Case {
    std::string name;
    Op op;
    std::string wantError;
    PeerList want;
  };
  const Error refused{"operation not permitted", EPERM};
  const std::vector<Case> cases = {
      {"query fails",
       Op::QueryDevice,
       "failed to get device: operation not permitted",
       {{A, {}}, {C, {}}}},
      // The first removal fails, so the second is not tried and nothing is added.
      {"removal refused",
       Op::ConfigureDevice,
       "failed to remove peer: failed to remove peer: operation not permitted",
       {{A, {}}, {C, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.addDevice(kIf);
    host.addPeer(kIf, devicePeer(A, {}));
    host.addPeer(kIf, devicePeer(C, {}));
    host.failOn(c.op, 1, refused);
    fake::Installed installed(host, kIf);
    fake::CapturedLog log;

    Status got = ensureWireguardPeers({{B, {}}});

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.wantError);
    EXPECT_EQ(listOf(host), c.want);
    EXPECT_LE(host.callCount(Op::ConfigureDevice), 1);
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(EnsureWireguardPeers, AnAdditionRefusedByTheDeviceStopsTheRest) {
  FakeHost host;
  host.addDevice(kIf);
  host.failOn(Op::ConfigureDevice, 2, Error{"no buffer space available", ENOBUFS});
  fake::Installed installed(host, kIf);
  fake::CapturedLog log;

  Status got = ensureWireguardPeers({{A, {}}, {B, {}}, {C, {}}});

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "failed to add peer: failed to add peer: no buffer space available");
  EXPECT_EQ(listOf(host), (PeerList{{A, {}}}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Peer " + A + " added successfully"});
}

}  // namespace
}  // namespace wgk
