#pragma once

// The kernel module's calls driven by the caller's own event loop: each loop keeps one generic
// netlink socket, opened on its first call, registered with its reactor and closed with it.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/file.hpp"
#include "device/client.hpp"

namespace wgk {

// The one outcome of a kernel call past its deadline, on every path.
tl::unexpected<Error> netlinkTimedOut(const std::string& name);

struct KernelLoopOptions {
  // Makes a loop's socket: non-blocking, bound, its default destination the kernel, so that a
  // plain send() reaches it. Tests hand in one end of a socketpair to stand in for the kernel.
  std::function<Result<UniqueFd>()> open;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
};

// The generic netlink socket of the real kernel, as KernelLoopOptions::open wants it.
Result<UniqueFd> openKernelLoopSocket();

// The kernel's asynchronous calls on loops. One request is in flight on a loop's socket at a
// time (a netlink socket holds one dump at a time); the kernel does a request's work inside
// send(), so a change is answered before its send() returns, and only a reply that has yet to
// come (the rest of a dump) is waited for through the reactor. A call past its deadline ends
// "wireguard device NAME: netlink call timed out" (ETIMEDOUT) and the loop's socket is closed,
// its late replies with it; the next call opens another. Errors otherwise are those of the
// blocking calls (kernelQueryDevice, kernelConfigureDevice). Copies share their sockets.
class KernelLoopCalls {
 public:
  explicit KernelLoopCalls(KernelLoopOptions options);

  // Whether a call on `executor` runs on its loop: only on an io_context's own executor, whose
  // loop one thread runs, and not while some loop's system call has been held up in the kernel
  // for more than 20 ms (the kernel does a request's work in the sender's thread and waits
  // there for its locks). Anything else (a strand) is left to the caller.
  static bool runsOn(const boost::asio::any_io_executor& executor);

  // Complete on `executor`'s loop thread; a call made on that thread is nearly always complete
  // before it returns, since the kernel answers inside the send.
  void query(const std::string& name, const boost::asio::any_io_executor& executor,
             std::function<void(Result<DeviceState>)> done) const;
  void configure(const std::string& name, const DeviceSettings& settings,
                 const boost::asio::any_io_executor& executor,
                 std::function<void(Status)> done) const;

  struct Channel;

 private:
  std::shared_ptr<const Channel> channel_;
};

}  // namespace wgk
