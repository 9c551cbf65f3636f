// The configuration document (file or remote body) read as a whole into a WgConfig.

#include <cstddef>
#include <cstdint>

#include "common/json_reader.hpp"
#include "json_records.hpp"

using namespace wgk;
using namespace wgk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);
  auto config = decodeWgConfig(text);
  auto document = json::documentValue(text);
  auto stream = json::streamValue(text);

  if (!document) {
    // Syntax is decided before anything is stored, and by the scanner alone.
    FUZZ_CHECK(!config, "a document with a syntax error was decoded");
    FUZZ_CHECK(config.error().text == document.error().text,
               config.error().text + " vs " + document.error().text);
  } else {
    // A valid whole document is also one value to the stream reader, the same value.
    FUZZ_CHECK(stream, "document accepted, stream refused: " + stream.error().text);
    FUZZ_CHECK(trimRight(*stream) == trimRight(*document),
               printable(*stream) + " vs " + printable(*document));
  }
  if (stream) {
    // The value the stream reader takes is a whole document by itself.
    auto alone = json::documentValue(*stream);
    FUZZ_CHECK(alone, "stream value is not a document: " + alone.error().text);
  }

  if (!config) {
    FUZZ_CHECK(knownJsonError(config.error().text), printable(config.error().text));
    FUZZ_CHECK(config.error().text != "EOF" && config.error().text != "unexpected EOF",
               "stream-mode text from the whole-document reader");
    return 0;
  }
  // Same text in stream mode, as a Peer: the syntax is fine, so only a type can be refused.
  auto peer = decodePeerStream(text);
  FUZZ_CHECK(peer || startsWith(peer.error().text, "json: cannot unmarshal "),
             "whole document decoded, stream mode failed: " + printable(peer.error().text));

  // What was read, written again and read back, is the same record.
  const std::string again = wgConfigJson(*config);
  auto back = decodeWgConfig(again);
  FUZZ_CHECK(back, "re-encoded config does not decode: " + back.error().text);
  FUZZ_CHECK(sameConfig(*back, *config), printable(again));
  return 0;
}
