#include "device/link_watch.hpp"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/errno_text.hpp"
#include "device/link_status.hpp"
#include "device/link_wire.hpp"
#include "device/netlink_util.hpp"
#include "device/userspace_backend.hpp"

namespace wgk {
namespace {

// A link message with all its statistics is a few kilobytes; anything longer than this is cut
// and read as an overrun.
constexpr std::size_t kNotificationBuffer = 64 * 1024;
// Datagrams thrown away after an overrun before the link is looked at again.
constexpr int kMaxDiscarded = 4096;
// Depth of folders that may appear while the watch re-arms before it stops descending.
constexpr int kMaxRearmRounds = 64;


Error errnoOf(int errnum) {
  return Error{errnoText(errnum), errnum};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view deviceEventName(DeviceEvent event) {
  switch (event) {
    case DeviceEvent::LinkRemoved:
      return "LinkRemoved";
    case DeviceEvent::LinkCreated:
      return "LinkCreated";
    case DeviceEvent::LinkDown:
      return "LinkDown";
    case DeviceEvent::AddressRemoved:
      return "AddressRemoved";
    case DeviceEvent::SocketAppeared:
      return "SocketAppeared";
    case DeviceEvent::SocketVanished:
      return "SocketVanished";
    case DeviceEvent::Overrun:
      return "Overrun";
  }
  return "Unknown";
}

struct DeviceWatch::State {
  Callback onEvent;
  UniqueFd netlink;
  UniqueFd inotify;
  UniqueFd stop;
  std::filesystem::path socketDir;
  std::string socketPath;
  linkwire::LinkTrack link;
  linkwire::SocketTrack socket;
  int socketWd = -1;
  int ancestorWd = -1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kNotificationBuffer);

  void emit(DeviceEvent event) { onEvent(event); }

  // The link as it is now. A failure other than a missing link keeps what was known: the next
  // notification of the link corrects it.
  Status resyncLink() {
    auto status = queryLinkStatus(link.name);
    if (status) {
      link.index = status->index;
      link.up = status->up;
    } else if (status.error().code == ENODEV) {
      link.index.reset();
      link.up = false;
    } else {
      return tl::unexpected(status.error());
    }
    return ok();
  }

  void removeWatch(int& wd) {
    if (wd >= 0) inotify_rm_watch(inotify.get(), wd);
    wd = -1;
  }

  // Watches the socket folder, or while it is missing its nearest existing ancestor for the next
  // folder down, then looks whether the socket came or went since the last look.
  std::optional<DeviceEvent> rearm() {
    removeWatch(socketWd);
    removeWatch(ancestorWd);
    for (int round = 0; round < kMaxRearmRounds; ++round) {
      socketWd = inotify_add_watch(inotify.get(), socketDir.c_str(), linkwire::socketFolderMask());
      if (socketWd >= 0) break;
      std::filesystem::path child = socketDir;
      std::filesystem::path parent = child.parent_path();
      while (!parent.empty() && parent != child) {
        ancestorWd =
            inotify_add_watch(inotify.get(), parent.c_str(), linkwire::ancestorFolderMask());
        if (ancestorWd >= 0) break;
        child = parent;
        parent = child.parent_path();
      }
      if (ancestorWd < 0) break;  // not even the root: the socket goes unwatched
      socket.awaitedChild = child.filename();
      // The awaited folder may have come between the two calls, unseen by either watch.
      if (!pathExists(child)) break;
      removeWatch(ancestorWd);
    }
    const bool present = pathExists(socketPath);
    if (present == socket.present) return std::nullopt;
    socket.present = present;
    return present ? DeviceEvent::SocketAppeared : DeviceEvent::SocketVanished;
  }

  void readNetlink() {
    const int fd = netlink.get();
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          overrun();
          continue;
        }
        return;  // EAGAIN: all read
      }
      if (from.nl_pid != 0) continue;  // only the kernel's word counts
      if (msg.msg_flags & MSG_TRUNC) {
        overrun();
        continue;
      }
      linkwire::readLinkNotifications(
          std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), link,
          [this](DeviceEvent event) { emit(event); });
    }
  }

  // Notifications were dropped. What is still queued predates the loss, so it is thrown away
  // and the link looked at afresh. A storm that keeps the queue full ends the discarding after a
  // while and comes back as the next overrun.
  void overrun() {
    const int fd = netlink.get();
    for (int discarded = 0; discarded < kMaxDiscarded; ++discarded) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno != EINTR && errno != ENOBUFS) break;
    }
    (void)resyncLink();
    emit(DeviceEvent::Overrun);
  }

  void readInotify() {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(inotify.get(), events, sizeof events);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool rearmNeeded = false;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        linkwire::FolderDecision decision;
        if (ev->mask & IN_Q_OVERFLOW) {
          decision =
              linkwire::socketEventFor(linkwire::WatchedFolder::Socket, ev->mask, name, socket);
        } else if (ev->wd == socketWd && socketWd >= 0) {
          decision =
              linkwire::socketEventFor(linkwire::WatchedFolder::Socket, ev->mask, name, socket);
        } else if (ev->wd == ancestorWd && ancestorWd >= 0) {
          decision =
              linkwire::socketEventFor(linkwire::WatchedFolder::Ancestor, ev->mask, name, socket);
        } else {
          continue;  // a watch already given up
        }
        if (decision.event) emit(*decision.event);
        rearmNeeded |= decision.rearm;
      }
      if (!rearmNeeded) continue;
      if (auto event = rearm()) emit(*event);
    }
  }

  void run() {
    pollfd fds[3] = {{netlink.get(), POLLIN, 0},
                     {inotify.get(), POLLIN, 0},
                     {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      if (fds[0].revents != 0) readNetlink();
      if (fds[1].revents != 0) readInotify();
    }
  }
};

