#pragma once

// What a DumpSession keeps between streamed dumps, for the two backends that stream: each owns
// its own members and leaves the other's alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/file.hpp"
#include "device/client.hpp"

namespace wgk {

struct DumpSession::State {
  // A userspace device's (userspace_backend.cpp).
  UniqueFd fd;  // kept after a dump that ended cleanly
  std::string path;
  std::unique_ptr<char[]> room;
  std::unique_ptr<boost::asio::io_context> checks;  // runs a fresh connection's namespace check

  // The kernel's (kernel_backend.cpp): a generic netlink socket, kept bound with its family
  // resolved after a dump that ended cleanly, and closed after any other, so that no datagram of
  // an unfinished reply is ever read as part of the next one.
  struct Kernel {
    UniqueFd nl;
    std::uint16_t family = 0;  // resolved on this socket
    std::uint32_t seq = 1;     // this socket's numbering
    std::vector<std::uint8_t> room;
    PeerState peer;  // read into again for every peer, its vectors keeping their capacity
  } kernel;
};

}  // namespace wgk
