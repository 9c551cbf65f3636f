#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wgk {

// The shortest text that reads back to the same double: plain decimal when the value is 0 or its
// magnitude lies in [1e-6, 1e21), exponent form ("1e+21", "9.5367431640625e-7") otherwise.
// NaN and infinities have no JSON form: "json: unsupported value: NaN" (or "+Inf", "-Inf").
Status appendJsonNumber(std::string& out, double value);

// A quoted JSON string. Besides the mandatory escapes, '<', '>', '&', U+2028 and U+2029 are
// written as \u escapes so the text is safe to embed in HTML and JavaScript; every byte that is
// not part of valid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace wgk
