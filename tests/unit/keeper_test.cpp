#include "agent/keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

using fake::FakeHost;

const std::string kIf = "wgk0";
const std::string A = keyToString(fake::testKey(0xa1));
const std::string B = keyToString(fake::testKey(0xb2));
const std::string C = keyToString(fake::testKey(0xc3));

WgConfig desiredConfig() {
  WgConfig config;
  config.PrivateKey = keyToString(fake::testKey(7));
  config.ListenPort = 51820;
  config.IpAddress = "10.8.0.1/24";
  config.Peers = {Peer{A, {"10.9.0.1/32"}}, Peer{B, {"10.9.0.2/32"}}};
  return config;
}

// A host whose interface was made from `config` as at start, and a keeper on it.
struct Rig {
  FakeHost host;
  fake::TestAgent agent{host, kIf};
  std::shared_ptr<DeviceKeeper> keeper;

  explicit Rig(const WgConfig& config) {
    host.kernelWireguard = true;
    EXPECT_TRUE(ensureWireguardInterface(agent, config));
    EXPECT_TRUE(ensureWireguardPeers(agent, config.Peers));
    keeper = std::make_shared<DeviceKeeper>(agent);
    agent.keeper = keeper;
    keeper->desired().load(config);
  }

  // Key, port, up, address and peers with their networks, as text.
  std::vector<std::string> deviceText() {
    std::vector<std::string> out;
    const fake::FakeDevice device = host.device(kIf);
    out.push_back("key " + (device.PrivateKey ? keyToString(*device.PrivateKey) : "-"));
    out.push_back("port " + (device.ListenPort ? std::to_string(*device.ListenPort) : "-"));
    const fake::FakeLink link = host.link(kIf);
    out.push_back(link.up ? "up" : "down");
    for (const InterfaceAddress& a : link.addresses) out.push_back(prefixToString(a.prefix));
    for (const fake::FakePeer& p : host.peers(kIf)) {
      std::string line = keyToString(p.PublicKey);
      for (const IpPrefix& n : p.AllowedIPs) line += " " + prefixToString(n);
      out.push_back(line);
    }
    return out;
  }
};

std::vector<std::string> wantText(const std::vector<std::string>& peers) {
  std::vector<std::string> out = {"key " + keyToString(fake::testKey(7)), "port 51820", "up",
                                  "10.8.0.1/24"};
  out.insert(out.end(), peers.begin(), peers.end());
  return out;
}

