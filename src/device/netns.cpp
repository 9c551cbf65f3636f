#include "device/netns.hpp"

#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "common/errno_text.hpp"
#include "device/client.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

namespace asio = boost::asio;

// The kernel reports a superblock's device in its own encoding (major in the top 12 bits);
// stat in the user one. Either is taken.
bool sameDevice(std::uint32_t kernelDev, std::uint64_t statDev) {
  if (kernelDev == statDev) return true;
  return makedev(kernelDev >> 20, kernelDev & 0xfffff) == statDev;
}

constexpr int kTcpListen = 10;

// Enough for a datagram of the dump; a longer one fails with ENOSPC, not silently.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// What the check needs of the connected socket, read at once.
struct Daemon {
  struct stat bound {};  // the file it is bound to
  pid_t pid = 0;
  int credentialsError = 0;  // why its pid is not known
};

std::vector<std::uint8_t> buildUnixDiagRequest(const ListenerSearch& search) {
  std::vector<std::uint8_t> request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.data());
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = search.seq;
  auto* req = static_cast<unix_diag_req*>(mnl_nlmsg_put_extra_header(nlh, sizeof(unix_diag_req)));
  req->sdiag_family = AF_UNIX;
  req->udiag_states = 1u << kTcpListen;
  req->udiag_show = UDIAG_SHOW_VFS;
  request.resize(nlh->nlmsg_len);
  return request;
}

// Where the kernel has no socket diagnostics: the namespace of the process that listens.
Status compareByCredentials(const Daemon& daemon, const std::string& name,
                            const std::string& diagWhy) {
  if (daemon.credentialsError != 0) {
    return noSuchDevice(name, diagWhy + "; cannot get the credentials of its daemon: " +
                                  errnoText(daemon.credentialsError));
  }
  struct stat ours {};
  if (::stat("/proc/self/ns/net", &ours) != 0) {
    return noSuchDevice(name, diagWhy + "; cannot read our network namespace: " + errnoText(errno));
  }
  const std::string theirsPath = "/proc/" + std::to_string(daemon.pid) + "/ns/net";
  struct stat theirs {};
  if (::stat(theirsPath.c_str(), &theirs) != 0) {
    return noSuchDevice(name, diagWhy +
                                  "; cannot read the network namespace of its daemon, process " +
                                  std::to_string(daemon.pid) + ": " + errnoText(errno));
  }
  if (theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) return noSuchDevice(name);
  return ok();
}

// One check: a dump of our namespace's listening unix sockets, read on the loop, looking for
// the daemon's file.
class NetnsCheck : public std::enable_shared_from_this<NetnsCheck> {
 public:
  NetnsCheck(const asio::any_io_executor& executor, const std::string& name, const Daemon& daemon,
             std::function<void(Status)> done)
      : executor_(executor), name_(name), daemon_(daemon), diag_(executor), done_(std::move(done)) {
    search_.ino = daemon.bound.st_ino;
    search_.dev = daemon.bound.st_dev;
    search_.seq = 1;  // only our request is answered on this socket
  }

  void start() {
    auto nl = openNetlinkSocket(NETLINK_SOCK_DIAG, NetlinkIo::NonBlocking);
    if (!nl) return later(unavailable(nl.error()));
    if (Status st = sendToKernel(nl->get(), buildUnixDiagRequest(search_)); !st) {
      return later(unavailable(st.error()));
    }
    boost::system::error_code ec;
    diag_.assign(nl->get(), ec);
    if (ec) return later(unavailable(Error{ec.message(), ec.value()}));
    nl->release();
    buffer_.resize(kReceiveBuffer);
    wait();
  }

  // Known without asking the kernel.
  void later(Status outcome) {
    asio::post(executor_, [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
      self->finish(std::move(outcome));
    });
  }

  void stop() {
    done_ = nullptr;
    boost::system::error_code ignored;
    diag_.close(ignored);
  }

