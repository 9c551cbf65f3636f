#pragma once

#include <string>

#include "common/error.hpp"

namespace wgk {

// The C library's text for an errno with its first letter in lower case ("no such device"), so
// it reads as the tail of a composed error text. Safe to call from several threads.
std::string errnoText(int errnum);

// An error whose whole text is the errno's, keeping the errno as its code.
inline tl::unexpected<Error> errnoError(int errnum) {
  return fail(errnoText(errnum), errnum);
}

}  // namespace wgk
