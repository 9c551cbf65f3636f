#include "api/query.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace wgk {

namespace {

// Decodes percent escapes, and "+" as a space when `plusIsSpace`; nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain runs, nearly all of a text, go in whole.
    std::size_t end = i;
    while (end < text.size() && text[end] != '%' && !(plusIsSpace && text[end] == '+')) ++end;
    out.append(text, i, end - i);
    if (end == text.size()) break;
    i = end;
    if (text[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

namespace {

// Each pair of a raw query in order, its key and value still encoded, until `visit` says stop.
// A ";" used to separate pairs too; dropping such pairs keeps two parsers from disagreeing.
template <class Visit>
void forEachRawPair(std::string_view rawQuery, Visit visit) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!visit(pair.substr(0, eq), rawValue)) return;
  }
}

}  // namespace

QueryPairs parseQuery(std::string_view rawQuery) {
  QueryPairs pairs;
  forEachRawPair(rawQuery, [&](std::string_view rawKey, std::string_view rawValue) {
    auto key = unescape(rawKey, true);
    auto value = unescape(rawValue, true);
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    return true;
  });
  return pairs;
}

std::optional<std::string> firstQueryValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string> found;
  forEachRawPair(rawQuery, [&](std::string_view rawKey, std::string_view rawValue) {
    // A key with nothing to decode is compared as it is.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != key) return true;
    } else if (auto decoded = unescape(rawKey, true); !decoded || *decoded != key) {
      return true;
    }
    found = unescape(rawValue, true);
    return !found;
  });
  return found;
}

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path; only the path matters here.
    size_t colon = rest.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; scheme && i < colon; ++i) scheme = isSchemeChar(rest[i], i == 0);
    if (!scheme || rest.substr(colon, 3) != "://") return fail("invalid request target");
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  RequestTarget out;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  std::string_view rawPath = rest.substr(0, q);
  auto path = unescape(rawPath, false);
  if (!path) return fail("invalid URL escape in request path");
  out.path = std::move(*path);
  return out;
}

std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace wgk
