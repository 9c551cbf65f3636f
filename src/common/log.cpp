#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace wgk {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void printLine(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void writeStderr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace wgk
