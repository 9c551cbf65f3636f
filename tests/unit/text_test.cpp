/*
 * Checks parseDecimal against a table of texts and bounds: plain digits up to the bound give a
 * number, leading zeros included, while empty text, signs, spaces and trailing letters give
 * nothing.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wgk {
namespace {

TEST(ParseDecimal, DigitsUpToTheBoundElseNothing) {
  struct Case {
    std::string text;
    unsigned short max;
    std::optional<unsigned short> want;
  };
  const std::vector<Case> cases = {
      {"0", 65535, 0},
      {"00080", 65535, 80},
      {"65535", 65535, 65535},
      {"65536", 65535, {}},
      {"99999999999", 65535, {}},
      {"129", 128, {}},
      {"128", 128, 128},
      {"", 65535, {}},
      {"-1", 65535, {}},
      {"+1", 65535, {}},
      {" 1", 65535, {}},
      {"1x", 65535, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal(std::string_view(c.text), c.max), c.want);
  }
  // Without a bound the type's own maximum is the limit: one above it gives nothing, not a wrapped
  // 0.
  EXPECT_EQ(parseDecimal<unsigned long long>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parseDecimal<unsigned long long>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace wgk
