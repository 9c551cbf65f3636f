#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "device/netlink_util.hpp"

namespace wgk {

// The userspace socket directory is shared by every network namespace, so a socket named after
// the interface may belong to a daemon of another namespace, whose device is not ours. The
// daemon behind the connected socket `connectedFd` serves this interface only when it runs in
// our network namespace. Anything else is "wireguard device NAME: no such device" with ENODEV,
// so callers go on as if there were no socket; when the daemon's namespace cannot be found out
// the reason follows in parentheses.
//
// The kernel's socket diagnostics list the listening unix sockets of our namespace only; the
// daemon is ours when one of them is bound to the file we reached. A daemon's own process may be
// gone (a daemon that forks after listening), so its credentials serve only where the kernel
// has no socket diagnostics: its /proc/PID/ns/net is then compared with ours.
//
// The answer goes to `done` on `executor` (an event loop's thread, or a strand), never within
// this call, and nothing waits on the loop: the dump is read as the loop's other sockets are.
// What the check needs of `connectedFd` is read before this returns, so the descriptor may be
// closed at any time. The function returned, called on the executor, stops the check: `done`
// then never runs. The caller's own deadline bounds the wait for the kernel.
std::function<void()> checkDaemonNetns(int connectedFd, const std::string& name,
                                       const boost::asio::any_io_executor& executor,
                                       std::function<void(Status)> done);

// A unix socket diagnostics dump (with UDIAG_SHOW_VFS) looking for a socket bound to the file
// with inode `ino` on device `dev` (as stat gives them).
struct ListenerSearch {
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
  std::uint32_t seq = 0;
  bool found = false;
};
// Folds one received datagram of the dump into `search`, with the outcome of walkNetlinkReply.
Result<ReplyProgress> readUnixDiagDump(std::span<const std::uint8_t> datagram,
                                       ListenerSearch& search);

}  // namespace wgk
