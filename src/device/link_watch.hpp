#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace wgk {

// What the watch has seen happen to its interface. None of them is a verdict: the owner reads
// the device and the link afterwards to find out what needs doing.
enum class DeviceEvent {
  LinkRemoved,     // deleted, renamed away or moved to another namespace
  LinkCreated,     // a link of the name appeared, under a new index
  LinkDown,        // IFF_UP cleared on the link
  AddressRemoved,  // some address of the link went, not necessarily the configured one
  SocketAppeared,  // the userspace socket file was created or replaced
  SocketVanished,  // the userspace socket file was deleted, or its folder went
  Overrun,         // notifications were lost: anything may have changed
};

// "LinkRemoved", ... as the enumerator is spelled.
std::string_view deviceEventName(DeviceEvent event);

struct DeviceWatchOptions {
  // Where the userspace socket IFNAME.sock is watched for; empty: userspaceSocketDir() at start.
  // The folder need not exist yet. It may be deleted, or moved and made again; a folder above it
  // moved while it exists goes unseen.
  std::string socketDir;
  // SO_RCVBUF of the notification socket; 0 keeps the system's. Tests make it small to see an
  // overrun.
  int receiveBuffer = 0;
};

// Reports, on a thread of its own, what happens to one interface of the calling thread's network
// namespace: its link through rtnetlink notifications, its userspace socket through inotify. It
// holds three descriptors (the notification socket, the inotify instance and an eventfd that
// stops it) and blocks in poll between events.
//
// Start it before the first check of the device, so that nothing between the check and the
// start goes unseen. Events come in the order seen; the callback runs on the watch's thread and
// must not take long, throw or destroy the watch. A socket is matched by name only and
// the socket folder is shared by every namespace: a daemon of another namespace with the same
// interface name is reported too.
class DeviceWatch {
 public:
  using Callback = std::function<void(DeviceEvent)>;

  // Fails with "failed to watch interface NAME: " and the cause when the socket, inotify or the
  // first look at the link fails (a name the kernel cannot hold is ERANGE, in the error's code);
  // a missing link or socket folder is no failure.
  static Result<std::unique_ptr<DeviceWatch>> start(const std::string& name, Callback onEvent,
                                                    DeviceWatchOptions options = {});

  // Stops the thread and waits for it; no callback runs afterwards.
  ~DeviceWatch();

  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  struct State;

 private:
  explicit DeviceWatch(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace wgk
