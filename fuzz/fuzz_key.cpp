// Key text: configuration keys, add-peer bodies and the remove query's public_key.

#include <cstddef>
#include <cstdint>

#include "common/key.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);
  auto key = parseKey(text);
  if (!key) {
    const std::string& e = key.error().text;
    constexpr std::string_view kIllegal = "illegal base64 data at input byte ";
    if (startsWith(e, kIllegal)) {
      const std::string offset = e.substr(kIllegal.size());
      FUZZ_CHECK(!offset.empty() && offset.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoull(offset) <= size,
                 e);
    } else {
      FUZZ_CHECK(startsWith(e, "invalid key length: ") && e.size() > 20, e);
      FUZZ_CHECK(e != "invalid key length: 32 bytes, want 32", e);
    }
    return 0;
  }

  // The key's own text: 44 characters, one "=", and it reads back to the same bytes.
  const std::string again = keyToString(*key);
  FUZZ_CHECK(again.size() == 44 && again.back() == '=' && again[42] != '=', again);
  auto back = parseKey(again);
  FUZZ_CHECK(back && *back == *key, again);

  // The input without its line breaks is that text, but for the unused low bits of the last
  // symbol, which the decoder accepts.
  std::string bare;
  for (char c : text) {
    if (c != '\r' && c != '\n') bare.push_back(c);
  }
  FUZZ_CHECK(bare.size() == 44 && bare.compare(0, 42, again, 0, 42) == 0 && bare[43] == '=',
             printable(text) + " read as " + again);
  return 0;
}
