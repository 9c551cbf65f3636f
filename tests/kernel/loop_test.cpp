// The client's asynchronous calls against the real WireGuard module, made on the caller's own
// event loop: what they change and read is what `wg` sees, they fail as the blocking calls do,
// and the loop keeps one netlink socket for all of them.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/netaddr.hpp"
#include "device/client.hpp"
#include "kernel_support.hpp"

namespace wgk {
namespace {

using kernel::lines;
using kernel::output;
using kernel::randomKey;
using kernel::ScopedLink;

class KernelLoop : public ::testing::Test {
 protected:
  void SetUp() override { WGK_REQUIRE_KERNEL_VM(); }
};

// The inodes of this process's generic netlink sockets (/proc/net/netlink lists every socket
// of the namespace with its protocol and inode).
std::set<std::string> genericNetlinkSockets() {
  // The table also lists sockets of other processes, so its inodes are only candidates; the walk
  // over this process's own descriptors below picks out those it holds.
  std::set<std::string> generic;
  std::ifstream table("/proc/net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string sk, eth, pid, groups, rmem, wmem, dump, locks, drops, inode;
    in >> sk >> eth >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    // The second column is the netlink protocol, and 16 is NETLINK_GENERIC. Route sockets and
    // other families are left out, so they can't upset the count.
    if (eth == "16") generic.insert(inode);
  }
  std::set<std::string> mine;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor may be gone by the time its link is read, the one used for this listing among
    // them. The error code turns that into a skip where the other overload would throw.
    if (ec || !target.starts_with("socket:[")) continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 14 - 9 = 5 are taken from position 8, which gives "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (generic.count(inode)) mine.insert(inode);
  }
  return mine;
}

// A removal never looks at the network, so callers pass an empty string for it. For an addition
// the text must be a valid CIDR, since the parsed value is used without a check.
DeviceSettings change(const WireGuardKey& key, bool remove, const std::string& network) {
  PeerChange peer;
  peer.PublicKey = key;
  peer.Remove = remove;
  if (!remove) peer.AllowedIPs.push_back(*parseCIDR(network));
  DeviceSettings settings;
  settings.Peers.push_back(std::move(peer));
  return settings;
}

// Turns one asynchronous call into a blocking one: start launches it with a callback that stores
// the result, and run() works the loop until nothing is pending. The callback must have been
// called by then, because the result is taken without a check.
template <class R, class Start>
R onLoop(boost::asio::io_context& io, Start start) {
  std::optional<R> got;
  start([&](R r) { got = std::move(r); });
  // run() leaves the context stopped once it is out of work. Without the restart, the next call on
  // the same loop would return at once with no result.
  io.restart();
  io.run();
  return std::move(*got);
}

TEST_F(KernelLoop, ChangesAndDumpsOnOneSocketOfTheLoop) {
  ScopedLink link("kl-dev");
  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  boost::asio::io_context io(1);
  // Taken after the client is opened but before the first asynchronous call, so a socket that
  // opening might leave behind is not counted against the loop.
  const auto before = genericNetlinkSockets();

  constexpr int kPeers = 100;
  std::vector<WireGuardKey> keys;
  // Each change finishes before the next begins, which fixes the order of the peers for the check
  // below. Each peer has its own /24 because WireGuard moves a network to the last peer that
  // claims it.
  for (int i = 0; i < kPeers; ++i) {
    keys.push_back(randomKey());
    const std::string network = "10.7." + std::to_string(i) + ".0/24";
    Status st = onLoop<Status>(io, [&](auto done) {
      client->configureDeviceAsync(link.name(), change(keys.back(), false, network),
                                   io.get_executor(), done);
    });
    ASSERT_TRUE(st) << st.error().text;
  }
  // Removes the peers at even positions, which leaves 50 of the 100.
  for (int i = 0; i < kPeers; i += 2) {
    Status st = onLoop<Status>(io, [&](auto done) {
      client->configureDeviceAsync(link.name(), change(keys[i], true, ""), io.get_executor(), done);
    });
    ASSERT_TRUE(st) << st.error().text;
  }
  auto state = onLoop<Result<DeviceState>>(
      io, [&](auto done) { client->queryDeviceAsync(link.name(), io.get_executor(), done); });
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(state->Peers.size(), static_cast<size_t>(kPeers / 2));
  // The survivors must come back in the order they were added: entry 0 is keys[1], entry 49 is
  // keys[99].
  for (size_t i = 0; i < state->Peers.size(); ++i) {
    EXPECT_EQ(state->Peers[i].PublicKey, keys[2 * i + 1]) << i;
  }
  EXPECT_EQ(lines(output("wg show " + link.name() + " peers")).size(),
            static_cast<size_t>(kPeers / 2));

  const auto after = genericNetlinkSockets();
  size_t added = 0;
  for (const auto& inode : after) added += !before.count(inode);
  EXPECT_EQ(added, 1u) << "the loop's calls did not share one socket";
  // Together with the count of new inodes this shows that no earlier socket was closed either: one
  // new socket and a total one higher leave no room for a swap.
  EXPECT_EQ(after.size(), before.size() + 1);
}

TEST_F(KernelLoop, FailsAsTheBlockingCallsDo) {
  ScopedLink first("kl-err1");
  ScopedLink second("kl-err2");
  auto client = openDeviceClient();
  ASSERT_TRUE(client);
  DeviceSettings port;
  port.ListenPort = 51941;
  ASSERT_TRUE(client->configureDevice(first.name(), port));
  // WireGuard binds its UDP port when the link goes up, so both links must be running before their
  // ports can collide. The second comes up on a port the kernel picks.
  output("ip link set kl-err1 up && ip link set kl-err2 up");
  boost::asio::io_context io(1);

  struct Case {
    std::string name;
    std::string device;
    DeviceSettings settings;
    bool query;
    std::string wantText;
    int wantCode;
  };
  // The order matters: the last case runs on the same client and loop as the refusals before it,
  // to show that they leave both usable. Its empty wantText marks it as the one that must succeed.
  const std::vector<Case> cases = {
      {"change of a missing link", "kl-none", change(randomKey(), false, "10.1.0.0/16"), false,
       "wireguard device kl-none: no such device", ENODEV},
      {"query of a missing link",
       "kl-none",
       {},
       true,
       "wireguard device kl-none: no such device",
       ENODEV},
      {"query of a link that is not WireGuard",
       "lo",
       {},
       true,
       "wireguard device lo: no such device",
       ENODEV},
      {"listen port of another running device", second.name(), port, false,
       "address already in use", EADDRINUSE},
      {"a good change after the refusals", second.name(), change(randomKey(), false, "10.2.0.0/16"),
       false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = onLoop<Status>(io, [&](auto done) {
      if (!c.query) {
        return client->configureDeviceAsync(c.device, c.settings, io.get_executor(), done);
      }
      // Keeps only success or the error of a query, so that both kinds of call meet the same
      // checks below. The callback is captured by copy because it runs after this lambda has
      // returned.
      client->queryDeviceAsync(c.device, io.get_executor(), [done](Result<DeviceState> r) {
        done(r ? ok() : Status(tl::unexpected(r.error())));
      });
    });
    if (c.wantText.empty()) {
      EXPECT_TRUE(st) << st.error().text;
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.wantText);
    EXPECT_EQ(st.error().code, c.wantCode);
  }
}

}  // namespace
}  // namespace wgk
