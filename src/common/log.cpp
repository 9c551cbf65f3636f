#include "common/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/text.hpp"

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

constexpr std::array<bool, 256> kPrintable = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[static_cast<std::size_t>(c)] = c != 0x7f;
  return table;
}();

// Where the printable run from `i` on ends. Eight bytes at a time: a word flags only when one
// of its bytes may be below 0x20 or 0x7F, and such a word is then looked at byte by byte.
std::size_t printableRunEnd(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHigh;
    const std::uint64_t del = word ^ (0x7f * kOnes);
    if ((control | ((del - kOnes) & ~del & kHigh)) != 0) break;
    i += 8;
  }
  while (i < text.size() && kPrintable[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  // Printable runs, nearly all of a text, go in whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t end = printableRunEnd(text, i);
    out.append(text.substr(i, end - i));
    if (end == text.size()) break;
    i = end;
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('\\');
    switch (c) {
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.push_back('x');
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xf]);
    }
  }
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void appendKeyForLog(std::string& out, std::string_view key) {
  // A key nearly always comes without line breaks.
  if (key.find('\r') == std::string_view::npos && key.find('\n') == std::string_view::npos) {
    out.append(key);
    return;
  }
  for (char c : key) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

std::string keyForLog(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  appendKeyForLog(out, key);
  return out;
}

namespace {

// Set before any thread starts, read by every line after.
bool journalFormat = false;

// The sd-daemon prefixes: the journal files each line under the syslog priority it names.
enum class Priority : char { Fatal = '3', Warning = '4', Info = '6' };

void writeLogLine(Priority priority, std::string_view message) {
  // Made once per thread: a line is written and forgotten.
  thread_local std::string line;
  if (journalFormat) {
    // The journal stamps each line itself.
    line.assign({'<', static_cast<char>(priority), '>'});
  } else {
    // The stamp changes once a second, and making it costs more than the rest of a line.
    thread_local std::time_t stampSecond = -1;
    thread_local char stamp[32];
    thread_local size_t n = 0;
    const std::time_t now = std::time(nullptr);
    if (now != stampSecond) {
      std::tm local{};
      localtime_r(&now, &local);
      n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
      stampSecond = now;
    }
    line.assign(stamp, n);
  }
  // A message may bring the line feed that ends its line; any other is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendEscaped(line, message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  if (line.capacity() > 4096) std::string().swap(line);  // a long error message's room goes
}

}  // namespace

void logLine(std::string_view message) {
  writeLogLine(Priority::Info, message);
}

void logWarning(std::string_view message) {
  writeLogLine(Priority::Warning, message);
}

void logFatal(std::string_view message) {
  writeLogLine(Priority::Fatal, message);
}

Status configureLogFormat() {
  const char* value = std::getenv("WGKEEPER_LOG_FORMAT");
  const std::string_view format = value ? value : "";
  if (format.empty()) {
    journalFormat = false;
  } else if (format == "journal") {
    journalFormat = true;
  } else {
    return fail("WGKEEPER_LOG_FORMAT must be journal, not \"" + std::string(format) + "\"");
  }
  return ok();
}

void printLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  appendEscaped(line, message);
  line.push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void writeStderr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace wgk
