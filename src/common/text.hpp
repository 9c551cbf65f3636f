#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace wgk {

// ASCII only, whatever the locale: the texts read here are protocol texts.
inline constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline constexpr bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of one hexadecimal digit, or -1 for any other byte.
inline constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

// A number written in ASCII digits alone (no sign, no space, leading zeros allowed) that is at
// most `max`; nothing for any other text, without overflowing on a long one.
template <class T>
constexpr std::optional<T> parseDecimal(std::string_view text,
                                        T max = std::numeric_limits<T>::max()) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The text without spaces, tabs, CRs and LFs at either end.
inline constexpr std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Length of the well-formed UTF-8 sequence at the start of `text` with its code point in
// `code`, or 0 when its first byte begins none (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, truncated, or empty text).
std::size_t utf8SequenceLength(std::string_view text, std::uint32_t& code);

}  // namespace wgk
