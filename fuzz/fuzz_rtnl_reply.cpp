// Datagrams from the kernel's rtnetlink socket, read as replies to a link or address request.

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
  rtnl::readReply(datagram, seq, state);
  FUZZ_CHECK(state.error >= 0, std::to_string(state.error));
  if (state.error != 0) FUZZ_CHECK(state.done, "an error that does not end the request");

  // Once the request is answered, further datagrams change nothing.
  if (state.done) {
    rtnl::ReplyState again = state;
    rtnl::readReply(datagram, seq, again);
    FUZZ_CHECK(again.done == state.done && again.error == state.error &&
                   again.linkIndex == state.linkIndex,
               "state changed after the answer");
  }
  return 0;
}
