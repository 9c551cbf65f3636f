/*
 * Decodes one multi-byte UTF-8 sequence: the lead byte fixes the length and the second byte's
 * range, then the payload bits are joined. On failure `code` is left untouched.
 */
#include "common/text.hpp"

namespace wgk {
namespace {

constexpr bool isContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::uint32_t& code) {
  if (text.empty()) return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length;
  unsigned low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    // E0 with a second byte below A0 would be overlong; ED with one above 9F would be a surrogate.
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  // Strips the length marker from the lead byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  code = b0 & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  return length;
}

}  // namespace wgk
