#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/file.hpp"
#include "device/client.hpp"

namespace wgk {

// These, as DeviceBackends.
DeviceBackends systemDeviceBackends();

// Userspace implementations: the configuration protocol over /var/run/wireguard/NAME.sock.
// The asynchronous forms run on `executor`, which must not run their steps on two threads at
// once (an event loop's own thread, or a strand), and complete through it; the others run the
// same transaction on a private event loop.
bool userspaceSocketExists(const std::string& name);
// The same, answered without a look at the file system when `executor`'s loop keeps a
// connection to that socket. Should the device be gone, using the connection ends in the same
// "no such device" as a socket left behind, and so in the kernel's answer.
bool userspaceSocketExists(const std::string& name, const boost::asio::any_io_executor& executor);
Result<DeviceState> userspaceQueryDevice(const std::string& name);
Status userspaceConfigureDevice(const std::string& name, const DeviceSettings& settings);
void userspaceQueryDeviceAsync(const std::string& name,
                               const boost::asio::any_io_executor& executor,
                               std::function<void(Result<DeviceState>)> done);
void userspaceConfigureDeviceAsync(const std::string& name, const DeviceSettings& settings,
                                   const boost::asio::any_io_executor& executor,
                                   std::function<void(Status)> done);
// A "get" read only up to the device's first peer; the connection is then closed, never kept,
// since the rest of the reply is still on its way.
Result<DeviceHeader> userspaceQueryDeviceHeader(const std::string& name);
// A "get" read into the session's room and handed over line by line as it arrives, on the
// connection the session keeps; a blocking call, bounded by `budget` and the transaction
// timeout, whichever is shorter.
Status userspaceStreamDevice(const std::string& name, DumpSession& session,
                             std::chrono::milliseconds budget, DumpVisitor& visitor);

// The kernel module, through the generic netlink family "wireguard". Resolving the family is
// deferred to the first call, so a host without the module can still open a client.
Result<DeviceState> kernelQueryDevice(const std::string& name);
Status kernelConfigureDevice(const std::string& name, const DeviceSettings& settings);
// The dump's first message only; closing its socket ends the rest of the dump in the kernel.
Result<DeviceHeader> kernelQueryDeviceHeader(const std::string& name);
// One dump on the generic netlink socket `session` keeps (opened, bound and its family resolved
// on the first call), each datagram parsed as it arrives and handed to `visitor`. The whole dump
// ends within `budget` (or kNetlinkReplyTimeout, whichever is shorter), or fails with
// "wireguard device NAME: netlink call timed out" (ETIMEDOUT); other errors are
// kernelQueryDevice's. After any failure the socket is closed, never reused.
Status kernelStreamDevice(const std::string& name, DumpSession& session,
                          std::chrono::milliseconds budget, DumpVisitor& visitor);
// The same on sockets that `open` makes, as KernelLoopOptions::open does; tests hand in one end
// of a socketpair to stand in for the kernel.
Status kernelStreamDevice(const std::string& name, DumpSession& session,
                          std::chrono::milliseconds budget, DumpVisitor& visitor,
                          const std::function<Result<UniqueFd>()>& open);

}  // namespace wgk
