#pragma once

// What every fuzz target shares: an invariant check that ends the run with a message, so that
// libFuzzer keeps the input, and views of the input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// `message` (anything a std::string can be built from) is evaluated only on failure.
#define FUZZ_CHECK(cond, message)                                                       \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n%s\n", __FILE__, __LINE__, #cond, \
                   std::string(message).c_str());                                       \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace wgk::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// For messages: the text with control and non-ASCII bytes escaped.
inline std::string printable(std::string_view text) {
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace wgk::fuzz
