/*
 * Appends JSON numbers and strings to a caller's string. A number takes the shortest digits that
 * read back to the same double, and its magnitude decides between plain decimal and exponent form.
 * A string is copied in runs, broken only where a byte needs an escape or a closer look. Numbers
 * that JSON cannot express return an error and leave the output as it was.
 */
#include "common/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/text.hpp"

namespace wgk {
namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  out.push_back(kHexDigits[(code >> 12) & 0xf]);
  out.push_back(kHexDigits[(code >> 8) & 0xf]);
  out.push_back(kHexDigits[(code >> 4) & 0xf]);
  out.push_back(kHexDigits[code & 0xf]);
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
  // from_chars accepts a '-' but no '+', so the plus is stepped over.
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  if (!plain) {
    // Passing the exponent through an int drops its padding: "1e-07" is written as "1e-7".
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
    // For "1.5e-05" four zeros go between the point and the digits: 0.000015.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    return;
  }
  auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  // "1.5e+03" has two digits for four integer places and becomes 1500; "1.2345e+02" is split after
  // three digits into 123.45.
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
  // Zero lies below the limit for plain decimal and would otherwise come out in exponent form.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return ok();
  }
  double magnitude = std::fabs(value);
  char buffer[32];  // "-d.dddddddddddddddde-ddd" at most
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fail("json: unsupported value");
  // The lower limit is inclusive and the upper one is not: 1e-6 is written as 0.000001, but 1e21
  // as 1e+21.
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
    // The run may have reached the end of the text, leaving no byte to look at.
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
    std::uint32_t code = 0;
    std::size_t length = utf8SequenceLength(text.substr(i), code);
    if (length == 0) {
      // Each malformed byte gets its own escape, and the next byte is examined afresh.
      out.append("\\ufffd");
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // JSON allows both separators unescaped, but older JavaScript treats them as line ends
      // within string literals.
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
