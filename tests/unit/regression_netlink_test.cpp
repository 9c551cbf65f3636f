// Replies found by fuzzing that once read outside the datagram or overflowed.

#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/genl_wire.hpp"
#include "device/netlink_util.hpp"
#include "device/rtnl_wire.hpp"

namespace wgk {
namespace {

constexpr std::uint32_t kSeq = 0x01020304;

// One netlink message: header with the given length field, then the payload.
std::vector<std::uint8_t> message(std::uint32_t len, std::uint16_t type,
                                  std::vector<std::uint8_t> payload) {
  nlmsghdr h{};
  h.nlmsg_len = len;
  h.nlmsg_type = type;
  h.nlmsg_seq = kSeq;
  std::vector<std::uint8_t> out(sizeof h + payload.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, payload.data(), payload.size());
  return out;
}

// An error or done payload: the int, then (for errors) the echoed header.
std::vector<std::uint8_t> errorPayload(int error, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  std::memcpy(out.data(), &error, sizeof error);
  return out;
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> datagram;
};

std::vector<Case> cases() {
  return {
      // Read as a signed int this length is negative, which libmnl takes as fitting.
      {"length of 2^31 and more", message(0xf7280018u, NLMSG_ERROR, errorPayload(0, 11))},
      {"length of exactly 2^31", message(0x80000000u, NLMSG_DONE, errorPayload(0, 4))},
      {"error INT_MIN", message(36, NLMSG_ERROR, errorPayload(INT_MIN, 20))},
      {"error beyond the errno range", message(36, NLMSG_ERROR, errorPayload(-4096, 20))},
      {"done with INT_MIN", message(20, NLMSG_DONE, errorPayload(INT_MIN, 4))},
  };
}

TEST(RegressionNetlink, GenericNetlinkRepliesAreMalformed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto ack = parseAckReply(c.datagram, kSeq);
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error().text, "malformed netlink reply");
    EXPECT_EQ(ack.error().code, EBADMSG);

    DeviceState state;
    auto dump = parseGetDeviceReply(c.datagram, kSeq, 0x1b, state);
    ASSERT_FALSE(dump.has_value());
    EXPECT_EQ(dump.error().code, EBADMSG);
    EXPECT_TRUE(state.Peers.empty());
  }
}

TEST(RegressionNetlink, RouteNetlinkRepliesAreMalformed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    rtnl::ReplyState state;
    auto reply = rtnl::readReply(c.datagram, kSeq, state);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text, "malformed netlink reply");
    EXPECT_EQ(reply.error().code, EBADMSG);
    EXPECT_FALSE(state.linkIndex.has_value());
  }
}

// The edges of the range still read as the kernel's errors.
TEST(RegressionNetlink, ErrnoRangeEdgesAreKept) {
  auto last = parseAckReply(message(36, NLMSG_ERROR, errorPayload(-4095, 20)), kSeq);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().code, 4095);

  rtnl::ReplyState state;
  auto exists = rtnl::readReply(message(36, NLMSG_ERROR, errorPayload(-EEXIST, 20)), kSeq, state);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().text, "file exists");
  EXPECT_EQ(exists.error().code, EEXIST);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both families read their replies with one walker, so every datagram the fuzzers kept, from
// either family, must read the same through the walker and through each family's parser.
TEST(RegressionNetlink, FuzzRegressionsReadTheSameInBothFamilies) {
  struct Regression {
    std::string file;  // under fuzz/regressions
    int wantCode;      // 0: no error
  };
  const Regression regressions[] = {
      {"fuzz_genl_reply/errno-int-min", EBADMSG},
      {"fuzz_genl_reply/nlmsg-len-beyond-int", EBADMSG},
      {"fuzz_rtnl_reply/errno-int-min", EBADMSG},
      {"fuzz_rtnl_reply/nlmsg-len-beyond-int", EBADMSG},
  };
  const std::filesystem::path root = WGKEEPER_FUZZ_REGRESSIONS;
  std::set<std::string> listed;
  for (const char* target : {"fuzz_genl_reply", "fuzz_rtnl_reply"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / target)) {
      listed.insert(std::string(target) + "/" + entry.path().filename().string());
    }
  }
  std::set<std::string> tabled;
  for (const Regression& r : regressions) tabled.insert(r.file);
  EXPECT_EQ(listed, tabled) << "a regression file without a row here, or a row without its file";

  for (const Regression& r : regressions) {
    SCOPED_TRACE(r.file);
    const std::vector<std::uint8_t> datagram = readFile(root / r.file);
    ASSERT_FALSE(datagram.empty());
    // As the fuzzers do: the sequence number is the first message's.
    std::uint32_t seq = 1;
    if (datagram.size() >= 12) std::memcpy(&seq, datagram.data() + 8, sizeof seq);

    auto walked = walkNetlinkReply(datagram, seq, [](const nlmsghdr*) { return ok(); });
    EXPECT_EQ(walked ? 0 : walked.error().code, r.wantCode);

    auto ack = parseAckReply(datagram, seq);
    EXPECT_EQ(ack ? 0 : ack.error().code, r.wantCode);
    DeviceState device;
    auto dump = parseGetDeviceReply(datagram, seq, 0x1b, device);
    EXPECT_EQ(dump ? 0 : dump.error().code, r.wantCode);

    rtnl::ReplyState route;
    auto routed = rtnl::readReply(datagram, seq, route);
    EXPECT_EQ(routed ? 0 : routed.error().code, r.wantCode);
    if (!routed && !walked) {
      EXPECT_EQ(routed.error().text, walked.error().text);
    }
  }
}

}  // namespace
}  // namespace wgk
