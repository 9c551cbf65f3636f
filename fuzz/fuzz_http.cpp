// Raw bytes from a client: parsed into a request as the server parses it and framed as it
// allows, then routed to the peer handler as main routes it, against the in-memory device. Run
// with -close_fd_mask=2: the handlers log every successful change.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/peer_handler.hpp"
#include "api/query.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "common/key.hpp"
#include "config/config.hpp"
#include "fake_device.hpp"
#include "fuzz_check.hpp"

using namespace wgk;
using namespace wgk::fuzz;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kToken = "fuzz-token";

// Every status the control API can give once a request is read.
bool expectedStatus(unsigned status) {
  switch (status) {
    case 200: case 201: case 301: case 400: case 401: case 404: case 405: case 500:
      return true;
    default:
      return false;
  }
}

// The reply, serialized as the server would write it.
std::string wire(HttpResponse& reply) {
  http::response_serializer<http::string_body> sr(reply);
  std::string out;
  beast::error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
    FUZZ_CHECK(!ec, "serializing a reply failed: " + ec.message());
  }
  return out;
}

void checkReply(const HttpRequest& request, HttpResponse& reply) {
  FUZZ_CHECK(expectedStatus(reply.result_int()), std::to_string(reply.result_int()));
  FUZZ_CHECK(reply.version() == request.version(), "reply version differs");
  const bool head = request.method_string() == "HEAD";
  FUZZ_CHECK(head || reply[http::field::content_length] == std::to_string(reply.body().size()),
             "Content-Length does not match the body");
  FUZZ_CHECK(!head || reply.body().empty(), "HEAD reply with a body");
  wire(reply);
}

// After a change was answered as applied, the device shows it.
void checkDevice(const HttpRequest& request, const HttpResponse& reply, fake::FakeHost& host) {
  if (reply.result() == HttpStatus::created) {
    auto peer = decodePeerStream(request.body());
    FUZZ_CHECK(peer, "201 for a body that does not read");
    auto key = parseKey(peer->PublicKey);
    FUZZ_CHECK(key, "201 for a key that does not parse");
    bool present = false;
    for (const fake::FakePeer& p : host.peers("wg0")) present = present || p.PublicKey == *key;
    FUZZ_CHECK(present, "201 but the peer is not on the device");
  } else if (reply.result() == HttpStatus::ok) {
    auto target = parseRequestTarget(request.target());
    FUZZ_CHECK(target, "200 for a bad target");
    auto value = firstQueryValue(parseQuery(target->rawQuery), "public_key");
    FUZZ_CHECK(value && !value->empty(), "200 without a key");
    auto key = parseKey(*value);
    FUZZ_CHECK(key, "200 for a key that does not parse");
    for (const fake::FakePeer& p : host.peers("wg0")) {
      FUZZ_CHECK(p.PublicKey != *key, "200 but the peer is still on the device");
    }
  }
}

HttpResponse serve(const Router& router, const HttpRequest& request, bool* changed) {
  fake::FakeHost host;
  host.addDevice("wg0");
  host.addPeer("wg0", fake::FakePeer{fake::testKey(1), {}, 0, 0});
  fake::TestAgent agent(host, "wg0");
  Router routed = router;
  addRoute(routed, "/peer", peerHandler(agent));
  HttpResponse reply = routeRequest(routed, request);
  checkReply(request, reply);
  checkDevice(request, reply, host);
  *changed = host.callCount(fake::Op::ConfigureDevice) > 0;
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Router open = [] {
    Router r;
    return r;
  }();
  static const Router guarded = [] {
    Router r = open;
    r.apiToken = std::string(kToken);
    return r;
  }();

  // The server's parser with the server's bounds.
  const ServerLimits limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    if (n == 0) break;
    used += n;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  // The server refuses these with 400 before reading the body, so they never reach a handler.
  if (!bodyFramingAllowed(parser.get())) return 0;
  FUZZ_CHECK(parser.chunked() || parser.get().count(http::field::transfer_encoding) == 0,
             "a Transfer-Encoding other than chunked was let through");
  const HttpRequest request = parser.release();

  bool changedOpen = false;
  bool changedGuarded = false;
  HttpResponse plain = serve(open, request, &changedOpen);
  HttpResponse withToken = serve(guarded, request, &changedGuarded);
  // The token decides only whether the handler runs.
  if (withToken.result() == HttpStatus::unauthorized) {
    FUZZ_CHECK(!changedGuarded, "refused request reached the device");
  } else {
    FUZZ_CHECK(withToken.result() == plain.result() && withToken.body() == plain.body(),
               std::to_string(withToken.result_int()) + " vs " + std::to_string(plain.result_int()));
  }
  (void)changedOpen;
  return 0;
}
