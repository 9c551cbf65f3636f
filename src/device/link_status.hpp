#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/netaddr.hpp"

namespace wgk {

struct LinkStatus {
  int index = 0;
  bool up = false;                  // IFF_UP
  std::vector<IpPrefix> addresses;  // both families, as assigned (host bits and prefix length)
};

// The link's index, flags and addresses, read with one RTM_GETLINK and one address dump on a
// socket of its own. Kernel errors are the bare errno text as the link layer gives them; no link
// of the name is Error::code == ENODEV. A dump the kernel keeps flagging as interrupted by
// concurrent changes fails with EAGAIN rather than giving a partial list.
Result<LinkStatus> queryLinkStatus(const std::string& name);

}  // namespace wgk
