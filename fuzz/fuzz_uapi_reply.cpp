// Replies read from a userspace WireGuard implementation's configuration socket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/uapi_wire.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;

namespace {

void checkError(const Error& e, std::string_view operation) {
  FUZZ_CHECK(startsWith(e.text, "wireguard: " + std::string(operation) + " device failed: "),
             printable(e.text));
  FUZZ_CHECK(e.code > 0, e.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = textOf(data, size);

  // Reading the reply in pieces finds its end where one look at the whole finds it.
  std::size_t wholeFrom = 0;
  const bool whole = uapiReplyComplete(reply, wholeFrom);
  std::size_t from = 0;
  bool complete = false;
  const std::size_t step = size < 64 ? 1 : 7;
  for (std::size_t have = 0; have < size && !complete;) {
    have = std::min(size, have + step);
    complete = uapiReplyComplete(reply.substr(0, have), from);
  }
  FUZZ_CHECK(complete == whole, "pieces and whole disagree on completeness");
  if (whole) FUZZ_CHECK(from == wholeFrom, std::to_string(from) + " vs " + std::to_string(wholeFrom));

  auto state = parseUapiGetReply(reply);
  if (state) {
    FUZZ_CHECK(reply.find("errno=") != std::string_view::npos, "accepted without an errno line");
  } else {
    checkError(state.error(), "get");
  }
  // Only what comes before the blank line counts.
  if (whole) {
    auto cut = parseUapiGetReply(reply.substr(0, wholeFrom));
    FUZZ_CHECK(cut.has_value() == state.has_value(), "bytes after the end changed the outcome");
    if (cut) FUZZ_CHECK(cut->Peers.size() == state->Peers.size(), "peer count changed");
  }

  // The device's own lines read the same alone as at the head of the whole dump.
  auto header = parseUapiHeader(reply);
  if (!header) checkError(header.error(), "get");
  if (state) {
    FUZZ_CHECK(header, "a reply that reads whole has a header that does not");
    FUZZ_CHECK(header->PrivateKey == state->PrivateKey && header->ListenPort == state->ListenPort,
               "the header and the whole reply disagree");
  }
  // Reading in pieces finds the device's lines complete no later than the whole reply.
  UapiHeaderScan scan;
  bool headerComplete = false;
  for (std::size_t have = 0; have < size && !headerComplete;) {
    have = std::min(size, have + step);
    headerComplete = uapiHeaderComplete(reply.substr(0, have), scan);
  }
  if (whole) FUZZ_CHECK(headerComplete, "a whole reply without complete device lines");

  auto set = parseUapiSetReply(reply);
  if (!set) checkError(set.error(), "set");
  if (state) FUZZ_CHECK(set, "a get reply that reads is a set reply that reads");
  return 0;
}
