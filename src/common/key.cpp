#include "common/key.hpp"

#include <string>

namespace wgk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

bool isNewline(char c) {
  return c == '\r' || c == '\n';
}

tl::unexpected<Error> corruptAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// Standard padded base64, decoded one quantum of four symbols at a time with CR and LF skipped,
// and every error placed where the widely used strict decoders place it, so a key text that one
// tool rejects is rejected here with the same offset. Non-zero bits after the last full byte are
// accepted: they belong to the text, not the key.
Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t quantum[4] = {0, 0, 0, 0};
    int symbols = 0;
    bool last = false;
    while (symbols < 4) {
      if (si == src.size()) {
        if (symbols == 0) return out;
        // A quantum cut short without its padding is reported where its symbols began, counted
        // back from the end (newlines among them do not move the offset).
        return corruptAt(si - symbols);
      }
      const char in = src[si++];
      const std::uint8_t value = kDecode[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        quantum[symbols++] = value;
        continue;
      }
      if (isNewline(in)) continue;
      if (in != '=') return corruptAt(si - 1);
      // Padding: only after two or three symbols, and two "=" after two.
      if (symbols < 2) return corruptAt(si - 1);
      if (symbols == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corruptAt(src.size());
        if (src[si] != '=') return corruptAt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corruptAt(si);
      last = true;
      break;
    }
    const std::uint32_t bits = std::uint32_t{quantum[0]} << 18 | std::uint32_t{quantum[1]} << 12 |
                               std::uint32_t{quantum[2]} << 6 | std::uint32_t{quantum[3]};
    out.push_back(static_cast<char>(bits >> 16));
    if (symbols >= 3) out.push_back(static_cast<char>(bits >> 8));
    if (symbols == 4) out.push_back(static_cast<char>(bits));
    if (last) break;
  }
  return out;
}

// The form nearly every key text has, 43 symbols and the "=", straight into the key; any other
// text takes the general decoder, which alone places errors.
bool decodeCanonical(std::string_view text, WireGuardKey& key) {
  if (text.size() != 44 || text[43] != '=') return false;
  std::uint32_t seen = 0;
  auto symbol = [&](std::size_t i) {
    const std::uint32_t value = kDecode[static_cast<unsigned char>(text[i])];
    seen |= value;
    return value;
  };
  auto& out = key.bytes;
  for (std::size_t q = 0; q < 10; ++q) {
    const std::uint32_t bits =
        symbol(4 * q) << 18 | symbol(4 * q + 1) << 12 | symbol(4 * q + 2) << 6 | symbol(4 * q + 3);
    out[3 * q] = static_cast<std::uint8_t>(bits >> 16);
    out[3 * q + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[3 * q + 2] = static_cast<std::uint8_t>(bits);
  }
  const std::uint32_t bits = symbol(40) << 18 | symbol(41) << 12 | symbol(42) << 6;
  out[30] = static_cast<std::uint8_t>(bits >> 16);
  out[31] = static_cast<std::uint8_t>(bits >> 8);
  return seen < 64;  // else kInvalid was among them
}

}  // namespace

void keyToChars(const WireGuardKey& key, char* out) {
  const auto& b = key.bytes;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    *out++ = kAlphabet[v >> 18 & 63];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = kAlphabet[v & 63];
  }
  // 32 = 10 * 3 + 2: one final quantum of two bytes.
  const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8;
  *out++ = kAlphabet[v >> 18 & 63];
  *out++ = kAlphabet[v >> 12 & 63];
  *out++ = kAlphabet[v >> 6 & 63];
  *out = '=';
}

std::string keyToString(const WireGuardKey& key) {
  std::string text(kKeyTextSize, '\0');
  keyToChars(key, text.data());
  return text;
}

Result<WireGuardKey> parseKey(std::string_view text) {
  if (WireGuardKey key; decodeCanonical(text, key)) return key;
  auto decoded = decodeBase64(text);
  if (!decoded) return tl::unexpected(decoded.error());
  WireGuardKey key;
  if (decoded->size() != key.bytes.size()) {
    return fail("invalid key length: " + std::to_string(decoded->size()) + " bytes, want 32");
  }
  std::memcpy(key.bytes.data(), decoded->data(), key.bytes.size());
  return key;
}

}  // namespace wgk
