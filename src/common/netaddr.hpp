#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// An address with a prefix length. IPv4 uses the first 4 bytes of `addr`.
struct IpPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefixLen = 0;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// Exactly "address/prefix"; errors "invalid CIDR address: " + text.
Result<IpPrefix> parseCIDR(std::string_view text);

// The network bits of byte `index` of an address under a prefix of `prefixLen` bits.
constexpr std::uint8_t prefixByteMask(int prefixLen, std::size_t index) {
  const int keep = prefixLen - static_cast<int>(index * 8);
  return keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
}

// The same prefix with its host bits cleared.
IpPrefix networkOf(const IpPrefix& prefix);

// "a.b.c.d/n" as text (IPv6 in its canonical short form).
std::string prefixToString(const IpPrefix& prefix);
// The same text written at `out`, which has room for kMaxPrefixText; returns its end.
inline constexpr std::size_t kMaxPrefixText = 44;  // "ffff:...:ffff/128" is 43
char* prefixToChars(const IpPrefix& prefix, char* out);

// Where a peer is reached: an address (IPv4 in the first 4 bytes) and a UDP port.
struct PeerEndpoint {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;

  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

// Exactly "192.0.2.1:51820" or "[2001:db8::1]:51820", as devices report them; nothing for any
// other text (a zone, a name, a missing or zero port).
std::optional<PeerEndpoint> parseEndpoint(std::string_view text);

// The same text back: "a.b.c.d:port" or "[v6]:port", IPv6 in its canonical short form.
std::string endpointToString(const PeerEndpoint& endpoint);

// Interface address text: address-and-prefix, optionally a space and a label; further
// space-separated parts are ignored.
struct InterfaceAddress {
  IpPrefix prefix;
  std::string label;  // empty when none
};
Result<InterfaceAddress> parseInterfaceAddress(std::string_view text);

}  // namespace wgk
