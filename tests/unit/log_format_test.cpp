#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "fake_device.hpp"

namespace wgk {
namespace {

// Sets WGKEEPER_LOG_FORMAT for a scope and puts the stamped format back after it.
class LogFormat {
 public:
  explicit LogFormat(std::optional<std::string> value) : env_("WGKEEPER_LOG_FORMAT", value) {
    status_ = configureLogFormat();
  }
  ~LogFormat() {
    fake::ScopedEnv unset("WGKEEPER_LOG_FORMAT", std::nullopt);
    (void)configureLogFormat();
  }
  const Status& status() const { return status_; }

 private:
  fake::ScopedEnv env_;
  Status status_;
};

using LogFn = void (*)(std::string_view);

struct Written {
  LogFn log;
  std::string message;
  std::string journal;  // the whole line in the journal format
  std::string plain;    // the line after its stamp in the plain format
};

const std::vector<Written>& writtenCases() {
  static const std::vector<Written> cases = {
      {logLine, "Starting server on :8080", "<6>Starting server on :8080\n",
       "Starting server on :8080\n"},
      {logWarning, "Failed to report peer bandwidth: timeout",
       "<4>Failed to report peer bandwidth: timeout\n",
       "Failed to report peer bandwidth: timeout\n"},
      {logFatal, "Failed to load configuration: x", "<3>Failed to load configuration: x\n",
       "Failed to load configuration: x\n"},
      // The message's own final line feed ends the line; others are escaped, so a text from
      // outside cannot start a line with a priority of its own.
      {logLine, "already exists\n", "<6>already exists\n", "already exists\n"},
      {logLine, "wireguard-go: a\n<3>b", "<6>wireguard-go: a\\n<3>b\n", "wireguard-go: a\\n<3>b\n"},
      {logWarning, "", "<4>\n", "\n"},
  };
  return cases;
}

TEST(LogFormat, JournalLinesCarryTheirPriorityAndNoStamp) {
  LogFormat format("journal");
  ASSERT_TRUE(format.status());
  for (const Written& c : writtenCases()) {
    SCOPED_TRACE(c.message);
    fake::CapturedLog log;
    c.log(c.message);
    EXPECT_EQ(log.text(), c.journal);
  }
}

// "YYYY/MM/DD HH:MM:SS ": digits where the pattern has 9, the rest as it stands.
bool stamped(std::string_view text) {
  constexpr std::string_view kPattern = "9999/99/99 99:99:99 ";
  if (text.size() < kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == '9' ? !digit : text[i] != kPattern[i]) return false;
  }
  return true;
}

TEST(LogFormat, PlainLinesAreStampedWhateverTheirPriority) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    LogFormat format(value);
    ASSERT_TRUE(format.status());
    for (const Written& c : writtenCases()) {
      SCOPED_TRACE(c.message);
      fake::CapturedLog log;
      c.log(c.message);
      const std::string text = log.text();
      ASSERT_GE(text.size(), 20u);
      EXPECT_TRUE(stamped(text)) << text;
      EXPECT_EQ(text.substr(20), c.plain);
    }
  }
}

TEST(LogFormat, AnUnknownFormatIsRefusedAndChangesNothing) {
  for (std::string value : {"json", "Journal", "journal "}) {
    SCOPED_TRACE(value);
    LogFormat format(value);
    ASSERT_FALSE(format.status());
    EXPECT_EQ(format.status().error().text,
              "WGKEEPER_LOG_FORMAT must be journal, not \"" + value + "\"");
    fake::CapturedLog log;
    logWarning("still stamped");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"still stamped"});
    EXPECT_NE(log.text().substr(0, 1), "<");
  }
}

}  // namespace
}  // namespace wgk
