#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "agent/reload.hpp"

namespace wgk {
namespace {

TEST(ReloadSignalSetting, Values) {
  struct Case {
    std::string value;
    std::optional<int> want;
    std::string wantError;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"HUP", SIGHUP, ""},
      {"SIGHUP", SIGHUP, ""},
      {"hup", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"hup\""},
      {"USR1", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"USR1\""},
      {"1", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \"1\""},
      {" HUP", std::nullopt, "WGKEEPER_RELOAD_SIGNAL must be HUP, not \" HUP\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    auto got = reloadSignalSetting(c.value);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.wantError);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace wgk
