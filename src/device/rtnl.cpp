#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>

#include "common/errno_text.hpp"
#include "device/link.hpp"
#include "device/netlink_util.hpp"
#include "device/rtnl_wire.hpp"

namespace wgk {
namespace {

std::uint32_t nextSeq() {
  static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(std::time(nullptr))};
  return seq.fetch_add(1, std::memory_order_relaxed);
}

// The kernel answers every request, so the timeout only guards against a reply that never comes.
constexpr time_t kReplyTimeoutSeconds = 10;
// Enough for one link's full attribute set; a longer datagram fails with ENOSPC, not silently.
constexpr size_t kReceiveBuffer = 64 * 1024;

// Sends one request on its own socket, so concurrent callers share nothing, and reads until the
// request's own acknowledgement.
Result<rtnl::ReplyState> exchange(const rtnl::Message& request) {
  std::uint32_t seq = reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_seq;
  MnlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return errnoError(errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errnoError(errno);
  timeval timeout{kReplyTimeoutSeconds, 0};
  if (setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) <
      0) {
    return errnoError(errno);
  }
  if (mnl_socket_sendto(nl.get(), request.data(), request.size()) < 0) return errnoError(errno);

  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  rtnl::ReplyState state;
  while (!state.done) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    rtnl::readReply({buffer.data(), static_cast<size_t>(n)}, seq, state);
  }
  return state;
}

Status acknowledged(const Result<rtnl::Message>& request) {
  if (!request) return tl::unexpected(request.error());
  auto reply = exchange(*request);
  if (!reply) return tl::unexpected(reply.error());
  if (reply->error != 0) return errnoError(reply->error);
  return ok();
}

Result<int> linkByName(const std::string& name) {
  auto request = rtnl::buildGetLink(name, nextSeq());
  if (!request) return tl::unexpected(request.error());
  auto reply = exchange(*request);
  if (!reply) return tl::unexpected(reply.error());
  if (reply->error != 0) return errnoError(reply->error);
  if (!reply->linkIndex) return errnoError(ENODEV);
  return *reply->linkIndex;
}

}  // namespace

LinkLayer rtnetlinkLinkLayer() {
  LinkLayer layer;
  layer.linkByName = linkByName;
  layer.addWireguardLink = [](const std::string& name) {
    return acknowledged(rtnl::buildAddWireguardLink(name, nextSeq()));
  };
  layer.addAddress = [](int index, const InterfaceAddress& address) {
    return acknowledged(rtnl::buildAddAddress(index, address, nextSeq()));
  };
  layer.setLinkUp = [](int index) { return acknowledged(rtnl::buildSetLinkUp(index, nextSeq())); };
  return layer;
}

}  // namespace wgk