// What someone else does to the interface, the reason it must give, and the lines between the
// two restore lines.
TEST(DeviceKeeper, RestoresWhatWasChangedUnderIt) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> event;
    std::string reason;
    std::vector<std::string> creationLines = {};
  };
  const std::vector<Case> cases = {
      {"key removed", [](FakeHost& h) { h.editDevice(kIf, [](auto& d) { d.PrivateKey.reset(); }); },
       "private key missing"},
      {"other key",
       [](FakeHost& h) { h.editDevice(kIf, [](auto& d) { d.PrivateKey = fake::testKey(9); }); },
       "private key changed"},
      {"other port", [](FakeHost& h) { h.editDevice(kIf, [](auto& d) { d.ListenPort = 1; }); },
       "listen port changed"},
      {"link down", [](FakeHost& h) { h.editLink(kIf, [](auto& l) { l.up = false; }); },
       "link down"},
      {"address gone", [](FakeHost& h) { h.editLink(kIf, [](auto& l) { l.addresses.clear(); }); },
       "address missing"},
      {"peers and all gone with the link",
       [](FakeHost& h) { h.removeLink(kIf); },
       "interface removed",
       {"Created WireGuard interface wgk0", "Assigned IP address 10.8.0.1/24 to interface wgk0",
        "WireGuard interface wgk0 created and configured"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(desiredConfig());
    // A peer's loss shows only in the peer list: restored along with the rest.
    rig.host.editDevice(kIf, [](auto& d) { d.remove(fake::testKey(0xb2)); });
    c.event(rig.host);
    fake::CapturedLog log;
    rig.keeper->checkAtStart();
    EXPECT_TRUE(rig.keeper->configured());
    EXPECT_EQ(rig.deviceText(), wantText({A + " 10.9.0.1/32", B + " 10.9.0.2/32"}));
    std::vector<std::string> want = {"Restoring WireGuard interface wgk0: " + c.reason};
    want.insert(want.end(), c.creationLines.begin(), c.creationLines.end());
    if (c.creationLines.empty()) want.push_back("Peer " + B + " added successfully");
    if (!c.creationLines.empty()) {
      want.push_back("Peer " + A + " added successfully");
      want.push_back("Peer " + B + " added successfully");
    }
    want.push_back("Restored WireGuard interface wgk0 with 2 peers");
    EXPECT_EQ(log.messages(), want);
  }
}

// The endpoints the device showed in the last dump come back with a restore, each with one
// keepalive to start a handshake and the interval off again; a peer never seen, or let go
// since, gets none.
TEST(DeviceKeeper, RestoresRememberedEndpointsAndStartsHandshakes) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> event;
  };
  const std::vector<Case> cases = {
      {"vanished", [](FakeHost& h) { h.removeLink(kIf); }},
      {"came back blank",
       [](FakeHost& h) { h.editDevice(kIf, [](auto& d) { d = fake::FakeDevice{}; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WgConfig config = desiredConfig();
    config.Peers.push_back(Peer{C, {"10.9.0.3/32"}});
    Rig rig(config);
    rig.host.editDevice(kIf, [](auto& d) {
      d.peer(fake::testKey(0xa1)).Endpoint = "192.0.2.1:51820";
      d.peer(fake::testKey(0xb2)).Endpoint = "[2001:db8::2]:4500";
      d.peer(fake::testKey(0xc3)).Endpoint = "not an endpoint";
    });
    noteDeviceDump(rig.agent, *rig.agent.device.queryDevice(kIf));
    // A later dump without them forgets nothing; one let go and taken back (it comes last) is a
    // new peer.
    rig.host.editDevice(kIf, [](auto& d) {
      for (auto& p : d.peers) p.Endpoint.clear();
    });
    noteDeviceDump(rig.agent, *rig.agent.device.queryDevice(kIf));
    rig.keeper->desired().peerRemoved(B);
    rig.keeper->desired().peerAdded(Peer{B, {"10.9.0.2/32"}});
    rig.keeper->desired().peerAdded(Peer{B, {"10.9.0.2/32"}});
    c.event(rig.host);
    fake::CapturedLog log;
    rig.keeper->checkAtStart();
    EXPECT_TRUE(rig.keeper->configured());
    std::vector<std::string> got;
    for (const fake::FakePeer& p : rig.host.peers(kIf)) {
      got.push_back(keyToString(p.PublicKey) + " " + (p.Endpoint.empty() ? "-" : p.Endpoint) +
                    " keepalives " + std::to_string(p.keepalivesSent) + " interval " +
                    std::to_string(p.PersistentKeepalive));
    }
    EXPECT_EQ(got, (std::vector<std::string>{A + " 192.0.2.1:51820 keepalives 1 interval 0",
                                             C + " - keepalives 0 interval 0",
                                             B + " - keepalives 0 interval 0"}));
    EXPECT_EQ(log.messages().back(), "Restored WireGuard interface wgk0 with 3 peers");
  }
}

// A reload that keeps a peer keeps what was seen of it.
TEST(DeviceKeeper, AReloadKeepsTheEndpointsOfPeersItKeeps) {
  Rig rig(desiredConfig());
  rig.host.editDevice(kIf, [](auto& d) {
    d.peer(fake::testKey(0xa1)).Endpoint = "192.0.2.1:51820";
    d.peer(fake::testKey(0xb2)).Endpoint = "[2001:db8::2]:4500";
  });
  noteDeviceDump(rig.agent, *rig.agent.device.queryDevice(kIf));
  WgConfig reloaded = desiredConfig();
  reloaded.Peers.pop_back();  // B
  rig.keeper->desired().load(reloaded);
  rig.keeper->desired().peerAdded(Peer{B, {"10.9.0.2/32"}});
  const auto endpoints = rig.keeper->desired().endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(keyToString(endpoints[0].first), A);
  EXPECT_EQ(endpointToString(endpoints[0].second), "192.0.2.1:51820");
}

TEST(DeviceKeeper, LeavesADeviceAsItShouldBeAlone) {
  Rig rig(desiredConfig());
  fake::CapturedLog log;
  const int calls = rig.host.callCount(fake::Op::ConfigureDevice);
  rig.keeper->checkAtStart();
  EXPECT_TRUE(rig.keeper->configured());
  EXPECT_EQ(rig.host.callCount(fake::Op::ConfigureDevice), calls);
  EXPECT_TRUE(log.messages().empty());
}

// The acknowledged changes are the desired state: a restore brings back what was added and
// leaves out what was removed, networks exactly as desired.
TEST(DeviceKeeper, RestoresAcknowledgedChangesWithExactNetworks) {
  Rig rig(desiredConfig());
  DesiredState& desired = rig.keeper->desired();
  desired.peerAdded(Peer{C, {"10.9.0.3/32"}});
  desired.peerAdded(Peer{A, {"10.9.1.0/24"}});
  desired.peerRemoved(B);
  // The device lost its key, and its peer A holds a network nobody asked for.
  rig.host.editDevice(kIf, [](auto& d) {
    d.PrivateKey.reset();
    d.peer(fake::testKey(0xa1)).AllowedIPs.push_back(*parseCIDR("192.168.0.0/16"));
  });
  fake::CapturedLog log;
  rig.keeper->checkAtStart();
  EXPECT_EQ(rig.deviceText(), wantText({A + " 10.9.0.1/32 10.9.1.0/24", C + " 10.9.0.3/32"}));
  EXPECT_EQ(log.messages().back(), "Restored WireGuard interface wgk0 with 2 peers");
}

TEST(DeviceKeeper, AFailedRestoreSaysWhyAndLeavesTheDeviceNotConfigured) {
  Rig rig(desiredConfig());
  rig.host.editDevice(kIf, [](auto& d) { d.PrivateKey.reset(); });
  rig.host.failOn(fake::Op::ConfigureDevice, 0, Error{"operation not permitted", EPERM});
  fake::CapturedLog log;
  rig.keeper->checkAtStart();
  EXPECT_FALSE(rig.keeper->configured());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Restoring WireGuard interface wgk0: private key missing",
                                      "Failed to restore WireGuard interface wgk0: failed to "
                                      "configure WireGuard device: operation not permitted"}));
}

