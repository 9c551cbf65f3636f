#pragma once

#include <string>

namespace wgk {

// The C library's text for an errno with its first letter in lower case ("no such device"), so
// it reads as the tail of a composed error text. Safe to call from several threads.
std::string errnoText(int errnum);

}  // namespace wgk
