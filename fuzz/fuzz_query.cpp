// Request targets and their queries, as the router and the remove handler read them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/query.hpp"
#include "api/router.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

std::string escapeAll(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);

  // Any decoded pairs, escaped again in full, decode to themselves.
  const QueryPairs pairs = parseQuery(text);
  std::string encoded;
  for (const auto& [key, value] : pairs) {
    if (!encoded.empty()) encoded.push_back('&');
    encoded += escapeAll(key) + "=" + escapeAll(value);
  }
  FUZZ_CHECK(parseQuery(encoded) == pairs, printable(encoded));
  if (auto first = firstQueryValue(pairs, "public_key")) {
    bool found = false;
    for (const auto& [key, value] : pairs) found = found || (key == "public_key" && value == *first);
    FUZZ_CHECK(found, "first value not among the pairs");
  }

  auto target = parseRequestTarget(text);
  if (!target) {
    FUZZ_CHECK(target.error().text == "invalid request target" ||
                   target.error().text == "invalid URL escape in request path",
               target.error().text);
    return 0;
  }
  // What the router sends back in a redirect reads as the path it meant.
  const std::string clean = cleanPath(target->path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', printable(clean));
  FUZZ_CHECK(cleanPath(clean) == clean, printable(clean));
  auto back = parseRequestTarget(escapePath(clean));
  FUZZ_CHECK(back && back->path == clean && back->rawQuery.empty(), printable(clean));
  if (!target->path.empty() && target->path.front() == '/') {
    auto same = parseRequestTarget(escapePath(target->path));
    FUZZ_CHECK(same && same->path == target->path, printable(target->path));
  }
  return 0;
}
