#include "device/netns.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wgk {
namespace {

constexpr std::uint32_t kSeq = 7;
constexpr std::uint32_t kIno = 1124297;
constexpr std::uint64_t kDev = 65024;

using Datagram = std::vector<std::uint8_t>;

void append(Datagram& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  out.resize((out.size() + 3) & ~std::size_t{3});
}

// One listening unix socket as a dump reports it, bound to `ino` on kernel device `dev` when
// `bound`.
Datagram socketMessage(std::uint32_t seq, bool bound, std::uint32_t ino, std::uint32_t dev) {
  Datagram body;
  unix_diag_msg msg{};
  msg.udiag_family = AF_UNIX;
  append(body, &msg, sizeof msg);
  if (bound) {
    unix_diag_vfs vfs{ino, dev};
    nlattr attr{static_cast<std::uint16_t>(NLA_HDRLEN + sizeof vfs), UNIX_DIAG_VFS};
    append(body, &attr, sizeof attr);
    append(body, &vfs, sizeof vfs);
  }
  nlmsghdr nlh{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), SOCK_DIAG_BY_FAMILY, 0, seq,
               0};
  Datagram out;
  append(out, &nlh, sizeof nlh);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Datagram doneMessage(std::uint32_t seq) {
  nlmsghdr nlh{NLMSG_HDRLEN + 4, NLMSG_DONE, 0, seq, 0};
  Datagram out;
  append(out, &nlh, sizeof nlh);
  out.resize(out.size() + 4);
  return out;
}

Datagram errorMessage(std::uint32_t seq, int error) {
  nlmsgerr err{};
  err.error = error;
  nlmsghdr nlh{static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof err), NLMSG_ERROR, 0, seq, 0};
  Datagram out;
  append(out, &nlh, sizeof nlh);
  append(out, &err, sizeof err);
  return out;
}

Datagram concat(std::initializer_list<Datagram> parts) {
  Datagram out;
  for (const Datagram& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The datagram without its last attribute value's final bytes, its length still claiming them.
Datagram cutShort(Datagram datagram) {
  datagram.resize(datagram.size() - 4);
  return datagram;
}

TEST(UnixDiagDump, FindsTheListenerBoundToTheFile) {
  const auto kernelDev = static_cast<std::uint32_t>(major(kDev) << 20 | minor(kDev));
  struct Case {
    std::string name;
    Datagram datagram;
    bool found, done;
    int error;
  };
  const std::vector<Case> cases = {
      {"bound to the file", concat({socketMessage(kSeq, true, kIno, kDev), doneMessage(kSeq)}),
       true, true, 0},
      {"device in the kernel's encoding", socketMessage(kSeq, true, kIno, kernelDev), true, false,
       0},
      {"another file", concat({socketMessage(kSeq, true, kIno + 1, kDev), doneMessage(kSeq)}),
       false, true, 0},
      {"same inode on another device", socketMessage(kSeq, true, kIno, kDev + 1), false, false, 0},
      {"unbound socket", socketMessage(kSeq, false, 0, 0), false, false, 0},
      {"another request's reply", socketMessage(kSeq + 1, true, kIno, kDev), false, false, 0},
      {"refused", errorMessage(kSeq, -EINVAL), false, true, EINVAL},
      {"error out of range", errorMessage(kSeq, -5000), false, true, EBADMSG},
      {"cut short", cutShort(socketMessage(kSeq, true, kIno, kDev)), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerSearch search;
    search.ino = kIno;
    search.dev = kDev;
    search.seq = kSeq;
    readUnixDiagDump(c.datagram, search);
    EXPECT_EQ(search.found, c.found);
    EXPECT_EQ(search.done, c.done);
    EXPECT_EQ(search.error, c.error);
  }
}

// A listener of this process is in our namespace; a socket pair has no file and is refused
// with the reason.
TEST(CheckDaemonNetns, OwnListenerIsOursAndAnUnboundPeerIsNot) {
  char dir[] = "/tmp/wgk-netns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/wgx.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Status ours = checkDaemonNetns(client, "wgx");
  EXPECT_TRUE(ours) << ours.error().text;

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Status unbound = checkDaemonNetns(pair[0], "wgx");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, ENODEV);
  EXPECT_EQ(unbound.error().text,
            "wireguard device wgx: no such device (cannot find the file its daemon is bound to: "
            "no such file or directory)");

  for (int fd : {client, listener, pair[0], pair[1]}) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace wgk
