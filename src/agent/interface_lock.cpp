#include "agent/interface_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/errno_text.hpp"
#include "common/file.hpp"

namespace wgk {

Status lockInterface(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = std::string("wgkeeper/") + name;
  // The leading zero byte of sun_path, left as it is, makes the name abstract.
  if (path.size() + 1 > sizeof addr.sun_path) return errnoError(ENAMETOOLONG);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError(errno);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    if (err == EADDRINUSE) return fail("another wgkeeper is managing it", err);
    return errnoError(err);
  }
  // The descriptor stays open until the process ends: that is the hold.
  fd.release();
  return ok();
}

}  // namespace wgk
