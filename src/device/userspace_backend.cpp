#include "device/userspace_backend.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errno_text.hpp"
#include "device/backends.hpp"
#include "device/netns.hpp"
#include "device/uapi_wire.hpp"

namespace wgk {
namespace {

std::mutex socketDirMutex;
std::string socketDir = "/var/run/wireguard";
std::atomic<std::int64_t> timeoutMs{10'000};

std::string socketPath(const std::string& name) {
  return userspaceSocketDir() + "/" + name + ".sock";
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

tl::unexpected<Error> ioError(std::string_view what, const std::string& path, int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) errnum = ETIMEDOUT;
  std::string text = "wireguard: failed to ";
  text.append(what).append(" ").append(path).append(": ").append(errnoText(errnum));
  return fail(std::move(text), errnum);
}

// Connections left open after an exchange that ended cleanly, per socket path. Opening one costs
// the device an accept and a new handler, more than a small change itself. Each caller takes a
// connection of its own, so concurrent callers still never share a stream.
// As many as the control API can have calls in flight (its network threads).
constexpr std::size_t kIdlePerSocket = 32;
std::mutex idleMutex;
std::unordered_map<std::string, std::vector<int>> idleConnections;

int takeIdle(const std::string& path) {
  std::lock_guard lock(idleMutex);
  auto found = idleConnections.find(path);
  if (found == idleConnections.end() || found->second.empty()) return -1;
  const int fd = found->second.back();
  found->second.pop_back();
  return fd;
}

void keepIdle(const std::string& path, Fd& sock) {
  std::lock_guard lock(idleMutex);
  std::vector<int>& idle = idleConnections[path];
  if (idle.size() < kIdlePerSocket) idle.push_back(sock.release());
}

Status setTimeouts(int fd, const std::string& path) {
  const std::int64_t ms = timeoutMs.load(std::memory_order_relaxed);
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  // The send timeout also bounds connect, which waits while the device's backlog is full.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
    return ioError("set timeouts on", path, errno);
  }
  return ok();
}

Result<int> connectFresh(const std::string& name, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail("wireguard: socket path too long: " + path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return ioError("open socket for", path, errno);
  if (Status st = setTimeouts(sock.fd, path); !st) return tl::unexpected(st.error());
  int rc;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // A socket left behind by an implementation that is gone: the device no longer exists.
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return fail("wireguard device " + name + ": " + errnoText(ENODEV), ENODEV);
    }
    return ioError("connect to", path, errno);
  }
  // The socket directory is shared by all namespaces: a daemon of another one is no device of ours.
  if (Status st = checkDaemonNetns(sock.fd, name); !st) return tl::unexpected(st.error());
  return sock.release();
}

struct Exchange {
  Result<std::string> reply;
  bool unanswered = false;  // the peer had closed: nothing was read, nothing was done
  bool reusable = false;    // ended cleanly with errno=0 and nothing after it
};

Exchange exchange(int fd, const std::string& path, std::string_view request) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ioError("send to", path, errno), errno == EPIPE || errno == ECONNRESET};
    }
    sent += static_cast<std::size_t>(n);
  }

  constexpr std::size_t kChunk = 64 * 1024;
  std::string reply;
  reply.reserve(kChunk);
  std::size_t scanned = 0;
  bool complete = false;
  while (!(complete = uapiReplyComplete(reply, scanned))) {
    if (reply.size() >= kMaxUapiReplySize) {
      return {fail("wireguard: reply from " + path + " exceeds 64 MiB", EMSGSIZE)};
    }
    const std::size_t old = reply.size();
    reply.resize(old + std::min(kChunk, kMaxUapiReplySize - old));
    const ssize_t n = ::recv(fd, reply.data() + old, reply.size() - old, 0);
    if (n < 0) {
      reply.resize(old);
      if (errno == EINTR) continue;
      return {ioError("read from", path, errno), old == 0 && errno == ECONNRESET};
    }
    reply.resize(old + static_cast<std::size_t>(n));
    // The parser tells a cut-off reply apart by its missing "errno=" line.
    if (n == 0) {
      if (old == 0) return {reply, true};
      break;
    }
  }
  // After a refused change a device may have left the rest of the request unread, so only a
  // connection whose last exchange succeeded and ended exactly at the reply is kept.
  constexpr std::string_view kSuccess = "errno=0\n\n";
  const bool reusable =
      complete && scanned == reply.size() && reply.size() >= kSuccess.size() &&
      reply.compare(reply.size() - kSuccess.size(), kSuccess.size(), kSuccess) == 0 &&
      (reply.size() == kSuccess.size() || reply[reply.size() - kSuccess.size() - 1] == '\n');
  return {std::move(reply), false, reusable};
}

Result<std::string> roundTrip(const std::string& name, std::string_view request) {
  const std::string path = socketPath(name);
  if (int kept = takeIdle(path); kept >= 0) {
    Fd sock(kept);
    if (Status st = setTimeouts(sock.fd, path); !st) return tl::unexpected(st.error());
    Exchange done = exchange(sock.fd, path, request);
    // A kept connection that the device closed since (it restarted, or it serves one request
    // per connection) answered nothing, so the request goes again on a fresh one.
    if (!done.unanswered) {
      if (done.reusable) keepIdle(path, sock);
      return std::move(done.reply);
    }
  }
  auto fresh = connectFresh(name, path);
  if (!fresh) return tl::unexpected(fresh.error());
  Fd sock(*fresh);
  Exchange done = exchange(sock.fd, path, request);
  if (done.reusable) keepIdle(path, sock);
  return std::move(done.reply);
}

}  // namespace

void setUserspaceSocketDir(std::string dir) {
  std::lock_guard lock(socketDirMutex);
  socketDir = std::move(dir);
}

std::string userspaceSocketDir() {
  std::lock_guard lock(socketDirMutex);
  return socketDir;
}

void setUserspaceTimeout(std::chrono::milliseconds timeout) {
  timeoutMs.store(std::max<std::int64_t>(1, timeout.count()), std::memory_order_relaxed);
}

bool userspaceSocketExists(const std::string& name) {
  struct stat st {};
  return ::stat(socketPath(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<DeviceState> userspaceQueryDevice(const std::string& name) {
  auto reply = roundTrip(name, kUapiGetRequest);
  if (!reply) return tl::unexpected(reply.error());
  return parseUapiGetReply(*reply);
}

Status userspaceConfigureDevice(const std::string& name, const DeviceSettings& settings) {
  auto request = buildUapiSetRequest(settings);
  if (!request) return tl::unexpected(request.error());
  auto reply = roundTrip(name, *request);
  if (!reply) return tl::unexpected(reply.error());
  return parseUapiSetReply(*reply);
}

}  // namespace wgk
