#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/errno_text.hpp"
#include "device/backends.hpp"
#include "device/genl_wire.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

// Each operation opens its own socket: the kernel's replies then never interleave between
// threads, no lock is held across a round trip, and the cost (socket and bind) is small next to
// the kernel's own work.
struct Socket {
  MnlSocket nl;
  std::uint32_t seq = 1;  // the socket is fresh, so its own numbering cannot collide
  std::vector<std::uint8_t> receiveBuffer = std::vector<std::uint8_t>(kGenlReceiveBufferSize);
};

Result<Socket> openSocket() {
  Socket socket;
  socket.nl.reset(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC));
  if (!socket.nl) return errnoError(errno);
  if (mnl_socket_bind(socket.nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errnoError(errno);
  return socket;
}

// Sends one request and feeds every datagram from the kernel to `parse` until the request's
// final message has come.
template <class Parse>
Status exchange(Socket& socket, const NetlinkMessage& request, Parse parse) {
  const int fd = mnl_socket_get_fd(socket.nl.get());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errnoError(errno);
  if (static_cast<std::size_t>(sent) != request.size()) return errnoError(EMSGSIZE);

  for (;;) {
    sockaddr_nl from{};
    iovec iov{socket.receiveBuffer.data(), socket.receiveBuffer.size()};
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
    if (msg.msg_flags & MSG_TRUNC) return errnoError(ENOSPC);
    // Any local process may send to our port; only the kernel's word counts.
    if (from.nl_pid != 0) continue;
    auto progress = parse(std::span<const std::uint8_t>(socket.receiveBuffer.data(), n));
    if (!progress) return tl::unexpected(progress.error());
    if (*progress == ReplyProgress::Done) return ok();
  }
}

// 0 until resolved. Only success is kept: creating a wireguard link loads the module, so a
// family missing now may be there on the next call.
std::atomic<std::uint16_t> cachedFamilyId{0};

Result<std::uint16_t> familyId(Socket& socket) {
  if (std::uint16_t id = cachedFamilyId.load(std::memory_order_relaxed)) return id;
  const std::uint32_t seq = socket.seq++;
  std::optional<std::uint16_t> id;
  // The reply comes before the ACK, and both must be read: an ACK left on the socket would be
  // taken for the end of the next request's reply.
  Status st = exchange(socket, buildGetFamilyRequest(seq), [&](std::span<const std::uint8_t> b) {
    return parseGetFamilyReply(b, seq, id);
  });
  if (!st) {
    if (st.error().code == ENOENT) {
      return fail("wireguard generic netlink family unavailable", EOPNOTSUPP);
    }
    return tl::unexpected(st.error());
  }
  cachedFamilyId.store(*id, std::memory_order_relaxed);
  return *id;
}

}  // namespace

Result<DeviceState> kernelQueryDevice(const std::string& name) {
  auto socket = openSocket();
  if (!socket) return tl::unexpected(socket.error());
  auto family = familyId(*socket);
  if (!family) return tl::unexpected(family.error());
  const std::uint32_t seq = socket->seq++;
  auto request = buildGetDeviceRequest(*family, name, seq);
  if (!request) return tl::unexpected(request.error());
  DeviceState state;
  Status st = exchange(*socket, *request, [&](std::span<const std::uint8_t> bytes) {
    return parseGetDeviceReply(bytes, seq, *family, state);
  });
  if (!st) return tl::unexpected(st.error());
  return state;
}

Status kernelConfigureDevice(const std::string& name, const DeviceSettings& settings) {
  auto socket = openSocket();
  if (!socket) return tl::unexpected(socket.error());
  auto family = familyId(*socket);
  if (!family) return tl::unexpected(family.error());
  auto messages = buildSetDeviceMessages(*family, name, settings, socket->seq, kGenlSetBufferSize);
  if (!messages) return tl::unexpected(messages.error());
  // One at a time, each acknowledged, so the first refusal stops the rest.
  for (const NetlinkMessage& message : *messages) {
    const std::uint32_t seq = socket->seq++;
    Status st = exchange(*socket, message, [&](std::span<const std::uint8_t> bytes) {
      return parseAckReply(bytes, seq);
    });
    if (!st) return st;
  }
  return ok();
}

}  // namespace wgk
