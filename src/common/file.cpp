/*
 * Opens and reads files through raw descriptors, retrying calls that a signal interrupted and
 * turning other failures into errors that name the failed step and the path.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"

namespace wgk {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Copied before the message is built, since the allocations and calls that takes may change
    // errno.
    const int err = errno;
    return fail("open " + path + ": " + errnoText(err), err);
  }
  return UniqueFd(fd);
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail("read " + path + ": " + errnoText(err), err);
    }
    if (n == 0) return content;
    // A short read is not the end of the file; only a return of zero ends the loop.
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  auto file = openForReading(path);
  if (!file) return tl::unexpected(file.error());
  return readAll(file->get(), path);
}

}  // namespace wgk
