#include "common/json_writer.hpp"

#include <array>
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

// A table rather than comparisons: key text is random, so per-byte branches mispredict.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (unsigned byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (unsigned char special : {'"', '\\', '<', '>', '&'}) plain[special] = false;
  return plain;
}();

bool needsNoEscape(unsigned char byte) {
  return kPlainByte[byte];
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

// `scientific` is to_chars' shortest exponent form ("-1.2345e-07"): the shortest digits that read
// back to the value. Plain decimal is built from those digits rather than by to_chars' fixed form,
// which prints large values exactly ("999999999999999868928" instead of "999999999999999900000").
void appendDecimal(std::string& out, std::string_view scientific, bool plain) {
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string_view exponentText = scientific.substr(e + 1);
  int exponent = 0;
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  if (!plain) {
    out.append(mantissa).push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char digits[8];
    auto end =
        std::to_chars(digits, digits + sizeof digits, exponent < 0 ? -exponent : exponent).ptr;
    out.append(digits, end);
    return;
  }
  // The significant digits without the point: at most 17.
  char digitBuffer[24];
  std::size_t digitCount = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuffer[digitCount++] = c;
  }
  std::string_view digits(digitBuffer, digitCount);
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    return;
  }
  auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out.append(digits).append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits.substr(0, integerDigits)).push_back('.');
    out.append(digits.substr(integerDigits));
  }
}

}  // namespace

Status appendJsonNumber(std::string& out, double value) {
  if (std::isnan(value)) return fail("json: unsupported value: NaN");
  if (std::isinf(value))
    return fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return ok();
  }
  double magnitude = std::fabs(value);
  char buffer[32];  // "-d.dddddddddddddddde-ddd" at most
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fail("json: unsupported value");
  appendDecimal(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)),
                magnitude >= 1e-6 && magnitude < 1e21);
  return ok();
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy runs that need no escaping in one go: most texts (key text above all) are one run.
    std::size_t run = i;
    while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;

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
        default:
          appendUnicodeEscape(out, byte);  // other controls, '<', '>', '&'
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
      out.append(text, i, length);
      i += length;
    }
  }
  out.push_back('"');
}

}  // namespace wgk
