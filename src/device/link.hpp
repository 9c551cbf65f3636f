#pragma once

#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/netaddr.hpp"
#include "device/link_status.hpp"

namespace wgk {

// rtnetlink link and address operations. Kernel errors come back as the bare errno text in lower
// case ("file exists") with Error::code set to the errno.
struct LinkLayer {
  // The link's index. Not found (ENODEV, or no link in the reply) gives Error::code == ENODEV.
  std::function<Result<int>(const std::string& name)> linkByName;
  // RTM_NEWLINK, kind "wireguard", IFLA_TXQLEN 0, create + exclusive.
  std::function<Status(const std::string& name)> addWireguardLink;
  // RTM_NEWADDR create + exclusive; IFA_LOCAL and IFA_ADDRESS as written, IFA_BROADCAST for IPv4
  // prefixes shorter than 31, IFA_LABEL for IPv4 when the label is non-empty.
  std::function<Status(int index, const InterfaceAddress& address)> addAddress;
  // RTM_DELADDR of the prefix (address and length as written), whatever its label.
  std::function<Status(int index, const IpPrefix& prefix)> removeAddress;
  // IFF_UP in flags and change mask.
  std::function<Status(int index)> setLinkUp;
  // Index, up or down, and addresses; not found as for linkByName.
  std::function<Result<LinkStatus>(const std::string& name)> linkStatus;
};

LinkLayer rtnetlinkLinkLayer();

}  // namespace wgk
