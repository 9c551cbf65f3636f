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
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(text), code});
}

// "context: inner", keeping the inner error's code so callers further up can still test it.
inline tl::unexpected<Error> wrap(std::string_view context, const Error& inner) {
  std::string text;
  text.reserve(context.size() + 2 + inner.text.size());
  text.append(context).append(": ").append(inner.text);
  return tl::unexpected<Error>(Error{std::move(text), inner.code});
}

inline Status ok() {
  return {};
}

}  // namespace wgk
