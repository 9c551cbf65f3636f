// Datagrams from the kernel's rtnetlink socket, read as replies to a link or address request.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/rtnl_wire.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> datagram(data, data + size);
  std::uint32_t seq = 1;
  if (size >= 12) std::memcpy(&seq, datagram.data() + 8, sizeof seq);

  rtnl::ReplyState state;
  auto reply = rtnl::readReply(datagram, seq, state);
  if (!reply) FUZZ_CHECK(reply.error().code > 0 && !reply.error().text.empty(), reply.error().text);

  // The shared walker decides where the reply ends and how it fails; rtnetlink adds only its
  // own reading of RTM_NEWLINK.
  auto walked = walkNetlinkReply(datagram, seq, [](const nlmsghdr*) { return ok(); });
  if (!walked) {
    FUZZ_CHECK(!reply, "the walker failed where rtnetlink did not");
  } else if (reply) {
    FUZZ_CHECK(*walked == *reply, "the walker and rtnetlink disagree on progress");
  }
  return 0;
}
