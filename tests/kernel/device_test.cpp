// The device client's kernel backend against the real WireGuard module: every read is checked
// against what `wg` reads from the same device.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "common/netaddr.hpp"
#include "device/backends.hpp"
#include "device/client.hpp"
#include "kernel_support.hpp"

namespace wgk {
namespace {

using kernel::lines;
using kernel::output;
using kernel::randomKey;
using kernel::ScopedLink;

// Text that does not parse marks the test as failed but lets it run on with a default prefix: an
// ASSERT returns without a value, so it cannot be used in a function that returns one.
IpPrefix prefix(const std::string& text) {
  auto parsed = parseCIDR(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : IpPrefix{};
}

// Leaves the private key and listen port unset, so applying the result to a configured device
// changes nothing but this peer. Tests that build larger settings take Peers[0] out of the result
// and append it to their own list.
DeviceSettings addPeer(const WireGuardKey& key, std::vector<std::string> networks) {
  PeerChange change;
  change.PublicKey = key;
  for (const auto& text : networks) change.AllowedIPs.push_back(prefix(text));
  DeviceSettings settings;
  settings.Peers.push_back(std::move(change));
  return settings;
}

// Remove is what tells this apart from an add of the same key; no networks are needed, since the
// key alone picks the peer.
DeviceSettings removePeer(const WireGuardKey& key) {
  PeerChange change;
  change.PublicKey = key;
  change.Remove = true;
  DeviceSettings settings;
  settings.Peers.push_back(std::move(change));
  return settings;
}

// `wg show NAME allowed-ips` for one peer, as the device keeps them.
std::string allowedIps(const std::string& device, const WireGuardKey& key) {
  for (const auto& line : lines(output("wg show " + device + " allowed-ips"))) {
    std::string keyText = keyToString(key);
    // Each line is the key, a tab and the networks, so skipping the key's length plus one leaves
    // the bare list. Matching the tab too means the whole first field has to equal the key. An
    // absent peer yields a text that equals no list of networks, so a comparison fails with a
    // readable message.
    if (line.starts_with(keyText + "\t")) return line.substr(keyText.size() + 1);
  }
  return "(no such peer)";
}

// Splits on any run of white space, so a trailing line feed adds nothing and an empty text counts
// as 0.
size_t wordCount(const std::string& text) {
  size_t count = 0;
  std::istringstream in(text);
  for (std::string word; in >> word;) ++count;
  return count;
}

// Distinct IPv6 /48s, 40 bytes each in a configure message.
std::vector<std::string> manyNetworks(int count) {
  std::vector<std::string> networks;
  char text[64];
  for (int i = 0; i < count; ++i) {
    // The index becomes the third group in hexadecimal: 255 gives 2001:db8:ff::/48 and 1999 gives
    // 2001:db8:7cf::/48. A group holds 16 bits, so the networks are valid and distinct for counts
    // up to 65536.
    std::snprintf(text, sizeof text, "2001:db8:%x::/48", i);
    networks.push_back(text);
  }
  return networks;
}

// Lets `wg` derive the key, so the expected value does not come from the code under test. The line
// feed that ends its output is cut off because callers parse the text as a key or put it in the
// middle of a shell command.
std::string publicKeyOf(const WireGuardKey& privateKey) {
  std::string text = output("echo " + keyToString(privateKey) + " | wg pubkey");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// SetUp runs ahead of each test body, so the check for the VM comes before a test creates links or
// namespaces.
class KernelDevice : public ::testing::Test {
 protected:
  void SetUp() override { WGK_REQUIRE_KERNEL_VM(); }
};

// Reads the same fresh link twice, directly from the backend and through the client, so a fault in
// one of the two paths can be told from a fault in the other.
TEST_F(KernelDevice, EmptyDeviceHasNoPeersThroughBackendAndClient) {
  ScopedLink link("kd-empty");
  auto state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_TRUE(state->Peers.empty());

  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  auto viaClient = client->queryDevice(link.name());
  ASSERT_TRUE(viaClient) << viaClient.error().text;
  EXPECT_TRUE(viaClient->Peers.empty());
}

TEST_F(KernelDevice, SetsPrivateKeyAndListenPort) {
  ScopedLink link("kd-key");
  // Curve25519 clamps a private key, and the kernel keeps it clamped; a clamped key reads back
  // byte for byte.
  WireGuardKey privateKey = kernel::clampedPrivateKey();
  DeviceSettings settings;
  settings.PrivateKey = privateKey;
  settings.ListenPort = 51820;
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));

  EXPECT_EQ(output("wg show " + link.name() + " private-key"), keyToString(privateKey) + "\n");
  EXPECT_EQ(output("wg show " + link.name() + " listen-port"), "51820\n");

  // Absent fields leave the device's values alone.
  WireGuardKey peer = randomKey();
  // This change carries a peer and nothing else; the two reads after it would show a key or port
  // that had been reset by being sent as zero.
  ASSERT_TRUE(kernelConfigureDevice(link.name(), addPeer(peer, {"192.0.2.0/24"})));
  EXPECT_EQ(output("wg show " + link.name() + " private-key"), keyToString(privateKey) + "\n");
  EXPECT_EQ(output("wg show " + link.name() + " listen-port"), "51820\n");
}

TEST_F(KernelDevice, AddsPeerAddsNetworksAndRemovesIt) {
  ScopedLink link("kd-peer");
  WireGuardKey key = randomKey();
  ASSERT_TRUE(
      kernelConfigureDevice(link.name(), addPeer(key, {"192.0.2.0/24", "2001:db8:1::/48"})));

  auto state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(state->Peers.size(), 1u);
  EXPECT_EQ(state->Peers[0].PublicKey, key);
  // The link has no traffic and its peer no endpoint, so both counters must still be exactly zero.
  EXPECT_EQ(state->Peers[0].RxBytes, 0);
  EXPECT_EQ(state->Peers[0].TxBytes, 0);
  EXPECT_EQ(allowedIps(link.name(), key), "192.0.2.0/24 2001:db8:1::/48");

  // Adding to an existing key adds networks, never replaces them. The kernel lists a peer's
  // networks in the order they were added, whatever their family.
  ASSERT_TRUE(kernelConfigureDevice(link.name(), addPeer(key, {"198.51.100.0/24"})));
  EXPECT_EQ(allowedIps(link.name(), key), "192.0.2.0/24 2001:db8:1::/48 198.51.100.0/24");
  state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state);
  // The second change named the same key, so it has to merge into the existing peer, not create
  // another entry.
  EXPECT_EQ(state->Peers.size(), 1u);

