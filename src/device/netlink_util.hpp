#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <memory>

namespace wgk {

// The kernel's error numbers run up to 4095; a reply with any other, such as INT_MIN, whose
// negation overflows, is not one of its errors.
inline constexpr int kMaxKernelErrno = 4095;

// libmnl's mnl_nlmsg_ok compares nlmsg_len as a signed int, so a length of 2^31 or more passes
// as fitting and the walk then jumps outside the datagram.
inline bool messageFits(const nlmsghdr* nlh, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         nlh->nlmsg_len <= static_cast<unsigned>(len);
}

struct MnlSocketCloser {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

}  // namespace wgk
