#pragma once

// What generic netlink and rtnetlink share: the socket, one request's send and receive loop, and
// the walk over the messages of a reply.

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace wgk {

// The kernel's error numbers run up to 4095; a reply with any other, such as INT_MIN, whose
// negation overflows, is not one of its errors.
inline constexpr int kMaxKernelErrno = 4095;

// Whether a request has had its final message (ACK, error or NLMSG_DONE) yet.
enum class ReplyProgress { Pending, Done };

struct MnlSocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

// The kernel answers every request, so the timeout only guards against a reply that never comes.
inline constexpr std::chrono::seconds kNetlinkReplyTimeout{10};

// A socket of the given netlink bus, bound to a port of its own, whose reads give up after
// kNetlinkReplyTimeout.
Result<MnlSocket> openNetlinkSocket(int bus);

// Sends one whole request and feeds each datagram the kernel sends back to `parse` until it says
// the request is done. A datagram longer than `buffer` fails with ENOSPC rather than being read
// cut short; datagrams from any other sender than the kernel are ignored.
Status netlinkRoundTrip(
    mnl_socket* nl, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& buffer,
    const std::function<Result<ReplyProgress>(std::span<const std::uint8_t>)>& parse);

// Walks the messages of one received datagram that carry `seq`, skipping the others (a late
// reply to an earlier request on the socket), up to the request's final message. NLMSG_ERROR
// and NLMSG_DONE become the outcome, a kernel error as its errno in Error::code with the errno's
// text; every other message goes to `onData`. A message that does not fit the datagram, or an
// error number outside the kernel's range, is "malformed netlink reply" (EBADMSG).
Result<ReplyProgress> walkNetlinkReply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                       const std::function<Status(const nlmsghdr*)>& onData);

tl::unexpected<Error> malformedNetlinkReply();

}  // namespace wgk