  ASSERT_TRUE(kernelConfigureDevice(link.name(), removePeer(key)));
  state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Peers.empty());
  EXPECT_EQ(output("wg show " + link.name() + " peers"), "");

  // The kernel answers a removal of a key it does not have with success.
  EXPECT_TRUE(kernelConfigureDevice(link.name(), removePeer(randomKey())));
}

TEST_F(KernelDevice, PeerWithTheDevicesOwnPublicKeyIsSilentlyDropped) {
  ScopedLink link("kd-self");
  WireGuardKey privateKey = kernel::clampedPrivateKey();
  DeviceSettings settings;
  settings.PrivateKey = privateKey;
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));
  // The public key is derived from the private key just set, which is what makes the peer below
  // identical to the device itself.
  auto ownPublic = parseKey(publicKeyOf(privateKey));
  ASSERT_TRUE(ownPublic);

  // Success, yet no peer: an add request with this key is answered 201 and changes nothing.
  EXPECT_TRUE(kernelConfigureDevice(link.name(), addPeer(*ownPublic, {"192.0.2.0/24"})));
  auto state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Peers.empty());
}

TEST_F(KernelDevice, TenThousandPeersReadBackInInsertionOrder) {
  ScopedLink link("kd-many");
  // Deleting a link with 10,000 peers took about 3 minutes under emulation on 6.12 (removing
  // them in one configure call 5 to 16 s, adding them 0.4 s). The VM goes away with it anyway.
  link.leaveInPlace();
  constexpr int kPeers = 10000;
  DeviceSettings settings;
  std::vector<WireGuardKey> keys;
  for (int i = 0; i < kPeers; ++i) {
    keys.push_back(randomKey());
    PeerChange change;
    change.PublicKey = keys.back();
    change.AllowedIPs.push_back(
        prefix("10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".0/24"));
    settings.Peers.push_back(std::move(change));
  }
  // The timings are printed for comparison between runs and no limit is asserted, since they
  // depend on the machine and on emulation.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));
  auto configured = std::chrono::steady_clock::now();
  auto state = kernelQueryDevice(link.name());
  auto queried = std::chrono::steady_clock::now();
  ASSERT_TRUE(state) << state.error().text;
  auto header = kernelQueryDeviceHeader(link.name());
  auto headerRead = std::chrono::steady_clock::now();
  ASSERT_TRUE(header) << header.error().text;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::printf("10000 peers: configure %lld ms, query %lld ms, header %lld us\n",
              static_cast<long long>(ms(configured - started)),
              static_cast<long long>(ms(queried - configured)),
              static_cast<long long>(us(headerRead - queried)));

  // This has to be an ASSERT: the loop below indexes the peers by the position of the expected
  // keys and would read past the end of a shorter list.
  ASSERT_EQ(state->Peers.size(), keys.size());
  // Each mismatch adds 1, so a wrong order is reported as one failure with a count instead of up
  // to 10,000 separate ones.
  size_t outOfPlace = 0;
  for (size_t i = 0; i < keys.size(); ++i) outOfPlace += state->Peers[i].PublicKey != keys[i];
  EXPECT_EQ(outOfPlace, 0u) << "the kernel lists peers in the order they were added";
  EXPECT_EQ(lines(output("wg show " + link.name() + " peers")).size(), keys.size());
}

TEST_F(KernelDevice, PeerWithTwoThousandNetworksSpansSeveralMessagesBothWays) {
  ScopedLink link("kd-nets");
  constexpr int kNetworks = 2000;
  WireGuardKey key = randomKey();
  // At 40 bytes each, 2000 networks take 80,000 bytes. A netlink attribute has a 16-bit length and
  // cannot hold more than 65,535, so the peer has to be split when it is sent, whatever the buffer
  // sizes.
  std::vector<std::string> networks = manyNetworks(kNetworks);
  WireGuardKey other = randomKey();
  DeviceSettings settings = addPeer(key, networks);
  // A second peer follows the split one to check the boundary: its key must start a new entry, and
  // its network must not end up with the first peer when the parts are joined.
  settings.Peers.push_back(addPeer(other, {"192.0.2.0/24"}).Peers[0]);
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));

  // The dump repeats the key in every message the peer's networks run into; it is one peer.
  auto state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(state->Peers.size(), 2u);
  EXPECT_EQ(state->Peers[0].PublicKey, key);
  EXPECT_EQ(state->Peers[1].PublicKey, other);
  // Networks lost where two messages meet would lower this count, even though the number of peers
  // and their keys would still be right.
  EXPECT_EQ(wordCount(allowedIps(link.name(), key)), static_cast<size_t>(kNetworks));
  EXPECT_EQ(allowedIps(link.name(), other), "192.0.2.0/24");
}

