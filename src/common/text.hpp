#pragma once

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

}  // namespace wgk
