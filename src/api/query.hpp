#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wgk {

// One key/value pair of a decoded query, in the order the query gives them.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a raw query (the part after "?"): pairs split on "&", key and value split on
// the first "=", "+" is a space, percent escapes decoded. A pair holding ";" or a bad percent
// escape is dropped, as is an empty pair.
QueryPairs parseQuery(std::string_view rawQuery);

// The first value given for `key`, if any.
std::optional<std::string> firstQueryValue(const QueryPairs& pairs, std::string_view key);

// firstQueryValue(parseQuery(rawQuery), key), decoding only what it must: the pairs' keys until
// the first one that matches with a value that decodes.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

// A request target split into its decoded path and its raw query.
struct RequestTarget {
  std::string path;      // percent escapes decoded; "+" stays itself
  std::string rawQuery;  // after the first "?", not decoded
};

// Origin form ("/p?q") and absolute form ("http://host/p?q", whose authority plays no part).
// Fails on any other form ("*", authority form) and on a bad percent escape in the path.
Result<RequestTarget> parseRequestTarget(std::string_view target);

// Percent-encodes what may not stand in a URL path as it is, so a decoded path can be sent back.
std::string escapePath(std::string_view path);

}  // namespace wgk