// The header is the dump's first message; closing its socket ends the rest of the dump in the
// kernel, so every later call, a whole dump included, is answered as before.
TEST_F(KernelDevice, HeaderReadsKeyAndPortAndEndsTheDump) {
  ScopedLink link("kd-head");
  link.leaveInPlace();  // deleting a link with its peers is slow under emulation
  constexpr int kPeers = 300;
  DeviceSettings settings;
  settings.PrivateKey = kernel::clampedPrivateKey();
  settings.ListenPort = 51921;
  for (int i = 0; i < kPeers; ++i) {
    settings.Peers.push_back(addPeer(randomKey(), {"10.9." + std::to_string(i >> 8) + "." +
                                                   std::to_string(i & 255) + "/32"})
                                 .Peers[0]);
  }
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));
  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  // Even rounds go through the one client, odd rounds call the backend directly. The repetition
  // matters: a dump left unfinished by one round would disturb a later one, which a single read
  // could not show.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto header =
        round % 2 ? kernelQueryDeviceHeader(link.name()) : client->queryDeviceHeader(link.name());
    ASSERT_TRUE(header) << header.error().text;
    EXPECT_EQ(header->PrivateKey, settings.PrivateKey);
    EXPECT_EQ(header->ListenPort, 51921);
  }
  // A full query after all the shortened ones must still return the whole list of 300 peers, not a
  // remainder or a refusal.
  auto state = kernelQueryDevice(link.name());
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->Peers.size(), static_cast<size_t>(kPeers));
  EXPECT_EQ(state->ListenPort, 51921);
  EXPECT_EQ(lines(output("wg show " + link.name() + " peers")).size(), static_cast<size_t>(kPeers));

  // One name has no link and the other is a link of another type. The client reports both as a
  // missing device, with the same text and ENODEV, though the backend tells them apart.
  for (const std::string name : {"kd-none", "lo"}) {
    SCOPED_TRACE(name);
    auto missing = client->queryDeviceHeader(name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "wireguard device " + name + ": no such device");
    EXPECT_EQ(missing.error().code, ENODEV);
  }
}

