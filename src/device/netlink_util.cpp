/*
 * Carries requests to the kernel over a netlink socket and turns the datagrams that come back into
 * one outcome. A request goes out whole, then netlinkRoundTrip reads datagrams into the caller's
 * buffer and hands them to a parser until that reports Done or an error. walkNetlinkReply can
 * serve as the core of such a parser: it picks out the messages of one sequence number and maps
 * the closing one to success or an errno. No state is kept between calls beyond the socket and the
 * buffer.
 */
#include "device/netlink_util.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "common/errno_text.hpp"

namespace wgk {
namespace {

// libmnl's mnl_nlmsg_ok compares nlmsg_len as a signed int, so a length of 2^31 or more passes
// as fitting and the walk then jumps outside the datagram.
bool messageFits(const nlmsghdr* nlh, int len) {
  // The length left is tested first, so the header is read only when all of it is there. It is
  // compared as signed because mnl_nlmsg_next subtracts the padded length: a last message of 17
  // bytes takes 20 and leaves -3, which as unsigned would look like plenty.
  return len >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<unsigned>(len);
}

}  // namespace

tl::unexpected<Error> malformedNetlinkReply() {
  return fail("malformed netlink reply", EBADMSG);
}

Result<UniqueFd> openNetlinkSocket(int bus, NetlinkIo io) {
  const int flags = SOCK_RAW | SOCK_CLOEXEC | (io == NetlinkIo::NonBlocking ? SOCK_NONBLOCK : 0);
  UniqueFd fd(::socket(AF_NETLINK, flags, bus));
  if (!fd) return errnoError(errno);
  // Port 0: the kernel picks a free one.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    return errnoError(errno);
  }
  if (io == NetlinkIo::Blocking) {
    timeval timeout{static_cast<time_t>(kNetlinkReplyTimeout.count()), 0};
    // The limit applies to each receive, not to a whole dump; when it runs out, recvmsg fails with
    // EAGAIN.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
      return errnoError(errno);
    }
  }
  return fd;
}

namespace {

// A datagram goes whole or not at all.
template <class Send>
Status sendWhole(std::size_t size, Send send) {
  ssize_t sent;
  do {
    sent = send();
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errnoError(errno);
  if (static_cast<std::size_t>(sent) != size) return errnoError(EMSGSIZE);
  return ok();
}

}  // namespace

Status sendToKernel(int fd, std::span<const std::uint8_t> request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendWhole(request.size(), [&] {
    return ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  });
}

Status sendToConnectedKernel(int fd, std::span<const std::uint8_t> request) {
  // Without MSG_NOSIGNAL, a stream peer that has closed would raise SIGPIPE and could end the
  // process instead of returning EPIPE.
  return sendWhole(request.size(),
                   [&] { return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL); });
}

Result<std::size_t> receiveFromKernel(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    // Set up afresh on each pass, since recvmsg overwrites the name length and the flags.
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    if (from.nl_pid != 0) continue;  // cut short or not, none of ours
    if (msg.msg_flags & MSG_TRUNC) return errnoError(ENOSPC);
    return static_cast<std::size_t>(n);
  }
}

Status netlinkRoundTrip(
    int fd, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& buffer,
    const std::function<Result<ReplyProgress>(std::span<const std::uint8_t>)>& parse) {
  if (Status st = sendToKernel(fd, request); !st) return st;
  for (;;) {
    // Each datagram overwrites the one before, so `parse` must copy whatever it wants to keep. The
    // buffer is never grown here; its size on entry is the longest datagram accepted.
    auto n = receiveFromKernel(fd, buffer);
    if (!n) return tl::unexpected(n.error());
    auto progress = parse(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!progress) return tl::unexpected(progress.error());
    if (*progress == ReplyProgress::Done) return ok();
  }
}

bool holdsFinalMessage(std::span<const std::uint8_t> datagram, std::uint32_t seq) {
  int len = static_cast<int>(datagram.size());
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  for (; messageFits(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (nlh->nlmsg_seq == seq && (nlh->nlmsg_type == NLMSG_ERROR || nlh->nlmsg_type == NLMSG_DONE))
      return true;
  }
  return false;
}

Result<ReplyProgress> walkNetlinkReply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                       const std::function<Status(const nlmsghdr*)>& onData) {
  int len = static_cast<int>(datagram.size());
  auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  for (; messageFits(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    if (nlh->nlmsg_seq != seq) continue;
    const std::size_t payloadLen = mnl_nlmsg_get_payload_len(nlh);
    switch (nlh->nlmsg_type) {
      case NLMSG_NOOP:
        break;
      case NLMSG_ERROR: {
        if (payloadLen < sizeof(nlmsgerr)) return malformedNetlinkReply();
        int error;
        std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
        // Error 0 is the kernel's ACK, so the request succeeded.
        if (error == 0) return ReplyProgress::Done;
        // The range is checked before the sign is turned, so the negation below cannot overflow;
        // -19 becomes 19, ENODEV.
        if (error < -kMaxKernelErrno || error > kMaxKernelErrno) return malformedNetlinkReply();
        return errnoError(error < 0 ? -error : error);
      }
      case NLMSG_DONE: {
        // A dump that fails part way reports it here.
        int error = 0;
        // A closing message without a payload counts as success.
        if (payloadLen >= sizeof error) {
          std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
        }
        if (error < -kMaxKernelErrno) return malformedNetlinkReply();
        if (error < 0) return errnoError(-error);
        return ReplyProgress::Done;
      }
      case NLMSG_OVERRUN:
        return malformedNetlinkReply();
      default:
        if (Status st = onData(nlh); !st) return tl::unexpected(st.error());
    }
  }
  // After a clean walk `len` is 0, or negative when the last message lacks its padding. Anything
  // above 0 is a tail that messageFits refused, such as 10 stray bytes. An empty datagram gives
  // Pending.
  if (len > 0) return malformedNetlinkReply();  // a truncated message
  return ReplyProgress::Pending;
}

}  // namespace wgk
