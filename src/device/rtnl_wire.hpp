#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/netaddr.hpp"
#include "device/netlink_util.hpp"

namespace wgk::rtnl {

// One whole netlink request, ready to send. Every request asks for an acknowledgement. The
// sender's port id is left 0: the kernel fills it in.
using Message = std::vector<std::uint8_t>;

// RTM_GETLINK naming the link by IFLA_IFNAME.
Result<Message> buildGetLink(const std::string& name, std::uint32_t seq);
// RTM_NEWLINK create + exclusive: IFLA_IFNAME, IFLA_TXQLEN 0, IFLA_LINKINFO{IFLA_INFO_KIND}.
Result<Message> buildAddWireguardLink(const std::string& name, std::uint32_t seq);
// RTM_NEWADDR create + exclusive: IFA_LOCAL and IFA_ADDRESS, IPv4 also IFA_BROADCAST below /31
// and IFA_LABEL when labelled.
Result<Message> buildAddAddress(int index, const InterfaceAddress& address, std::uint32_t seq);
// RTM_DELADDR: the prefix length, IFA_LOCAL and IFA_ADDRESS, no label, so the address goes
// whatever label it has.
Message buildRemoveAddress(int index, const IpPrefix& prefix, std::uint32_t seq);
// RTM_NEWLINK with IFF_UP in flags and change mask.
Message buildSetLinkUp(int index, std::uint32_t seq);

// What the replies to one request have said so far.
struct ReplyState {
  std::optional<int> linkIndex;  // from an RTM_NEWLINK answering the request
};

// Folds one received datagram into `state`, with the outcome of walkNetlinkReply: a kernel error
// as its errno and text, a reply that does not parse as "malformed netlink reply". Messages
// carrying another sequence number are skipped, and so is everything after the acknowledgement.
Result<ReplyProgress> readReply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                ReplyState& state);

}  // namespace wgk::rtnl