// Two devices in two namespaces joined by veth; a ping through the tunnel moves both counters.
class TrafficPair {
 public:
  TrafficPair() {
    kernel::run("ip netns del kdt-peer");
    output("ip netns add kdt-peer");
    output("ip -n kdt-peer link set lo up");
    output("ip link add kdt-v0 type veth peer name kdt-v1 netns kdt-peer");
    output("ip addr add 192.0.2.1/24 dev kdt-v0 && ip link set kdt-v0 up");
    output("ip -n kdt-peer addr add 192.0.2.2/24 dev kdt-v1 && ip -n kdt-peer link set kdt-v1 up");
    output("ip link add kdt-wg type wireguard");
    output("ip addr add 198.51.100.1/24 dev kdt-wg");
    output("ip -n kdt-peer link add kdt-wg type wireguard");
    output("ip -n kdt-peer addr add 198.51.100.2/24 dev kdt-wg");
  }
  // Deleting one end of a veth pair removes the other as well, and the far WireGuard link goes
  // with its namespace.
  ~TrafficPair() {
    kernel::run("ip link del kdt-wg");
    kernel::run("ip link del kdt-v0");
    kernel::run("ip netns del kdt-peer");
  }
};

TEST_F(KernelDevice, CountersMoveWithTrafficAndMatchWhatWgReads) {
  TrafficPair pair;
  WireGuardKey localPrivate = kernel::clampedPrivateKey();
  WireGuardKey peerPrivate = kernel::clampedPrivateKey();
  auto peerPublic = parseKey(publicKeyOf(peerPrivate));
  ASSERT_TRUE(peerPublic);

  DeviceSettings settings = addPeer(*peerPublic, {"198.51.100.2/32"});
  settings.PrivateKey = localPrivate;
  settings.ListenPort = 51901;
  ASSERT_TRUE(kernelConfigureDevice("kdt-wg", settings));
  output("ip link set kdt-wg up");
  // The endpoint is the far side's business: the device learns it from the first handshake.
  output(
      "echo " + keyToString(peerPrivate) +
      " >/tmp/kdt-key && ip netns exec kdt-peer wg set kdt-wg " + "private-key /tmp/kdt-key peer " +
      publicKeyOf(localPrivate) +
      " allowed-ips 198.51.100.1/32 endpoint 192.0.2.1:51901 && ip -n kdt-peer link set kdt-wg up");
  // The ping has to start in the far namespace: this side has no endpoint for its peer until a
  // handshake arrives, so it could not send first.
  output("ip netns exec kdt-peer ping -c 3 -i 0.2 -W 3 198.51.100.1");

  // The query and the later `wg` call read live counters one after the other, so their equality
  // depends on no packet passing between them. That is why the ping has ended before either read.
  auto state = kernelQueryDevice("kdt-wg");
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(state->Peers.size(), 1u);
  const PeerState& peer = state->Peers[0];
  EXPECT_GT(peer.RxBytes, 0);
  EXPECT_GT(peer.TxBytes, 0);
  // Handshake initiation and response differ in size, so a swap of the two would show.
  EXPECT_EQ(output("wg show kdt-wg transfer"), keyToString(*peerPublic) + "\t" +
                                                   std::to_string(peer.RxBytes) + "\t" +
                                                   std::to_string(peer.TxBytes) + "\n");
}

