#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errno_text.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/http_client.hpp"

namespace wgk {
namespace {

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> readAll(int fd, const std::string& filename) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return fail("read " + filename + ": " + errnoText(err), err);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<WgConfig> loadConfig(const std::string& filename) {
  FileDescriptor file;
  do {
    file.fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    int err = errno;
    Error error{"open " + filename + ": " + errnoText(err), err};
    printLine("Error opening file: " + error.text);
    return tl::unexpected(error);
  }

  auto content = readAll(file.fd, filename);
  if (!content) {
    printLine("Error reading file: " + content.error().text);
    return tl::unexpected(content.error());
  }

  auto config = decodeWgConfig(*content);
  if (!config) printLine("Error unmarshaling JSON: " + config.error().text);
  return config;
}

Result<WgConfig> loadRemoteConfig(const std::string& url) {
  auto response = httpGet(url);
  if (!response) return tl::unexpected(response.error());
  // The status is not examined: whatever body reads as a configuration is one.
  return decodeWgConfig(response->body);
}

}  // namespace wgk
