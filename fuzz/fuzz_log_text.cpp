// Outside text on its way into log lines: the control-byte escaping, the key form, and the
// masking of URL passwords in texts such as curl's errors and Location values.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "outbound/http_rules.hpp"

using namespace wgk;
using namespace wgk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);

  const std::string escaped = escapeForLog(text);
  for (unsigned char c : escaped) FUZZ_CHECK(c >= 0x20 && c != 0x7f, printable(escaped));
  FUZZ_CHECK(escaped.size() >= text.size(), printable(text));
  const std::string key = keyForLog(text);
  FUZZ_CHECK(key.find_first_of("\r\n") == std::string::npos, printable(key));

  const std::string masked = redactUrlsIn(text);
  if (text.find("://") == std::string_view::npos) FUZZ_CHECK(masked == text, printable(text));
  FUZZ_CHECK(redactUrlsIn(masked) == masked, printable(text) + " -> " + printable(masked));
  (void)redactUrl(text);
  (void)maskCredentials(text, {text, masked});

  // Whatever a password without "@" holds, none of it is left.
  if (text.find('@') == std::string_view::npos) {
    const std::string url = "http://user:" + std::string(text) + "@host/path?q#f";
    FUZZ_CHECK(redactUrl(url) == "http://user:***@host/path?q#f", printable(url));
  }
  return 0;
}