TEST_F(KernelDevice, ErrorsCarryTheKernelsErrno) {
  ScopedLink first("kd-err1");
  ScopedLink second("kd-err2");
  DeviceSettings port;
  port.ListenPort = 51911;
  ASSERT_TRUE(kernelConfigureDevice(first.name(), port));
  // WireGuard binds its listen port only while the link is up. With both links up, giving the
  // second one the port of the first has to open a socket and so fails at once; on a link that is
  // down the number would merely be stored.
  output("ip link set kd-err1 up && ip link set kd-err2 up");
  auto client = openDeviceClient();
  ASSERT_TRUE(client);

  // The call is stored, not its result, so it runs inside the loop under its own trace and the
  // table can mix queries with changes.
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string wantText;
    int wantCode;
  };
  // Turns a query into a call that returns a Status: the state is dropped and the error passed on
  // unchanged, so text and code can be compared like those of a configure call.
  auto query = [](auto&& fn) {
    return [fn]() -> Status {
      auto state = fn();
      if (!state) return tl::unexpected(state.error());
      return ok();
    };
  };
  // The same link gives different errors by layer: for "lo" the backend passes on EOPNOTSUPP,
  // while the client turns it into ENODEV and puts the device name in front of the text.
  const std::vector<Case> cases = {
      {"query of a missing link", query([] { return kernelQueryDevice("kd-none"); }),
       "no such device", ENODEV},
      {"query of a link that is not WireGuard", query([] { return kernelQueryDevice("lo"); }),
       "operation not supported", EOPNOTSUPP},
      {"configure of a missing link", [] { return kernelConfigureDevice("kd-none", {}); },
       "no such device", ENODEV},
      // The refusal echoes the whole 8 KiB request back; it must still fit the reply buffer.
      {"configure of several messages to a missing link",
       [] { return kernelConfigureDevice("kd-none", addPeer(randomKey(), manyNetworks(2000))); },
       "no such device", ENODEV},
      {"client query of a missing link", query([&] { return client->queryDevice("kd-none"); }),
       "wireguard device kd-none: no such device", ENODEV},
      {"client query of a link that is not WireGuard",
       query([&] { return client->queryDevice("lo"); }), "wireguard device lo: no such device",
       ENODEV},
      {"listen port of another running device",
       [&] { return kernelConfigureDevice(second.name(), port); }, "address already in use",
       EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    // An unexpected success has no error to read, so the test must stop here before the two
    // comparisons below.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.wantText);
    EXPECT_EQ(st.error().code, c.wantCode);
  }
}

TEST_F(KernelDevice, ConcurrentChangesAndQueriesThroughOneClient) {
  ScopedLink link("kd-conc");
  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  constexpr int kWriters = 8, kPerWriter = 25, kReaders = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop changes it while the thread may
    // still be starting; the rest is shared by reference and outlives the threads, which are
    // joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string net = "10." + std::to_string(w) + "." + std::to_string(i) + ".0/24";
        if (!client->configureDevice(link.name(), addPeer(randomKey(), {net}))) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      // Readers stop when the writers are done, or after 200 rounds if that comes first, so
      // queries overlap the changes without running on indefinitely.
      for (int round = 0; round < 200 && writing; ++round) {
        if (!client->queryDevice(link.name())) ++failures;
      }
    });
  }
  // The writers were started first and hold indexes 0 to 7. They must be joined before the flag is
  // cleared, or the readers could stop while changes are still being made.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures, 0);
  auto state = client->queryDevice(link.name());
  ASSERT_TRUE(state);
  // Each of the 8 × 25 changes uses a new random key, so exactly 200 peers must remain; a change
  // that reported success but was lost would show here.
  EXPECT_EQ(state->Peers.size(), static_cast<size_t>(kWriters * kPerWriter));
}

}  // namespace
}  // namespace wgk
