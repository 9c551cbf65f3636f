// The netlink transport against the kernel's own sockets: what it takes as the kernel's word.

#include "device/netlink_util.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "device/rtnl_wire.hpp"

namespace wgk {
namespace {

// Another process's socket on the same bus, which may send to any port.
class Forger {
 public:
  explicit Forger(int bus) : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, bus)) {}

  // An NLMSG_ERROR carrying `error` for `seq`, padded to `size` bytes; false when this process
  // may not send to another port.
  bool sendError(int toFd, std::uint32_t seq, int error, std::size_t size = 36) {
    sockaddr_nl to{};
    socklen_t len = sizeof to;
    if (::getsockname(toFd, reinterpret_cast<sockaddr*>(&to), &len) != 0) return false;
    std::vector<std::uint8_t> datagram(size, 0);
    nlmsghdr header{static_cast<std::uint32_t>(size), NLMSG_ERROR, 0, seq, 0};
    std::memcpy(datagram.data(), &header, sizeof header);
    std::memcpy(datagram.data() + sizeof header, &error, sizeof error);
    to.nl_family = AF_NETLINK;
    to.nl_groups = 0;
    return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
  }

 private:
  UniqueFd fd_;
};

// A refusal sent to our port by anyone but the kernel, in time to be read first, is skipped:
// the kernel's own answer to the request decides, and a datagram too long for the buffer
// fails the request only when it is the kernel's.
TEST(NetlinkTransport, RepliesFromOtherSendersAreSkipped) {
  constexpr std::uint32_t kSeq = 4242;
  auto nl = openNetlinkSocket(NETLINK_ROUTE);
  ASSERT_TRUE(nl.has_value()) << nl.error().text;
  Forger forger(NETLINK_ROUTE);
  if (!forger.sendError(nl->get(), kSeq, -EPERM)) {
    GTEST_SKIP() << "this process may not send to another netlink port: " << std::strerror(errno);
  }
  ASSERT_TRUE(forger.sendError(nl->get(), kSeq, -EEXIST, 100'000));

  auto request = rtnl::buildGetLink("lo", kSeq);
  ASSERT_TRUE(request.has_value());
  std::vector<std::uint8_t> buffer(64 * 1024);
  rtnl::ReplyState state;
  Status st = netlinkRoundTrip(nl->get(), *request, buffer, [&](std::span<const std::uint8_t> d) {
    return rtnl::readReply(d, kSeq, state);
  });
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(state.linkIndex, static_cast<int>(::if_nametoindex("lo")));
}

// The non-blocking form, as an event loop reads it: with only a stranger's datagram waiting,
// there is nothing to read yet.
TEST(NetlinkTransport, NonBlockingSocketSkipsStrangersAndSaysWhenEmpty) {
  auto nl = openNetlinkSocket(NETLINK_ROUTE, NetlinkIo::NonBlocking);
  ASSERT_TRUE(nl.has_value()) << nl.error().text;
  std::vector<std::uint8_t> buffer(4096);
  auto empty = receiveFromKernel(nl->get(), buffer);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, EAGAIN);

  Forger forger(NETLINK_ROUTE);
  if (!forger.sendError(nl->get(), 1, 0)) GTEST_SKIP() << "may not send to another port";
  auto skipped = receiveFromKernel(nl->get(), buffer);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().code, EAGAIN);

  auto request = rtnl::buildGetLink("lo", 7);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(sendToKernel(nl->get(), *request).has_value());
  // The kernel answers a request within the send; its reply is waiting now.
  auto reply = receiveFromKernel(nl->get(), buffer);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  rtnl::ReplyState state;
  auto progress = rtnl::readReply(std::span(buffer.data(), *reply), 7, state);
  ASSERT_TRUE(progress.has_value()) << progress.error().text;
  EXPECT_EQ(state.linkIndex, static_cast<int>(::if_nametoindex("lo")));
}

}  // namespace
}  // namespace wgk