// A change that comes while a reload or restore holds the device waits for it, then runs from
// its own loop; one already running is waited for first.
TEST(DeviceKeeper, ChangesDoNotOverlapAReload) {
  Rig rig(desiredConfig());
  boost::asio::io_context loop;
  std::vector<std::string> order;
  DeviceKeeper::Leave held;
  rig.keeper->admit(loop.get_executor(), [&](DeviceKeeper::Leave leave) {
    order.push_back("first change");
    held = std::move(leave);
  });
  std::thread reload([&] {
    rig.keeper->reload(desiredConfig(), [&] {
      order.push_back("reload");
      rig.keeper->admit(loop.get_executor(), [&](DeviceKeeper::Leave leave) {
        order.push_back("second change");
        leave();
      });
      return ok();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, std::vector<std::string>{"first change"});  // the reload waits for it
  held();
  reload.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first change", "reload"}));
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first change", "reload", "second change"}));
}

TEST(RestoreSetting, OnlyOneTurnsItOn) {
  EXPECT_EQ(restoreSetting("").value(), false);
  EXPECT_EQ(restoreSetting("1").value(), true);
  EXPECT_EQ(restoreSetting("yes").error().text, "WGKEEPER_RESTORE must be 1, not \"yes\"");
}

}  // namespace
}  // namespace wgk
