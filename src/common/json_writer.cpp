#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace wgk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  out.push_back(kHex[(code >> 12) & 0xf]);
  out.push_back(kHex[(code >> 8) & 0xf]);
  out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its first byte does not
// begin one (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated).
std::size_t validSequenceLength(std::string_view text, unsigned& code) {
  auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length;
  unsigned low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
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
  code = b0 & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  return length;
}

// to_chars writes exponents with at least two digits ("e-07"); JSON readers and people expect
// the shortest form.
void appendWithShortExponent(std::string& out, std::string_view text) {
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, e + 2));  // mantissa, 'e' and the sign
  auto digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

}  // namespace

Status appendJsonNumber(std::string& out, double value) {
  if (std::isnan(value)) return fail("json: unsupported value: NaN");
  if (std::isinf(value))
    return fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double magnitude = std::fabs(value);
  auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21))
                    ? std::chars_format::scientific
                    : std::chars_format::fixed;
  // The longest shortest fixed form below 1e21 is "-0." plus 6 zeros and 17 digits; scientific
  // forms are shorter.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return fail("json: unsupported value");
  appendWithShortExponent(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  return ok();
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, byte);
          break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t length = validSequenceLength(text.substr(i), code);
    if (length == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
}

}  // namespace wgk
