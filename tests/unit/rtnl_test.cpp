/*
 * Checks, without opening a socket, how route netlink requests are encoded and how replies are
 * decoded. The builders' output is compared with hex tables, and hand-written datagrams are fed to
 * readReply, which keeps what it learns in a ReplyState. One sequence number ties the halves
 * together: it is written into each request, and replies bearing another are skipped. The expected
 * bytes are little-endian, so the tables suit hosts of that order.
 */
#include "device/rtnl_wire.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wgk::rtnl {
namespace {

// "0a 00 ff" → bytes; spaces are for the reader.
Message bytes(std::string_view hex) {
  Message out;
  unsigned value = 0;
  int nibbles = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    // Takes digits and lowercase a to f. For "0a" the value goes from 0 to 0 << 4 | 10, which is
    // 10.
    value = value << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      nibbles = 0;
    }
  }
  // A leftover digit means a typing slip in a table. It fails the test but does not stop it, since
  // this function returns a value and cannot use ASSERT.
  EXPECT_EQ(nibbles, 0) << hex;
  return out;
}

std::string hexOf(const Message& message) {
  std::string out;
  // Room for two digits and the terminating null that snprintf writes.
  char buf[4];
  for (std::uint8_t b : message) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// A prefix that does not parse is recorded as a failure, and an empty prefix is returned so that
// the table can still be built.
InterfaceAddress address(std::string_view prefix, std::string label = "") {
  auto parsed = parseCIDR(prefix);
  EXPECT_TRUE(parsed.has_value()) << prefix;
  return {parsed.value_or(IpPrefix{}), std::move(label)};
}

// Four different bytes, so a wrong byte order shows up: on the wire this reads 04030201.
constexpr std::uint32_t kSeq = 0x01020304;

// Byte for byte, little-endian: nlmsghdr (len, type, flags, seq, pid 0), the family header, then
// each attribute as len, type, value padded to 4.
TEST(RtnlWire, Requests) {
  struct Case {
    std::string name;
    // Built while the table is initialised; a builder's error is kept here and reported when its
    // row is reached.
    Result<Message> got;
    std::string_view want;
  };
  const Case cases[] = {
      {"get link", buildGetLink("lo", kSeq),
       "28000000 1200 0500 04030201 00000000"
       "00 00 0000 00000000 00000000 00000000"
       "0700 0300 6c6f0000"},
      {"add wireguard link", buildAddWireguardLink("wg0", kSeq),
       "44000000 1000 0506 04030201 00000000"
       "00 00 0000 00000000 00000000 00000000"
       "0800 0300 77673000"                               // IFLA_IFNAME "wg0"
       "0800 0d00 00000000"                               // IFLA_TXQLEN 0
       "1400 1280 0e00 0100 77697265677561726400 0000"},  // IFLA_LINKINFO{IFLA_INFO_KIND}
      {"set link up", buildSetLinkUp(7, kSeq),
       "20000000 1000 0500 04030201 00000000"
       "00 00 0000 07000000 01000000 01000000"},
      {"ipv4 /24 with label", buildAddAddress(7, address("10.0.0.1/24", "wg0:a"), kSeq),
       "3c000000 1400 0506 04030201 00000000"
       "02 18 00 00 07000000"
       "0800 0200 0a000001"             // IFA_LOCAL
       "0800 0100 0a000001"             // IFA_ADDRESS
       "0800 0400 0a0000ff"             // IFA_BROADCAST
       "0a00 0300 7767303a6100 0000"},  // IFA_LABEL
      {"ipv4 /30 host bits kept", buildAddAddress(3, address("192.168.7.5/30"), kSeq),
       "30000000 1400 0506 04030201 00000000"
       "02 1e 00 00 03000000"
       "0800 0200 c0a80705"
       "0800 0100 c0a80705"
       "0800 0400 c0a80707"},
      {"ipv4 /9 broadcast across bytes", buildAddAddress(3, address("10.200.1.1/9"), kSeq),
       "30000000 1400 0506 04030201 00000000"
       "02 09 00 00 03000000"
       "0800 0200 0ac80101"
       "0800 0100 0ac80101"
       "0800 0400 0affffff"},
      {"ipv4 /0", buildAddAddress(3, address("10.0.0.1/0"), kSeq),
       "30000000 1400 0506 04030201 00000000"
       "02 00 00 00 03000000"
       "0800 0200 0a000001"
       "0800 0100 0a000001"
       "0800 0400 ffffffff"},
      {"ipv4 /31 no broadcast", buildAddAddress(3, address("10.0.0.1/31"), kSeq),
       "28000000 1400 0506 04030201 00000000"
       "02 1f 00 00 03000000"
       "0800 0200 0a000001"
       "0800 0100 0a000001"},
      {"ipv4 /32 no broadcast", buildAddAddress(3, address("10.0.0.1/32"), kSeq),
       "28000000 1400 0506 04030201 00000000"
       "02 20 00 00 03000000"
       "0800 0200 0a000001"
       "0800 0100 0a000001"},
      {"ipv6, label not sent", buildAddAddress(9, address("fd00::1/64", "wg0:v6"), kSeq),
       "40000000 1400 0506 04030201 00000000"
       "0a 40 00 00 09000000"
       "1400 0200 fd000000000000000000000000000001"
       "1400 0100 fd000000000000000000000000000001"},
      // No create or exclusive flag, no broadcast, no label: the prefix goes whatever its label.
      {"remove ipv4", buildRemoveAddress(7, address("10.0.0.1/24").prefix, kSeq),
       "28000000 1500 0500 04030201 00000000"
       "02 18 00 00 07000000"
       "0800 0200 0a000001"
       "0800 0100 0a000001"},
      {"remove ipv6", buildRemoveAddress(9, address("fd00::1/64").prefix, kSeq),
       "40000000 1500 0500 04030201 00000000"
       "0a 40 00 00 09000000"
       "1400 0200 fd000000000000000000000000000001"
       "1400 0100 fd000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.has_value()) << c.got.error().text;
    // Both sides pass through hexOf, which drops the table's spaces and makes a mismatch readable
    // as hex.
    EXPECT_EQ(hexOf(*c.got), hexOf(bytes(c.want)));
  }
}

// With its null and the 4-byte attribute header the string takes 70005 bytes, which in 16 bits
// would become 4469 and make the rest of the label read as further attributes. The builder must
// refuse it with ERANGE, for link names as well as labels.
TEST(RtnlWire, StringTooLongForAnAttribute) {
  // 16 bits of attribute length: a label this long would wrap it.
  auto got = buildAddAddress(1, address("10.0.0.1/24", std::string(70000, 'a')), kSeq);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "numerical result out of range");
  EXPECT_EQ(got.error().code, ERANGE);
  EXPECT_FALSE(buildGetLink(std::string(70000, 'a'), kSeq).has_value());
}

// Replies as the kernel writes them: an RTM_NEWLINK with an ifinfomsg, and NLMSG_ERROR carrying
// the error (0 for an acknowledgement) and the request's header.
constexpr std::string_view kNewLink7 =
    "24000000 1000 0000 04030201 99000000"
    "00 00 0403 07000000 49000100 00000000"
    "0400 0300";
// The length 0x24 is 36: a 16-byte header, the 4-byte error and the 16-byte header of the request
// being answered.
constexpr std::string_view kAck =
    "24000000 0200 0001 04030201 99000000"
    "00000000"
    "28000000 1200 0500 04030201 00000000";
// Errors are negated errno values: edffffff is -19 in little-endian, ENODEV.
constexpr std::string_view kNoDevice =
    "24000000 0200 0000 04030201 99000000"
    "edffffff"
    "28000000 1200 0500 04030201 00000000";
constexpr std::string_view kStaleExists =  // seq 0x01020303, EEXIST
    "24000000 0200 0000 03030201 99000000"
    "efffffff"
    "28000000 1200 0500 03030201 00000000";

// The outcome is generic netlink's: a kernel error as its errno and text, anything that does not
// parse as "malformed netlink reply".
TEST(RtnlWire, Replies) {
  const Result<ReplyProgress> pending = ReplyProgress::Pending;
  const Result<ReplyProgress> done = ReplyProgress::Done;
  const Result<ReplyProgress> malformed = fail("malformed netlink reply", EBADMSG);
  struct Case {
    std::string name;
    std::vector<std::string> datagrams;
    Result<ReplyProgress> want;  // after the last datagram
    // Compared even when the outcome is an error, because an index read before the failure stays
    // in the state.
    std::optional<int> linkIndex;
  };
  // Only an acknowledgement finishes the exchange; a link alone leaves it pending. The malformed
  // rows each break one bound: a length of 255 in a 20-byte datagram, 4 payload bytes where an
  // error needs 20 or a link header 16, and two stray bytes too few for another header. In that
  // last row the link before them has already been read, hence index 7.
  const Case cases[] = {
      {"link then ack", {std::string(kNewLink7) + std::string(kAck)}, done, 7},
      {"link and ack apart", {std::string(kNewLink7), std::string(kAck)}, done, 7},
      {"link without ack yet", {std::string(kNewLink7)}, pending, 7},
      {"ack alone", {std::string(kAck)}, done, std::nullopt},
      {"kernel error", {std::string(kNoDevice)}, fail("no such device", ENODEV), std::nullopt},
      {"other sequence skipped",
       {std::string(kStaleExists) + std::string(kAck)},
       done,
       std::nullopt},
      {"nothing read after the ack",
       {std::string(kAck) + std::string(kNoDevice)},
       done,
       std::nullopt},
      {"length past the datagram",
       {"ff000000 0200 0000 04030201 99000000 00000000"},
       malformed,
       std::nullopt},
      {"short error payload",
       {"14000000 0200 0000 04030201 99000000 edffffff"},
       malformed,
       std::nullopt},
      {"short link payload",
       {"14000000 1000 0000 04030201 99000000 00000000"},
       malformed,
       std::nullopt},
      {"trailing bytes", {std::string(kNewLink7) + "0000"}, malformed, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row but shared by its datagrams, so a link index from the first is still
    // there when the acknowledgement comes in the second.
    ReplyState state;
    Result<ReplyProgress> got = ReplyProgress::Pending;
    for (const std::string& datagram : c.datagrams) {
      Message data = bytes(datagram);
      got = readReply(data, kSeq, state);
      // Reading ends at the first error or at Done, so later datagrams cannot replace the outcome.
      if (!got || *got == ReplyProgress::Done) break;
    }
    // Must stop the test on a mismatch, since the branches below read the value or the error of
    // both results.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text, c.want.error().text);
      EXPECT_EQ(got.error().code, c.want.error().code);
    }
    EXPECT_EQ(state.linkIndex, c.linkIndex);
  }
}

}  // namespace
}  // namespace wgk::rtnl