 private:
  void wait() {
    diag_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (!self->done_) return;
                       if (ec)
                         return self->finish(self->unavailable(Error{ec.message(), ec.value()}));
                       self->readable();
                     });
  }

  void readable() {
    for (;;) {
      auto n = receiveFromKernel(diag_.native_handle(), buffer_);
      if (!n && n.error().code == EAGAIN) return wait();
      if (!n) return finish(unavailable(n.error()));
      auto progress = readUnixDiagDump(std::span(buffer_.data(), *n), search_);
      // The rest of the dump cannot change the answer.
      if (search_.found) return finish(ok());
      if (!progress) return finish(unavailable(progress.error()));
      if (*progress == ReplyProgress::Done) return finish(noSuchDevice(name_));
    }
  }

  Status unavailable(const Error& error) const {
    return compareByCredentials(daemon_, name_,
                                "socket diagnostics unavailable: " + errnoText(error.code));
  }

  void finish(Status outcome) {
    if (!done_) return;
    auto done = std::move(done_);
    stop();
    done(std::move(outcome));
  }

  asio::any_io_executor executor_;
  std::string name_;
  Daemon daemon_;
  ListenerSearch search_;
  asio::posix::stream_descriptor diag_;
  std::vector<std::uint8_t> buffer_;
  std::function<void(Status)> done_;  // empty once answered or stopped
};

// The daemon's file and credentials, or the outcome already.
Result<Daemon> readDaemon(int connectedFd, const std::string& name) {
  // The file the daemon is bound to, by the name its socket reports.
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return noSuchDevice(name, "cannot get the address of its daemon: " + errnoText(errno));
  }
  const std::size_t pathLen = len > offsetof(sockaddr_un, sun_path)
                                  ? strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path))
                                  : 0;
  Daemon daemon;
  int err = 0;
  if (pathLen == 0 || peer.sun_path[0] == '\0') {
    err = ENOENT;
  } else if (::stat(std::string(peer.sun_path, pathLen).c_str(), &daemon.bound) != 0) {
    err = errno;
  }
  if (err != 0)
    return noSuchDevice(name, "cannot find the file its daemon is bound to: " + errnoText(err));
  ucred credentials{};
  socklen_t credentialsLen = sizeof credentials;
  if (::getsockopt(connectedFd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLen) != 0 ||
      credentials.pid <= 0) {
    daemon.credentialsError = credentials.pid <= 0 ? ESRCH : errno;
  }
  daemon.pid = credentials.pid;
  return daemon;
}

}  // namespace

Result<ReplyProgress> readUnixDiagDump(std::span<const std::uint8_t> datagram,
                                       ListenerSearch& search) {
  return walkNetlinkReply(datagram, search.seq, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        nlh->nlmsg_len < mnl_nlmsg_size(sizeof(unix_diag_msg))) {
      return ok();
    }
    return forEachMessageAttr(nlh, sizeof(unix_diag_msg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) != UNIX_DIAG_VFS ||
          mnl_attr_get_payload_len(attr) < sizeof(unix_diag_vfs)) {
        return ok();
      }
      unix_diag_vfs vfs;
      std::memcpy(&vfs, mnl_attr_get_payload(attr), sizeof vfs);
      // The kernel reports 32 bits of the inode number.
      if (vfs.udiag_vfs_ino == static_cast<std::uint32_t>(search.ino) &&
          sameDevice(vfs.udiag_vfs_dev, search.dev)) {
        search.found = true;
      }
      return ok();
    });
  });
}

std::function<void()> checkDaemonNetns(int connectedFd, const std::string& name,
                                       const asio::any_io_executor& executor,
                                       std::function<void(Status)> done) {
  auto daemon = readDaemon(connectedFd, name);
  auto check =
      std::make_shared<NetnsCheck>(executor, name, daemon.value_or(Daemon{}), std::move(done));
  if (daemon) {
    check->start();
  } else {
    check->later(tl::unexpected(daemon.error()));
  }
  return [weak = std::weak_ptr<NetnsCheck>(check)] {
    if (auto check = weak.lock()) check->stop();
  };
}

}  // namespace wgk
