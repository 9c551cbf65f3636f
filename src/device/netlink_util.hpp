#pragma once

// What generic netlink, rtnetlink and socket diagnostics share: the socket, one request's send
// and receive loop, the walk over the messages of a reply and over the attributes of a message.

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"

namespace wgk {

// The kernel's error numbers run up to 4095; a reply with any other, such as INT_MIN, whose
// negation overflows, is not one of its errors.
inline constexpr int kMaxKernelErrno = 4095;

// Whether a request has had its final message (ACK, error or NLMSG_DONE) yet.
enum class ReplyProgress { Pending, Done };

// The kernel answers every request, so the timeout only guards against a reply that never comes.
inline constexpr std::chrono::seconds kNetlinkReplyTimeout{10};

enum class NetlinkIo { Blocking, NonBlocking };

// A socket of the given netlink bus, bound to a port of its own. A blocking one's reads give up
// after kNetlinkReplyTimeout; a non-blocking one is for an event loop, whose own deadline holds.
Result<UniqueFd> openNetlinkSocket(int bus, NetlinkIo io = NetlinkIo::Blocking);

// One whole request to the kernel.
Status sendToKernel(int fd, std::span<const std::uint8_t> request);
// The same on a socket connected to the kernel, which a plain send() reaches (and for which a
// socketpair can stand in).
Status sendToConnectedKernel(int fd, std::span<const std::uint8_t> request);

// The next datagram the kernel sent, read into `buffer`: its length. Datagrams from any other
// sender are skipped: any local process may send to our port, and only the kernel's word
// counts. One longer than `buffer` fails with ENOSPC rather than being read cut short; a
// non-blocking socket with nothing waiting fails with EAGAIN.
Result<std::size_t> receiveFromKernel(int fd, std::span<std::uint8_t> buffer);

// Sends one whole request and feeds each datagram the kernel sends back to `parse` until it says
// the request is done, by the two calls above.
Status netlinkRoundTrip(
    int fd, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& buffer,
    const std::function<Result<ReplyProgress>(std::span<const std::uint8_t>)>& parse);

// Walks the messages of one received datagram that carry `seq`, skipping the others (a late
// reply to an earlier request on the socket), up to the request's final message. NLMSG_ERROR
// and NLMSG_DONE become the outcome, a kernel error as its errno in Error::code with the errno's
// text; every other message goes to `onData`. A message that does not fit the datagram, or an
// error number outside the kernel's range, is "malformed netlink reply" (EBADMSG).
Result<ReplyProgress> walkNetlinkReply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                       const std::function<Status(const nlmsghdr*)>& onData);

// Whether the datagram holds the final message (ACK, error or NLMSG_DONE) of request `seq`.
bool holdsFinalMessage(std::span<const std::uint8_t> datagram, std::uint32_t seq);

// The outcome of every reply that does not read as the kernel writes them.
tl::unexpected<Error> malformedNetlinkReply();

// libmnl's attribute accessors, inline: a dump of 10,000 peers reads some 150,000 attributes,
// and a call into the shared library for each step of each was a good part of parsing it.
inline std::uint16_t attrType(const nlattr* attr) {
  return attr->nla_type & NLA_TYPE_MASK;
}
inline const void* attrPayload(const nlattr* attr) {
  return reinterpret_cast<const char*>(attr) + MNL_ATTR_HDRLEN;
}
inline std::size_t attrPayloadLen(const nlattr* attr) {
  return attr->nla_len - MNL_ATTR_HDRLEN;
}
template <class T>
T attrValue(const nlattr* attr) {
  T value;
  std::memcpy(&value, attrPayload(attr), sizeof value);
  return value;
}

// Calls `f` on each attribute of a payload area of `len` bytes, up to the first one that does not
// fit it; the first failure of `f` stops the walk and is its outcome. (libmnl's iteration macros
// do not compile as C++: they convert from void*.)
template <class F>
Status forEachAttr(const void* start, std::size_t len, F f) {
  int rem = static_cast<int>(len);
  for (auto* attr = static_cast<const nlattr*>(start);
       rem >= static_cast<int>(sizeof(nlattr)) && attr->nla_len >= sizeof(nlattr) &&
       static_cast<int>(attr->nla_len) <= rem;
       attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attr) +
                                              MNL_ALIGN(attr->nla_len))) {
    rem -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    if (Status st = f(attr); !st) return st;
  }
  return ok();
}

// The attributes nested in `nest`.
template <class F>
Status forEachNested(const nlattr* nest, F f) {
  return forEachAttr(attrPayload(nest), attrPayloadLen(nest), f);
}

// The attributes of a message, after its family's fixed header of `headerSize` bytes (which the
// caller has checked the message to hold).
template <class F>
Status forEachMessageAttr(const nlmsghdr* nlh, std::size_t headerSize, F f) {
  return forEachAttr(mnl_nlmsg_get_payload_offset(nlh, headerSize),
                     mnl_nlmsg_get_payload_len(nlh) - MNL_ALIGN(headerSize), f);
}

}  // namespace wgk
