#include "common/key.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wgk {
namespace {

// Bytes 0, 1, ..., 31.
constexpr std::string_view kCountingKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

WireGuardKey countingKey() {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string withBody(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::string(suffix);
}

// Error offsets follow the widely used strict padded decoder, which reads quanta of four symbols
// and skips CR and LF (which still count in the offset):
//
//   where decoding stops                         reported offset
//   a byte outside the alphabet (not CR/LF/"=")  that byte
//   "=" as the 1st or 2nd symbol of a quantum    that "="
//   "=" as the 3rd symbol, input ends after it   the input's length
//   "=" as the 3rd symbol, next is not "="       the byte before that one
//   anything but CR/LF after the padding         that byte
//   input ends after j = 1..3 symbols, no "="    the input's length minus j
//
// so a text cut short reports where its last quantum began, unless CR/LF stand inside that
// quantum ("AB\nC" reports byte 1, not 0).
TEST(ParseKey, Table) {
  const std::string body = std::string(kCountingKey.substr(0, 43));  // without the "="
  struct Case {
    std::string name;
    std::string input;
    std::string wantError = {};  // empty: must decode to the counting key
  };
  const Case cases[] = {
      {"canonical", std::string(kCountingKey), ""},
      {"trailing CRLF", body + "=\r\n", ""},
      {"CR and LF anywhere", "\r\n" + body.substr(0, 10) + "\n\n" + body.substr(10) + "\r=\n", ""},
      {"non-zero trailing bits", body.substr(0, 42) + "9=", ""},

      {"empty", "", "invalid key length: 0 bytes, want 32"},
      {"only newlines", "\r\n\n", "invalid key length: 0 bytes, want 32"},
      {"31 bytes",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "invalid key length: 31 bytes, want 32"},
      {"36 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj",
       "invalid key length: 36 bytes, want 32"},
      {"one byte", "AA==\n", "invalid key length: 1 bytes, want 32"},

      {"missing padding", body, "illegal base64 data at input byte 40"},
      {"three symbols", "abc", "illegal base64 data at input byte 0"},
      {"one symbol after a quantum", "AAAA\nA", "illegal base64 data at input byte 5"},
      {"newline inside a cut quantum", "AB\nC", "illegal base64 data at input byte 1"},
      {"trailing newline does not move it", body + "\n", "illegal base64 data at input byte 41"},
      {"space",
       "AAEC AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "illegal base64 data at input byte 4"},
      {"offset counts newlines",
       "\r\nAAEC AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "illegal base64 data at input byte 6"},
      {"url-safe alphabet", withBody(body.substr(0, 20), "-" + body.substr(21) + "="),
       "illegal base64 data at input byte 20"},
      {"non-ASCII byte", "AAAA\xff", "illegal base64 data at input byte 4"},
      {"NUL byte", std::string("AAAA\0AAA", 8), "illegal base64 data at input byte 4"},
      {"padding first", "=AAA", "illegal base64 data at input byte 0"},
      {"padding second", "A===", "illegal base64 data at input byte 1"},
      {"single pad after two symbols", "AA=", "illegal base64 data at input byte 3"},
      {"single pad after two symbols, newline", "AA=\r\n", "illegal base64 data at input byte 5"},
      {"symbol after first pad", "AA=A", "illegal base64 data at input byte 2"},
      {"symbol after first pad and newline", "AA=\nA", "illegal base64 data at input byte 3"},
      {"extra padding", body + "==", "illegal base64 data at input byte 44"},
      {"data after padding", std::string(kCountingKey) + "\nAAAA",
       "illegal base64 data at input byte 45"},
      {"two keys", std::string(kCountingKey) + std::string(kCountingKey),
       "illegal base64 data at input byte 44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parseKey(c.input);
    if (c.wantError.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().text;
      EXPECT_EQ(*key, countingKey());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().text, c.wantError);
    }
  }
}

TEST(KeyToString, RoundTrip) {
  EXPECT_EQ(keyToString(countingKey()), kCountingKey);
  WireGuardKey ones;
  ones.bytes.fill(0xff);
  EXPECT_EQ(keyToString(ones), "//////////////////////////////////////////8=");

  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    WireGuardKey key;
    for (auto& b : key.bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = keyToString(key);
    ASSERT_EQ(text.size(), 44u);
    auto back = parseKey(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, key) << text;
  }
}

}  // namespace
}  // namespace wgk
