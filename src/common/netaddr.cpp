/*
 * Turns prefixes, endpoints and interface addresses from text into byte arrays and back. The
 * parsers try the strict dotted-quad reader or inet_pton and set the family once an address form
 * has matched; the printers then branch on that family and treat anything but AF_INET as IPv6. The
 * printing helpers write at the caller's pointer without a terminator or bounds check and return
 * the new end, so calls chain and the caller must supply enough room.
 */
#include "common/netaddr.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>

#include "common/text.hpp"

namespace wgk {
namespace {

// Dotted quad, each part 0-255 written without leading zeros. inet_pton's treatment of "010" is
// not something to depend on: elsewhere it has meant octal.
bool parseIPv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && isDigit(text[digits])) {
      // A fourth digit fails here, so value stays at 999 or below and cannot overflow.
      if (digits == 3) return false;
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return false;
    // Bytes go out before the later parts are checked, so a failed parse can leave some behind:
    // "1::" stores 1 and then stops at the colon. In parseCIDR a successful parseIPv6 overwrites
    // all 16 bytes.
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Anything after the fourth part fails, such as the ".5" of "1.2.3.4.5".
  return text.empty();
}

bool parseIPv6(std::string_view text, std::uint8_t* out) {
  // Only the characters of plain IPv6 text reach inet_pton, which rules out zones ("%eth0"),
  // brackets, spaces and NUL bytes that would cut the C string short.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  return ::inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

// Decimal, any number of leading zeros; values past `max` fail without overflowing.
bool parsePrefixLength(std::string_view text, int max, std::uint8_t* out) {
  std::optional<int> value = parseDecimal(text, max);
  if (!value) return false;
  *out = static_cast<std::uint8_t>(*value);
  return true;
}

char* ipv4ToChars(const std::uint8_t* a, char* out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = std::to_chars(out, out + 3, a[i]).ptr;
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros, the longest run (first on a tie) of two or more
// zero groups as "::", and dotted-quad tail only for IPv4-mapped addresses.
char* ipv6ToChars(const std::array<std::uint8_t, 16>& a, char* out) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0 && groups[5] == 0xffff;
  int count = mapped ? 6 : 8;

  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < count;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < count && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  for (int i = 0; i < count; ++i) {
    if (i == bestStart) {
      *out++ = ':';
      *out++ = ':';
      // The loop's own ++i steps over the last zero group. For 2001:db8::1 the run starts at 2
      // with length 5, so i goes to 6 and then to group 7.
      i += bestLen - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon. Testing i first keeps out[-1] from
    // reading before the buffer.
    if (i > 0 && out[-1] != ':') *out++ = ':';
    out = std::to_chars(out, out + 4, groups[i], 16).ptr;
  }
  if (mapped) {
    if (out[-1] != ':') *out++ = ':';
    out = ipv4ToChars(a.data() + 12, out);
  }
  return out;
}

}  // namespace

Result<IpPrefix> parseCIDR(std::string_view text) {
  auto invalid = [&] { return fail("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view address = text.substr(0, slash);
  std::string_view length = text.substr(slash + 1);

  IpPrefix prefix;
  if (parseIPv4(address, prefix.addr.data())) {
    prefix.family = AF_INET;
    if (!parsePrefixLength(length, 32, &prefix.prefixLen)) return invalid();
  } else if (parseIPv6(address, prefix.addr.data())) {
    prefix.family = AF_INET6;
    if (!parsePrefixLength(length, 128, &prefix.prefixLen)) return invalid();
  } else {
    return invalid();
  }
  return prefix;
}

IpPrefix networkOf(const IpPrefix& prefix) {
  IpPrefix network = prefix;
  size_t size = prefix.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < size; ++i) network.addr[i] &= prefixByteMask(prefix.prefixLen, i);
  return network;
}

char* prefixToChars(const IpPrefix& prefix, char* out) {
  out = prefix.family == AF_INET ? ipv4ToChars(prefix.addr.data(), out)
                                 : ipv6ToChars(prefix.addr, out);
  *out++ = '/';
  return std::to_chars(out, out + 3, prefix.prefixLen).ptr;
}

std::string prefixToString(const IpPrefix& prefix) {
  char text[kMaxPrefixText];
  return std::string(text, prefixToChars(prefix, text));
}

std::optional<PeerEndpoint> parseEndpoint(std::string_view text) {
  // The last colon splits off the port, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  // Digits only: parseDecimal's leading zeros are fine, signs and spaces are not.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  for (char c : portText) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::optional<int> port = parseDecimal(portText, 65535);
  if (!port || *port == 0) return std::nullopt;
  PeerEndpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (!parseIPv6(host.substr(1, host.size() - 2), endpoint.addr.data())) return std::nullopt;
    endpoint.family = AF_INET6;
    return endpoint;
  }
  // IPv6 without brackets ends up here and fails: "::1:80" splits into host "::1" and port 80.
  if (!parseIPv4(host, endpoint.addr.data())) return std::nullopt;
  endpoint.family = AF_INET;
  return endpoint;
}

std::string endpointToString(const PeerEndpoint& endpoint) {
  // The longest text takes 47 characters: 39 of address, two brackets, a colon and five port
  // digits.
  char text[kMaxPrefixText + 8];
  char* out = text;
  if (endpoint.family == AF_INET) {
    out = ipv4ToChars(endpoint.addr.data(), out);
  } else {
    *out++ = '[';
    out = ipv6ToChars(endpoint.addr, out);
    *out++ = ']';
  }
  *out++ = ':';
  out = std::to_chars(out, out + 5, endpoint.port).ptr;
  return std::string(text, out);
}

Result<InterfaceAddress> parseInterfaceAddress(std::string_view text) {
  size_t space = text.find(' ');
  // Without a space, find gives npos and substr takes the whole text.
  auto parsed = parseCIDR(text.substr(0, space));
  if (!parsed) return tl::unexpected(parsed.error());
  InterfaceAddress address{*parsed, {}};
  if (space != std::string_view::npos) {
    std::string_view rest = text.substr(space + 1);
    // The label ends at the next space, so two spaces after the prefix give an empty label.
    address.label = std::string(rest.substr(0, rest.find(' ')));
  }
  return address;
}

}  // namespace wgk
