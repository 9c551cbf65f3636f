#include "common/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file.hpp"

namespace wgk {

// The datagram protocol is a few lines; libsystemd would add a library for them alone.
void notifySystemd(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  // "@name" is an abstract socket: its name starts with a NUL byte.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t rc;
  do {
    rc = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (rc < 0 && errno == EINTR);
}

bool systemdNotifyEnabled() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path && *path;
}

}  // namespace wgk
