#include "common/errno_text.hpp"

#include <cctype>
#include <cstring>

namespace wgk {

std::string errnoText(int errnum) {
  char buf[128];
  // GNU strerror_r: returns either buf or a static string, never an error.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace wgk
