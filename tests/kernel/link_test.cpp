// The rtnetlink link layer against the real kernel: links and addresses it makes are checked
// with iproute2's own view of them.

#include <linux/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "common/netaddr.hpp"
#include "device/link.hpp"
#include "kernel_support.hpp"

namespace wgk {
namespace {

using kernel::output;
using kernel::ScopedLink;

// Gives only the first line of the attribute. A file that can't be opened gives an empty string
// instead of an error, so a comparison then fails on the value, while std::stoul on it throws.
std::string sysfs(const std::string& link, const std::string& file) {
  std::ifstream in("/sys/class/net/" + link + "/" + file);
  std::string value;
  std::getline(in, value);
  return value;
}

// The failure is recorded with EXPECT because gtest's ASSERT macros return without a value and so
// can't stand in a function that returns one. After a bad text the caller goes on with a default
// address.
InterfaceAddress address(const std::string& text) {
  auto parsed = parseInterfaceAddress(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : InterfaceAddress{};
}

class KernelLink : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps gtest from running the test body, so the tests below need no
  // guard of their own before they change links.
  void SetUp() override { WGK_REQUIRE_KERNEL_VM(); }
  LinkLayer link = rtnetlinkLinkLayer();
};

TEST_F(KernelLink, LooksUpMissingAndExistingLinks) {
  auto missing = link.linkByName("kl-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no such device");
  EXPECT_EQ(missing.error().code, ENODEV);

  auto lo = link.linkByName("lo");
  ASSERT_TRUE(lo) << lo.error().text;
  // Linux gives the loopback link index 1 in its network namespace, so the expected value can be
  // written down.
  EXPECT_EQ(*lo, 1);
}

TEST_F(KernelLink, CreatesAWireguardLinkOnceAndRaisesIt) {
  // The guard only deletes here, since making the link is what is being tested. It stands before
  // the add so that a failed ASSERT, which leaves the body early, still removes the link. If there
  // is no link yet, the failed delete goes unnoticed because the destructor ignores its result.
  ScopedLink guard("kl-wg", /*create=*/false);
  ASSERT_TRUE(link.addWireguardLink("kl-wg"));

  auto index = link.linkByName("kl-wg");
  ASSERT_TRUE(index) << index.error().text;
  EXPECT_EQ(std::to_string(*index), sysfs("kl-wg", "ifindex"));
  EXPECT_NE(output("ip -d link show kl-wg").find(" wireguard "), std::string::npos);
  EXPECT_EQ(sysfs("kl-wg", "tx_queue_len"), "0");
  // sysfs prints the flags as hexadecimal text, and stoul in base 16 accepts the 0x prefix.
  // "0x91", for example, becomes 145, whose lowest bit is IFF_UP.
  EXPECT_EQ(std::stoul(sysfs("kl-wg", "flags"), nullptr, 16) & IFF_UP, 0u);
  // A device that exists answers the WireGuard family: this is a kernel link, not a stand-in.
  EXPECT_EQ(output("wg show kl-wg peers"), "");

  // The second add has to be refused, not taken as success, so a caller can tell a link it made
  // from one that was there. The index found above still names the link for the steps below.
  Status again = link.addWireguardLink("kl-wg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "file exists");
  EXPECT_EQ(again.error().code, EEXIST);

  ASSERT_TRUE(link.setLinkUp(*index));
  EXPECT_NE(std::stoul(sysfs("kl-wg", "flags"), nullptr, 16) & IFF_UP, 0u);
  ASSERT_TRUE(link.setLinkUp(*index)) << "raising a raised link is no error";
}

TEST_F(KernelLink, AddsAddressesAsWritten) {
  ScopedLink wg("kl-addr");
  auto index = link.linkByName(wg.name());
  ASSERT_TRUE(index);

  struct Case {
    std::string text;
    std::string command;  // what to list
    std::string want;     // the line iproute2 shows for the address
  };
  const std::vector<Case> cases = {
      {"192.0.2.1/24 kl-addr:a", "ip -4 -o addr show dev kl-addr",
       "inet 192.0.2.1/24 brd 192.0.2.255 scope global kl-addr:a"},
      {"198.51.100.9/32", "ip -4 -o addr show dev kl-addr",
       "inet 198.51.100.9/32 scope global kl-addr"},
      {"203.0.113.4/31", "ip -4 -o addr show dev kl-addr",
       "inet 203.0.113.4/31 scope global kl-addr"},
      {"203.0.113.129/25", "ip -4 -o addr show dev kl-addr",
       "inet 203.0.113.129/25 brd 203.0.113.255 scope global kl-addr"},
      {"2001:db8::1/64 kl-addr:ignored", "ip -6 -o addr show dev kl-addr",
       "inet6 2001:db8::1/64 scope global"},
  };
  // The addresses pile up on one link, and the duplicate checks after the loop need the first and
  // last of them to be there still. The match is on a substring because iproute2 puts the index
  // before the address and lifetimes after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Status added = link.addAddress(*index, address(c.text));
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_NE(output(c.command).find(c.want), std::string::npos) << output(c.command);
  }
  // IPv6 addresses have no labels in the kernel, so the one in the last case must neither fail the
  // add nor show up anywhere.
  EXPECT_EQ(output("ip -6 -o addr show dev kl-addr").find("ignored"), std::string::npos);

  // The IPv4 address went in with the label kl-addr:a and is repeated here without one: the label
  // does not make it a different address.
  for (const std::string text : {"192.0.2.1/24", "2001:db8::1/64"}) {
    SCOPED_TRACE(text);
    Status again = link.addAddress(*index, address(text));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "file exists");
    EXPECT_EQ(again.error().code, EEXIST);
  }
}

TEST_F(KernelLink, RefusalsCarryTheKernelsErrno) {
  ScopedLink wg("kl-ref");
  auto index = link.linkByName(wg.name());
  ASSERT_TRUE(index);
  // Close to the top of the int range, far above the indexes a freshly booted VM hands out, yet
  // still positive like a real one.
  constexpr int kNoIndex = 0x7ffffff0;

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string wantText;
    int wantCode;
  };
  // A name has room for 15 bytes before its terminator. The label "kl-ref:0123456789" has 17 and
  // the name "kl-0123456789abc" has 16, so the name is just one byte over. The lambdas hold
  // references to locals of this test and must not outlive it.
  const std::vector<Case> cases = {
      {"IPv4 address on a missing link",
       [&] { return link.addAddress(kNoIndex, address("192.0.2.1/24")); }, "no such device",
       ENODEV},
      {"IPv6 address on a missing link",
       [&] { return link.addAddress(kNoIndex, address("2001:db8::1/64")); }, "no such device",
       ENODEV},
      {"raising a missing link", [&] { return link.setLinkUp(kNoIndex); }, "no such device",
       ENODEV},
      // IFNAMSIZ bounds names and labels alike; the kernel refuses longer ones outright.
      {"a label longer than a link name",
       [&] { return link.addAddress(*index, address("192.0.2.1/24 kl-ref:0123456789")); },
       "numerical result out of range", ERANGE},
      {"a link name of 16 bytes", [&] { return link.addWireguardLink("kl-0123456789abc"); },
       "numerical result out of range", ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.wantText);
    EXPECT_EQ(st.error().code, c.wantCode);
  }

  // A lookup reports the length as well, and not "no such device", so a name that can't exist is
  // told apart from one that merely doesn't.
  auto tooLong = link.linkByName("kl-0123456789abc");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "numerical result out of range");
}

}  // namespace
}  // namespace wgk
