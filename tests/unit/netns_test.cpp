/*
 * Checks a reader of Unix socket dumps against datagrams built by hand, then checks the namespace
 * test that rests on such a dump against real sockets. Small builders nest attribute, body and
 * message into one byte buffer, which the reader scans for a listener with a given inode, device
 * and sequence number. The real-socket half hands a connected descriptor to an asynchronous check
 * and runs an event loop until the answer comes. The loop has to run after the check is started,
 * since the answer may not arrive inside the call.
 */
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
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace wgk {
namespace {

constexpr std::uint32_t kSeq = 7;
constexpr std::uint32_t kIno = 1124297;
constexpr std::uint64_t kDev = 65024;

using Datagram = std::vector<std::uint8_t>;

// Pads the whole buffer with zeros to a multiple of 4, because netlink headers and attributes
// start on 4-byte boundaries: 5 bytes become 8, and 8 stay 8.
void append(Datagram& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
  out.resize((out.size() + 3) & ~std::size_t{3});
}

// The length field counts the 16-byte header plus the body as given. Bodies here are multiples of
// 4 long, so joined messages start where a reader steps to next.
Datagram message(std::uint16_t type, std::uint32_t seq, const Datagram& body) {
  nlmsghdr nlh{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, seq, 0};
  Datagram out;
  append(out, &nlh, sizeof nlh);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// UNIX_DIAG_VFS naming the file `ino` on kernel device `dev`, its value `size` bytes long.
Datagram vfsAttribute(std::uint32_t ino, std::uint32_t dev,
                      std::size_t size = sizeof(unix_diag_vfs)) {
  // A size of 4 copies the inode and leaves the device out, giving an attribute length of 4 + 4 =
  // 8. A size above that of the struct would read past it.
  unix_diag_vfs vfs{ino, dev};
  nlattr attr{static_cast<std::uint16_t>(NLA_HDRLEN + size), UNIX_DIAG_VFS};
  Datagram out;
  append(out, &attr, sizeof attr);
  append(out, &vfs, size);
  return out;
}

// One listening unix socket as a dump reports it, with the given attributes.
Datagram socketMessage(std::uint32_t seq, const Datagram& attributes = {}) {
  unix_diag_msg msg{};
  msg.udiag_family = AF_UNIX;
  Datagram body;
  append(body, &msg, sizeof msg);
  body.insert(body.end(), attributes.begin(), attributes.end());
  return message(SOCK_DIAG_BY_FAMILY, seq, body);
}

Datagram boundSocket(std::uint32_t seq, std::uint32_t ino, std::uint32_t dev) {
  return socketMessage(seq, vfsAttribute(ino, dev));
}

Datagram doneMessage(std::uint32_t seq, int error = 0) {
  // The range from &error to &error + 1 is the four bytes of the int, which a dump's end carries
  // as its final status.
  return message(NLMSG_DONE, seq,
                 Datagram(reinterpret_cast<const std::uint8_t*>(&error),
                          reinterpret_cast<const std::uint8_t*>(&error + 1)));
}

Datagram errorMessage(std::uint32_t seq, int error) {
  nlmsgerr err{};
  err.error = error;
  Datagram body;
  append(body, &err, sizeof err);
  return message(NLMSG_ERROR, seq, body);
}

Datagram concat(std::initializer_list<Datagram> parts) {
  Datagram out;
  for (const Datagram& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The datagram without its last attribute value's final bytes, its length still claiming them.
Datagram cutShort(Datagram datagram) {
  // A bound socket's message is 16 + 16 + 12 = 44 bytes, so 40 remain under a header that still
  // says 44.
  datagram.resize(datagram.size() - 4);
  return datagram;
}

TEST(UnixDiagDump, FindsTheListenerBoundToTheFile) {
  // The device may be written as stat gives it or packed as major << 20 | minor. For kDev the
  // major is 254 and the minor 0, so the packed form is 266338304, and both forms must match.
  const auto kernelDev = static_cast<std::uint32_t>(major(kDev) << 20 | minor(kDev));
  const Result<ReplyProgress> pending = ReplyProgress::Pending;
  const Result<ReplyProgress> done = ReplyProgress::Done;
  struct Case {
    std::string name;
    Datagram datagram;
    bool found;
    Result<ReplyProgress> want;
  };
  // Without an end message the search stays pending even after a match. The error of -5000 lies
  // beyond the kernel's errno range of 4095 and so counts as malformed, not as a refusal.
  const std::vector<Case> cases = {
      {"bound to the file", concat({boundSocket(kSeq, kIno, kDev), doneMessage(kSeq)}), true, done},
      {"device in the kernel's encoding", boundSocket(kSeq, kIno, kernelDev), true, pending},
      {"another file", concat({boundSocket(kSeq, kIno + 1, kDev), doneMessage(kSeq)}), false, done},
      {"same inode on another device", boundSocket(kSeq, kIno, kDev + 1), false, pending},
      {"unbound socket", socketMessage(kSeq), false, pending},
      {"another request's reply", boundSocket(kSeq + 1, kIno, kDev), false, pending},
      {"another request's end", doneMessage(kSeq + 1), false, pending},
      {"attribute shorter than its value", socketMessage(kSeq, vfsAttribute(kIno, kDev, 4)), false,
       pending},
      {"message shorter than a socket's header", message(SOCK_DIAG_BY_FAMILY, kSeq, Datagram(4, 0)),
       false, pending},
      {"refused", errorMessage(kSeq, -EINVAL), false, fail("invalid argument", EINVAL)},
      {"error out of range", errorMessage(kSeq, -5000), false,
       fail("malformed netlink reply", EBADMSG)},
      {"dump failed part way", doneMessage(kSeq, -EINTR), false,
       fail("interrupted system call", EINTR)},
      {"cut short", cutShort(boundSocket(kSeq, kIno, kDev)), false,
       fail("malformed netlink reply", EBADMSG)},
      {"found before a message cut short",
       concat({boundSocket(kSeq, kIno, kDev), cutShort(boundSocket(kSeq, kIno + 1, kDev))}), true,
       fail("malformed netlink reply", EBADMSG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerSearch search;
    search.ino = kIno;
    search.dev = kDev;
    search.seq = kSeq;
    auto got = readUnixDiagDump(c.datagram, search);
    // Checked apart from the result, because a match read before a broken message stays set
    // although the call returns an error.
    EXPECT_EQ(search.found, c.found);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text, c.want.error().text);
      EXPECT_EQ(got.error().code, c.want.error().code);
    }
  }
}

// The check's answer, run on a loop of its own.
Status checkOnLoop(int fd, const std::string& name) {
  boost::asio::io_context io(1);
  std::optional<Status> out;
  checkDaemonNetns(fd, name, io.get_executor(), [&](Status st) { out = std::move(st); });
  // The callback has to come from the loop, never from inside the call, so that a caller can
  // finish storing its state first.
  EXPECT_FALSE(out.has_value()) << "answered within the call";
  io.run();
  if (!out) return fail("no answer");
  return *out;
}

// A listener of this process is in our namespace; a socket pair has no file and is refused
// with the reason.
TEST(CheckDaemonNetns, OwnListenerIsOursAndAnUnboundPeerIsNot) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and is read
  // again only afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "wgk-netns-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/wgx.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The connecting end is passed in. Nobody accepts the connection, as a Unix stream connect
  // completes once it is queued at the listener.
  Status ours = checkOnLoop(client, "wgx");
  EXPECT_TRUE(ours) << ours.error().text;

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Status unbound = checkOnLoop(pair[0], "wgx");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, ENODEV);
  EXPECT_EQ(unbound.error().text,
            "wireguard device wgx: no such device (cannot find the file its daemon is bound to: "
            "no such file or directory)");

  // Stopped before the kernel answers, a check never answers; the descriptor it was given may
  // already be gone by then.
  {
    boost::asio::io_context io(1);
    bool answered = false;
    const int doomed = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(doomed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto stop =
        checkDaemonNetns(doomed, "wgx", io.get_executor(), [&](Status) { answered = true; });
    ::close(doomed);
    // No handler has run yet at this point. That run() then returns also shows that a stopped
    // check leaves no work holding the loop open.
    stop();
    io.run();
    EXPECT_FALSE(answered);
  }

  // Closing a bound socket leaves its file behind, and rmdir takes only an empty directory, so the
  // unlink must come before it.
  for (int fd : {client, listener, pair[0], pair[1]}) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace wgk
