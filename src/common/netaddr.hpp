#pragma once

#include <array>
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

// The same prefix with its host bits cleared.
IpPrefix networkOf(const IpPrefix& prefix);

// "a.b.c.d/n" as text (IPv6 in its canonical short form).
std::string prefixToString(const IpPrefix& prefix);

// Interface address text: address-and-prefix, optionally a space and a label; further
// space-separated parts are ignored.
struct InterfaceAddress {
  IpPrefix prefix;
  std::string label;  // empty when none
};
Result<InterfaceAddress> parseInterfaceAddress(std::string_view text);

}  // namespace wgk
