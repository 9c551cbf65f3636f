/*
 * Checks the exact text that appendJsonNumber and appendJsonString add to a string, using tables
 * of inputs and expected output. Finite doubles must give a short decimal that parses back to the
 * same value, while NaN and the infinities must give an error naming the value. Strings must come
 * out quoted, with escapes where needed and a replacement for bytes that are not valid UTF-8.
 * SCOPED_TRACE ties a failure to its row.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace wgk {
namespace {

TEST(JsonWriterTest, NumbersAreShortestAndSwitchToExponentOutsideTheDecimalRange) {
  struct Case {
    double value;
    std::string want;
  };
  // Plain decimals cover magnitudes from 1e-6 up to, but not including, 1e21. So 2^-20 (about
  // 9.54e-7) takes an exponent, while three times that (about 2.86e-6) does not. Exponents carry a
  // sign and no padding zeros.
  const Case cases[] = {
      {0x1p-20, "9.5367431640625e-7"},  // one byte in mebibytes
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-7, "1e-7"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {999999999999999900000.0, "999999999999999900000"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {3 * 0x1p-20, "0.00000286102294921875"},
      {4294967295 * 0x1p-20, "4095.9999990463257"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The existing "x" must survive, which shows that the number is appended.
    std::string out = "x";
    ASSERT_TRUE(appendJsonNumber(out, c.value));
    EXPECT_EQ(out, "x" + c.want);
    // Checks the table itself by parsing the expected text back. Since 0.0 == -0.0, only the text
    // comparison covers the sign of "-0".
    EXPECT_EQ(std::strtod(c.want.c_str(), nullptr), c.value);
  }
}

TEST(JsonWriterTest, NonFiniteNumbersAreRejected) {
  struct Case {
    double value;
    std::string wantError;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantError);
    std::string out;
    auto status = appendJsonNumber(out, c.value);
    // Stops here on success, because error() needs a failed status.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, c.wantError);
  }
}

TEST(JsonWriterTest, StringsEscapeControlHtmlAndInvalidUtf8) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "AAAA+/0=", R"("AAAA+/0=")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete is printable", "\x7f", "\"\x7f\""},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"valid multibyte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"bad byte then valid", "\xe2\x28\xa1", R"("\ufffd(\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace wgk
