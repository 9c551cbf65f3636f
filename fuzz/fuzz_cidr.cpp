// Address-and-prefix text (allowed networks) and interface address text (ipAddress).

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/netaddr.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

void checkPrefix(std::string_view text, const IpPrefix& prefix) {
  FUZZ_CHECK(prefix.family == AF_INET || prefix.family == AF_INET6, printable(text));
  FUZZ_CHECK(prefix.prefixLen <= (prefix.family == AF_INET ? 32 : 128), printable(text));

  // The canonical text reads back to the same prefix, and is its own canonical text.
  const std::string canonical = prefixToString(prefix);
  auto back = parseCIDR(canonical);
  FUZZ_CHECK(back && *back == prefix, printable(text) + " -> " + canonical);
  FUZZ_CHECK(prefixToString(*back) == canonical, canonical);

  // The network: host bits clear, contains the address, and is its own network.
  const IpPrefix network = networkOf(prefix);
  FUZZ_CHECK(networkOf(network) == network, canonical);
  const std::size_t bytes = prefix.family == AF_INET ? 4 : 16;
  for (std::size_t bit = 0; bit < bytes * 8; ++bit) {
    const bool set = network.addr[bit / 8] >> (7 - bit % 8) & 1;
    const bool was = prefix.addr[bit / 8] >> (7 - bit % 8) & 1;
    FUZZ_CHECK(bit < prefix.prefixLen ? set == was : !set, canonical);
  }
  for (std::size_t i = bytes; i < 16; ++i) FUZZ_CHECK(prefix.addr[i] == 0, canonical);

  // IPv4 text is exactly what the C library reads as IPv4 (which refuses leading zeros too).
  const std::string address(text.substr(0, text.find('/')));
  if (address.find('\0') == std::string::npos) {
    std::uint8_t buf[16];
    const bool libcV4 = ::inet_pton(AF_INET, address.c_str(), buf) == 1;
    FUZZ_CHECK(libcV4 == (prefix.family == AF_INET), printable(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);

  auto prefix = parseCIDR(text);
  if (prefix) {
    checkPrefix(text, *prefix);
  } else {
    FUZZ_CHECK(prefix.error().text == "invalid CIDR address: " + std::string(text),
               printable(prefix.error().text));
  }

  // Interface address text: the part before the first space is address-and-prefix text.
  auto address = parseInterfaceAddress(text);
  const std::string_view first = text.substr(0, text.find(' '));
  auto firstPrefix = parseCIDR(first);
  FUZZ_CHECK(address.has_value() == firstPrefix.has_value(), printable(text));
  if (!address) {
    FUZZ_CHECK(address.error().text == firstPrefix.error().text, printable(text));
    return 0;
  }
  FUZZ_CHECK(address->prefix == *firstPrefix, printable(text));
  FUZZ_CHECK(address->label.find(' ') == std::string::npos, printable(text));
  if (first.size() == text.size()) FUZZ_CHECK(address->label.empty(), printable(text));
  return 0;
}
