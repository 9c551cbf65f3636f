/*
 * Lays out rtnetlink requests in memory with libmnl and reads the replies, without any I/O. A
 * builder calls startMessage for the buffer and netlink header, adds the link or address header,
 * then the attributes, and ends with finish. That order is fixed, because libmnl appends at the
 * current nlmsg_len and the kernel expects the family header before the attributes.
 */
#include "device/rtnl_wire.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/errno_text.hpp"
#include "device/netlink_util.hpp"

namespace wgk::rtnl {
namespace {

// Room for the headers and the fixed attributes; strings are added on top.
constexpr size_t kFixedRoom = 256;
// nla_len is 16 bits: a longer string would wrap it and the rest of the string would be read as
// further attributes. The kernel refuses names and labels this long with ERANGE anyway.
constexpr size_t kMaxString = 0xffff - MNL_ATTR_HDRLEN - 1;

// Sizes the buffer up front, since the mnl put calls used here do not check for room. For a name
// of 3 bytes that is 256 + 4 = 260. On failure `*header` is left as it was.
Result<Message> startMessage(size_t strings, std::uint16_t type, std::uint16_t flags,
                             std::uint32_t seq, nlmsghdr** header) {
  if (strings > kMaxString) return errnoError(ERANGE);
  Message buffer(kFixedRoom + MNL_ALIGN(strings + 1), 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  nlh->nlmsg_seq = seq;
  *header = nlh;
  // Moved out, not copied: the vector keeps its storage, so `*header` still points into the
  // returned message.
  return buffer;
}

// Cuts the unused room off, so that the vector's size is the length to send.
void finish(Message& buffer, const nlmsghdr* nlh) {
  buffer.resize(nlh->nlmsg_len);
}

ifinfomsg* putLinkHeader(nlmsghdr* nlh, int index) {
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return ifi;
}

// The address header and IFA_LOCAL and IFA_ADDRESS, both the prefix's address as written.
void putAddressHeader(nlmsghdr* nlh, int index, const IpPrefix& prefix) {
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<std::uint8_t>(prefix.family);
  ifa->ifa_prefixlen = prefix.prefixLen;
  ifa->ifa_index = static_cast<std::uint32_t>(index);
  // Any family but AF_INET is written as 16 bytes.
  const size_t size = prefix.family == AF_INET ? 4 : 16;
  mnl_attr_put(nlh, IFA_LOCAL, size, prefix.addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, size, prefix.addr.data());
}

}  // namespace

Result<Message> buildGetLink(const std::string& name, std::uint32_t seq) {
  nlmsghdr* nlh = nullptr;
  auto buffer = startMessage(name.size(), RTM_GETLINK, 0, seq, &nlh);
  if (!buffer) return buffer;
  putLinkHeader(nlh, 0);
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  finish(*buffer, nlh);
  return buffer;
}

Result<Message> buildAddWireguardLink(const std::string& name, std::uint32_t seq) {
  nlmsghdr* nlh = nullptr;
  auto buffer = startMessage(name.size(), RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, seq, &nlh);
  if (!buffer) return buffer;
  putLinkHeader(nlh, 0);
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  mnl_attr_put_u32(nlh, IFLA_TXQLEN, 0);
  // The kind must go in between start and end: ending the nest sets its length from where the
  // message then stops.
  nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "wireguard");
  mnl_attr_nest_end(nlh, linkinfo);
  finish(*buffer, nlh);
  return buffer;
}

Result<Message> buildAddAddress(int index, const InterfaceAddress& address, std::uint32_t seq) {
  const IpPrefix& prefix = address.prefix;
  bool ipv4 = prefix.family == AF_INET;
  nlmsghdr* nlh = nullptr;
  // Only an IPv4 label is written, so only that one takes room or can fail for its length.
  auto buffer = startMessage(ipv4 ? address.label.size() : 0, RTM_NEWADDR,
                             NLM_F_CREATE | NLM_F_EXCL, seq, &nlh);
  if (!buffer) return buffer;
  putAddressHeader(nlh, index, prefix);
  if (ipv4 && prefix.prefixLen < 31) {
    std::uint8_t broadcast[4];
    for (size_t i = 0; i < 4; ++i) {
      broadcast[i] =
          prefix.addr[i] | static_cast<std::uint8_t>(~prefixByteMask(prefix.prefixLen, i));
    }
    mnl_attr_put(nlh, IFA_BROADCAST, sizeof broadcast, broadcast);
  }
  if (ipv4 && !address.label.empty()) mnl_attr_put_strz(nlh, IFA_LABEL, address.label.c_str());
  finish(*buffer, nlh);
  return buffer;
}

Message buildRemoveAddress(int index, const IpPrefix& prefix, std::uint32_t seq) {
  nlmsghdr* nlh = nullptr;
  // With no strings startMessage cannot fail, so the result is used unchecked.
  auto buffer = startMessage(0, RTM_DELADDR, 0, seq, &nlh);
  putAddressHeader(nlh, index, prefix);
  finish(*buffer, nlh);
  return std::move(*buffer);
}

Message buildSetLinkUp(int index, std::uint32_t seq) {
  nlmsghdr* nlh = nullptr;
  auto buffer = startMessage(0, RTM_NEWLINK, 0, seq, &nlh);
  ifinfomsg* ifi = putLinkHeader(nlh, index);
  ifi->ifi_flags = IFF_UP;
  // The change mask limits the request to this bit; the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  finish(*buffer, nlh);
  return std::move(*buffer);
}

Result<ReplyProgress> readReply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                ReplyState& state) {
  return walkNetlinkReply(datagram, seq, [&](const nlmsghdr* nlh) -> Status {
    if (nlh->nlmsg_type != RTM_NEWLINK) return ok();
    // Checked before the cast, so a short message is never read past its end.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return malformedNetlinkReply();
    state.linkIndex = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_index;
    return ok();
  });
}

}  // namespace wgk::rtnl
