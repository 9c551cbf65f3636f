#include "device/netns.hpp"

#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errno_text.hpp"
#include "device/client.hpp"
#include "device/netlink_util.hpp"

namespace wgk {
namespace {

// The kernel reports a superblock's device in its own encoding (major in the top 12 bits);
// stat in the user one. Either is taken.
bool sameDevice(std::uint32_t kernelDev, std::uint64_t statDev) {
  if (kernelDev == statDev) return true;
  return makedev(kernelDev >> 20, kernelDev & 0xfffff) == statDev;
}

constexpr int kTcpListen = 10;

// Enough for a datagram of the dump; a longer one fails with ENOSPC, not silently.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Whether a listening unix socket of our namespace is bound to the file `bound`; an error when
// the kernel cannot be asked.
Result<bool> listenerInOurNamespace(const struct stat& bound) {
  auto nl = openNetlinkSocket(NETLINK_SOCK_DIAG);
  if (!nl) return tl::unexpected(nl.error());

  ListenerSearch search;
  search.ino = bound.st_ino;
  search.dev = bound.st_dev;
  search.seq = 1;  // only our request is answered on this socket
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

  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  Status st =
      netlinkRoundTrip(nl->get(), request, buffer, [&](std::span<const std::uint8_t> datagram) {
        auto progress = readUnixDiagDump(datagram, search);
        // The rest of the dump cannot change the answer.
        if (search.found) return Result<ReplyProgress>(ReplyProgress::Done);
        return progress;
      });
  if (!st) return tl::unexpected(st.error());
  return search.found;
}

// Where the kernel has no socket diagnostics: the namespace of the process that listens.
Status compareByCredentials(int fd, const std::string& name, const std::string& diagWhy) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) {
    return noSuchDevice(name, diagWhy + "; cannot get the credentials of its daemon: " +
                                  errnoText(peer.pid <= 0 ? ESRCH : errno));
  }
  struct stat ours {};
  if (::stat("/proc/self/ns/net", &ours) != 0) {
    return noSuchDevice(name, diagWhy + "; cannot read our network namespace: " + errnoText(errno));
  }
  const std::string theirsPath = "/proc/" + std::to_string(peer.pid) + "/ns/net";
  struct stat theirs {};
  if (::stat(theirsPath.c_str(), &theirs) != 0) {
    return noSuchDevice(name, diagWhy +
                                  "; cannot read the network namespace of its daemon, process " +
                                  std::to_string(peer.pid) + ": " + errnoText(errno));
  }
  if (theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) return noSuchDevice(name);
  return ok();
}

}  // namespace

Result<ReplyProgress> readUnixDiagDump(std::span<const std::uint8_t> datagram,
                                       ListenerSearch& search) {
  return walkNetlinkReply(datagram, search.seq, [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        nlh->nlmsg_len < mnl_nlmsg_size(sizeof(unix_diag_msg))) {
      return ok();
    }
    const std::size_t offset = MNL_ALIGN(sizeof(unix_diag_msg));
    int rem = static_cast<int>(nlh->nlmsg_len - MNL_NLMSG_HDRLEN) - static_cast<int>(offset);
    for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
         mnl_attr_ok(attr, rem); attr = mnl_attr_next(attr)) {
      rem -= static_cast<int>(MNL_ALIGN(attr->nla_len));
      if (mnl_attr_get_type(attr) != UNIX_DIAG_VFS ||
          mnl_attr_get_payload_len(attr) < sizeof(unix_diag_vfs)) {
        continue;
      }
      unix_diag_vfs vfs;
      std::memcpy(&vfs, mnl_attr_get_payload(attr), sizeof vfs);
      // The kernel reports 32 bits of the inode number.
      if (vfs.udiag_vfs_ino == static_cast<std::uint32_t>(search.ino) &&
          sameDevice(vfs.udiag_vfs_dev, search.dev)) {
        search.found = true;
      }
    }
    return ok();
  });
}

Status checkDaemonNetns(int connectedFd, const std::string& name) {
  // The file the daemon is bound to, by the name its socket reports.
  sockaddr_un peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return noSuchDevice(name, "cannot get the address of its daemon: " + errnoText(errno));
  }
  const std::size_t pathLen = len > offsetof(sockaddr_un, sun_path)
                                  ? strnlen(peer.sun_path, len - offsetof(sockaddr_un, sun_path))
                                  : 0;
  struct stat bound {};
  int err = 0;
  if (pathLen == 0 || peer.sun_path[0] == '\0') {
    err = ENOENT;
  } else if (::stat(std::string(peer.sun_path, pathLen).c_str(), &bound) != 0) {
    err = errno;
  }
  if (err != 0)
    return noSuchDevice(name, "cannot find the file its daemon is bound to: " + errnoText(err));
  Result<bool> ours = listenerInOurNamespace(bound);
  if (ours) return *ours ? ok() : noSuchDevice(name);
  return compareByCredentials(connectedFd, name,
                              "socket diagnostics unavailable: " + errnoText(ours.error().code));
}

}  // namespace wgk
