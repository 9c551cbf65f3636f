// The kernel's streamed dump against the real WireGuard module: it hands over exactly what the
// whole-state query reads from the same device, peers split across messages included.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/netaddr.hpp"
#include "device/backends.hpp"
#include "device/client.hpp"
#include "kernel_support.hpp"

namespace wgk {
namespace {

using kernel::randomKey;
using kernel::ScopedLink;

// What a visitor was handed, gathered into a state of its own.
struct Gathered final : DumpVisitor {
  DeviceState state;
  int headers = 0;

  void device(const DeviceHeader& header) override {
    ++headers;
    state.PrivateKey = header.PrivateKey;
    state.ListenPort = header.ListenPort;
    state.PublicKey = header.PublicKey;
  }
  void peer(const PeerState& peer) override { state.Peers.push_back(peer); }
};

void expectSame(const DeviceState& got, const DeviceState& want) {
  EXPECT_EQ(got.PrivateKey, want.PrivateKey);
  EXPECT_EQ(got.PublicKey, want.PublicKey);
  EXPECT_EQ(got.ListenPort, want.ListenPort);
  ASSERT_EQ(got.Peers.size(), want.Peers.size());
  for (std::size_t i = 0; i < want.Peers.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    const PeerState& g = got.Peers[i];
    const PeerState& w = want.Peers[i];
    EXPECT_EQ(g.PublicKey, w.PublicKey);
    EXPECT_EQ(g.Endpoint, w.Endpoint);
    EXPECT_EQ(g.RxBytes, w.RxBytes);
    EXPECT_EQ(g.TxBytes, w.TxBytes);
    EXPECT_EQ(g.LastHandshake, w.LastHandshake);
    EXPECT_TRUE(g.AllowedIPs == w.AllowedIPs)
        << g.AllowedIPs.size() << " networks, want " << w.AllowedIPs.size();
  }
}

TEST(KernelStream, HandsWhatTheWholeQueryReadsPeersSplitAcrossMessagesIncluded) {
  WGK_REQUIRE_KERNEL_VM();
  ScopedLink link("ks-stream");
  link.leaveInPlace();  // deleting a link with its peers is slow under emulation
  constexpr int kPeers = 300;
  DeviceSettings settings;
  settings.PrivateKey = kernel::clampedPrivateKey();
  settings.ListenPort = 51931;
  std::size_t splitNetworks = 0;
  for (int i = 0; i < kPeers; ++i) {
    PeerChange change;
    change.PublicKey = randomKey();
    auto one = parseCIDR("10.11." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + "/32");
    ASSERT_TRUE(one);
    change.AllowedIPs.push_back(*one);
    // Every 40th peer has 1,500 IPv6 networks, some 60 KiB: more than a dump message holds.
    if (i % 40 == 7) {
      char text[64];
      for (int n = 0; n < 1500; ++n) {
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", i, n);
        auto net = parseCIDR(text);
        ASSERT_TRUE(net) << text;
        change.AllowedIPs.push_back(*net);
      }
      splitNetworks += change.AllowedIPs.size();
    }
    if (i % 3 == 0) {
      change.Endpoint = parseEndpoint(i % 2 ? "192.0.2.9:" + std::to_string(1000 + i)
                                            : "[2001:db8::9]:" + std::to_string(1000 + i));
    }
    settings.Peers.push_back(std::move(change));
  }
  ASSERT_TRUE(kernelConfigureDevice(link.name(), settings));

  auto whole = kernelQueryDevice(link.name());
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->Peers.size(), static_cast<std::size_t>(kPeers));
  std::size_t wholeSplit = 0;
  for (const PeerState& peer : whole->Peers) {
    if (peer.AllowedIPs.size() > 1) wholeSplit += peer.AllowedIPs.size();
  }
  EXPECT_EQ(wholeSplit, splitNetworks);

  // Twice on one session (the second on its kept socket), then through the client.
  DumpSession session;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Gathered got;
    Status st = kernelStreamDevice(link.name(), session, std::chrono::seconds(5), got);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(got.headers, 1);
    expectSame(got.state, *whole);
  }
  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  Gathered viaClient;
  Status st = client->streamDevice(link.name(), session, std::chrono::seconds(5), viaClient);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(viaClient.headers, 1);
  expectSame(viaClient.state, *whole);

  Gathered missing;
  st = client->streamDevice("ks-none", session, std::chrono::seconds(5), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "wireguard device ks-none: no such device");
}

}  // namespace
}  // namespace wgk
