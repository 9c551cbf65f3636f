#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace wgk {

// An error is a text, composed outward by prefixing lower-case context. `code` keeps the errno
// when a caller needs to tell cases apart (a missing link from a refused request).
struct Error {
  std::string text;
  int code = 0;
  // Set for the few failures that end the process from deep inside a stage with their own words;
  // main logs `text` as it is and exits 1.
  bool fatal = false;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(text), code, false});
}

inline tl::unexpected<Error> fatal(std::string text) {
  return tl::unexpected<Error>(Error{std::move(text), 0, true});
}

// "context: inner", keeping the inner error's code so callers further up can still test it. The
// result is not fatal: a fatal text is whole only as it was made.
inline tl::unexpected<Error> wrap(std::string_view context, const Error& inner) {
  std::string text;
  text.reserve(context.size() + 2 + inner.text.size());
  text.append(context).append(": ").append(inner.text);
  return tl::unexpected<Error>(Error{std::move(text), inner.code, false});
}

inline Status ok() { return {}; }

}  // namespace wgk
