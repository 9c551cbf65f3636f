#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// A 32-byte WireGuard key (private or public).
struct WireGuardKey {
  std::array<std::uint8_t, 32> bytes{};

  friend bool operator==(const WireGuardKey&, const WireGuardKey&) = default;
};

// Standard base64 with "=" padding: 44 characters.
std::string keyToString(const WireGuardKey& key);
inline constexpr std::size_t kKeyTextSize = 44;
// The same text written to out[0..43], for callers that write many keys into one buffer.
void keyToChars(const WireGuardKey& key, char* out);

// Skips CR and LF anywhere, requires the padding; errors "illegal base64 data at input byte N"
// or a message giving the decoded length when it is not 32.
Result<WireGuardKey> parseKey(std::string_view text);

struct WireGuardKeyHash {
  std::size_t operator()(const WireGuardKey& key) const noexcept {
    // Keys are uniformly random, so any 8 of their bytes make a good hash.
    std::size_t h;
    std::memcpy(&h, key.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace wgk
