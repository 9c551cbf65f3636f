/*
 * Checks how errors gain context, how text is escaped for the log, and which bytes reach the
 * output descriptors. The escaping tests compare return values, while the line tests point
 * standard error or standard output at a temporary file and read it back. Table rows run under a
 * trace with their name, so a failure shows which row broke.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsCode) {
  Error inner{"no such device", 19};
  Status s = wrap("failed to get device", inner);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "failed to get device: no such device");
  EXPECT_EQ(s.error().code, 19);
}

}  // namespace
}  // namespace wgk

namespace wgk {
namespace {

TEST(Log, EscapesEveryControlByte) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text and UTF-8 stay", "Peer é added: ok", "Peer é added: ok"},
      {"line feed, carriage return and tab by name", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"terminal escapes in hex", "500 \x1b[2J", "500 \\x1b[2J"},
      {"NUL, other C0 bytes and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"a backslash stays as it is", "a\\nb", "a\\nb"},
      {"high bytes stay", "\x80\xff", "\x80\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeForLog(c.text), c.want);
  }
}

TEST(Log, KeyLosesOnlyLineBreaks) {
  EXPECT_EQ(keyForLog("abc\r\ndef\n=\r"), "abcdef=");
  // The literal is split because a hex escape takes every hex digit after it: \x1b followed
  // directly by b would be read as one number.
  EXPECT_EQ(keyForLog("a\x1b"
                      "b\tc"),
            "a\x1b"
            "b\tc");
}

TEST(Log, OneCallIsOneStampedLine) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string want;  // after the stamp
  };
  const std::vector<Case> cases = {
      {"a line feed is added", "started", "started\n"},
      {"the message's own final line feed ends the line", "already exists\n", "already exists\n"},
      {"any other line feed is escaped", "a\nb\n\n", "a\\nb\\n\n"},
      {"an empty message is an empty line", "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::CapturedLog log;
    logLine(c.message);
    const std::string text = log.text();
    // The stamp is 20 characters, 10 + 1 + 8 + 1, and substr throws on a shorter text, so the
    // length is asserted first.
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), c.want);
  }
}

TEST(Log, PrintLineEscapesItsWholeMessage) {
  // Text still buffered here would otherwise be flushed into the file after the redirect.
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::string path = fake::tempPattern("wgk-print");
  const int fd = ::mkstemp(path.data());
  ::dup2(fd, STDOUT_FILENO);
  printLine("Error unmarshaling JSON: \x1b]0;x\x07\n");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text(256, '\0');
  // The descriptor shares its offset with the redirected output and now stands past the text, so
  // the read names offset 0.
  text.resize(static_cast<std::size_t>(::pread(fd, text.data(), text.size(), 0)));
  ::close(fd);
  ::unlink(path.c_str());
  EXPECT_EQ(text, "Error unmarshaling JSON: \\x1b]0;x\\x07\\n\n");
}

}  // namespace
}  // namespace wgk
