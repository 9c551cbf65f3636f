// The add-peer request body: one JSON value read in stream mode into a Peer.

#include <cstddef>
#include <cstdint>

#include "common/json_reader.hpp"
#include "json_records.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

bool sameOutcome(const Result<Peer>& a, const Result<Peer>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? samePeer(*a, *b) : a.error().text == b.error().text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = textOf(data, size);
  auto peer = decodePeerStream(text);
  auto stream = json::streamValue(text);

  if (!peer) FUZZ_CHECK(knownJsonError(peer.error().text), printable(peer.error().text));
  if (!stream) {
    FUZZ_CHECK(!peer && peer.error().text == stream.error().text,
               "syntax error not reported as such");
  }
  if (json::documentValue(text)) FUZZ_CHECK(stream, "document accepted, stream refused");
  if (!stream) return 0;

  // Nothing after the value is looked at: the value alone, or followed by other bytes, reads
  // the same.
  FUZZ_CHECK(json::documentValue(*stream), "stream value is not a document");
  FUZZ_CHECK(sameOutcome(decodePeerStream(*stream), peer), printable(*stream));
  FUZZ_CHECK(sameOutcome(decodePeerStream(std::string(*stream) + "}]{\"x"), peer),
             printable(*stream));

  if (!peer) return 0;
  std::string again;
  appendPeerJson(again, *peer);
  auto back = decodePeerStream(again);
  FUZZ_CHECK(back && samePeer(*back, *peer), printable(again));
  // The same peer inside a configuration document reads the same.
  auto config = decodeWgConfig("{\"peers\":[" + again + "]}");
  FUZZ_CHECK(config && config->Peers.size() == 1 && samePeer(config->Peers[0], *peer),
             printable(again));
  return 0;
}