DeviceWatch::DeviceWatch(std::unique_ptr<State> state) : state_(std::move(state)) {
  thread_ = std::thread([state = state_.get()] { state->run(); });
}

DeviceWatch::~DeviceWatch() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter near its maximum.
  (void)!::write(state_->stop.get(), &one, sizeof one);
  thread_.join();
}

Result<std::unique_ptr<DeviceWatch>> DeviceWatch::start(const std::string& name, Callback onEvent,
                                                        DeviceWatchOptions options) {
  auto failed = [&name](const Error& inner) {
    return wrap("failed to watch interface " + name, inner);
  };
  auto state = std::make_unique<State>();
  state->onEvent = std::move(onEvent);
  state->link.name = name;
  state->socket.fileName = name + ".sock";
  std::filesystem::path dir = options.socketDir.empty() ? userspaceSocketDir() : options.socketDir;
  std::error_code absoluteError;
  dir = std::filesystem::absolute(dir, absoluteError).lexically_normal();
  if (absoluteError) return failed(errnoOf(absoluteError.value()));
  if (!dir.has_filename()) dir = dir.parent_path();
  state->socketDir = std::move(dir);
  state->socketPath = (state->socketDir / state->socket.fileName).string();

  // Subscribed before the first look, so that no change between the two goes unseen.
  state->netlink.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!state->netlink) return failed(errnoOf(errno));
  const int fd = state->netlink.get();
  if (options.receiveBuffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                                              sizeof options.receiveBuffer) < 0) {
    return failed(errnoOf(errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    return failed(errnoOf(errno));
  }
  if (Status st = state->resyncLink(); !st) return failed(st.error());

  state->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify.get() < 0) return failed(errnoOf(errno));
  state->stop.reset(eventfd(0, EFD_CLOEXEC));
  if (state->stop.get() < 0) return failed(errnoOf(errno));
  // The socket's presence now is the starting point, not an event.
  (void)state->rearm();

  return std::unique_ptr<DeviceWatch>(new DeviceWatch(std::move(state)));
}

}  // namespace wgk
