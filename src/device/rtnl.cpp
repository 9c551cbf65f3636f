/*
 * Runs link and address operations over routing netlink. Each one builds a message with a fresh
 * sequence number, sends it through roundTrip on a socket opened for that call, and reduces the
 * outcome to a status or a link index. rtnetlinkLinkLayer hands these operations out as a table of
 * callables.
 */
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/errno_text.hpp"
#include "device/link.hpp"
#include "device/netlink_util.hpp"
#include "device/rtnl_wire.hpp"

namespace wgk {
namespace {

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
std::uint32_t nextSeq() {
  static std::atomic<std::uint32_t> seq{static_cast<std::uint32_t>(std::time(nullptr))};
  return seq.fetch_add(1, std::memory_order_relaxed);
}

// Enough for one link's full attribute set; a longer datagram fails with ENOSPC, not silently.
constexpr size_t kReceiveBuffer = 64 * 1024;

// Sends one request on its own socket, so concurrent callers share nothing, and reads until the
// request's own acknowledgement.
Result<rtnl::ReplyState> roundTrip(const Result<rtnl::Message>& request) {
  // A builder's failure ends here, before a socket is opened, so callers pass build results on
  // unchecked.
  if (!request) return tl::unexpected(request.error());
  // Read back from the header, so the number replies are matched against is the one sent.
  std::uint32_t seq = reinterpret_cast<const nlmsghdr*>(request->data())->nlmsg_seq;
  auto nl = openNetlinkSocket(NETLINK_ROUTE);
  if (!nl) return tl::unexpected(nl.error());
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  rtnl::ReplyState state;
  Status st = netlinkRoundTrip(nl->get(), *request, buffer, [&](std::span<const std::uint8_t> d) {
    return rtnl::readReply(d, seq, state);
  });
  if (!st) return tl::unexpected(st.error());
  return state;
}

Status acknowledged(const Result<rtnl::Message>& request) {
  auto reply = roundTrip(request);
  if (!reply) return tl::unexpected(reply.error());
  return ok();
}

Result<int> linkByName(const std::string& name) {
  auto reply = roundTrip(rtnl::buildGetLink(name, nextSeq()));
  if (!reply) return tl::unexpected(reply.error());
  // An acknowledgement with no RTM_NEWLINK before it leaves the index empty.
  if (!reply->linkIndex) return errnoError(ENODEV);
  return *reply->linkIndex;
}

}  // namespace

// The lambdas draw their sequence number when called, not when the table is built.
LinkLayer rtnetlinkLinkLayer() {
  LinkLayer layer;
  layer.linkByName = linkByName;
  layer.addWireguardLink = [](const std::string& name) {
    return acknowledged(rtnl::buildAddWireguardLink(name, nextSeq()));
  };
  layer.addAddress = [](int index, const InterfaceAddress& address) {
    return acknowledged(rtnl::buildAddAddress(index, address, nextSeq()));
  };
  layer.removeAddress = [](int index, const IpPrefix& prefix) {
    return acknowledged(rtnl::buildRemoveAddress(index, prefix, nextSeq()));
  };
  layer.setLinkUp = [](int index) { return acknowledged(rtnl::buildSetLinkUp(index, nextSeq())); };
  layer.linkStatus = queryLinkStatus;
  return layer;
}

}  // namespace wgk
