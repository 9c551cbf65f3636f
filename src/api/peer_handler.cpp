/*
 * Turns a routed request into one addPeer or removePeer call and the outcome into a reply. Input
 * is checked first, so a 400 is answered without any peer call or count; once the call returns,
 * the change is counted whether it succeeded or failed.
 */
#include "api/peer_handler.hpp"

#include "api/query.hpp"
#include "config/config.hpp"
#include "device/peers.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {

HttpResponse handlePeer(const HttpRequest& r) {
  std::string_view method = r.method_string();
  if (method == "POST") return handleAddPeer(r);
  if (method == "DELETE") return handleRemovePeer(r);
  return errorReply(HttpStatus::method_not_allowed, "Method not allowed");
}

HttpResponse handleAddPeer(const HttpRequest& r) {
  auto peer = decodePeerStream(r.body());
  if (!peer) return errorReply(HttpStatus::bad_request, peer.error().text);
  auto added = addPeer(*peer);
  countPeerChange("add", added.has_value());
  if (!added) {
    return errorReply(HttpStatus::internal_server_error, added.error().text);
  }
  return textReply(HttpStatus::created, "{\"status\":\"Peer added successfully\"}\n");
}

HttpResponse handleRemovePeer(const HttpRequest& r) {
  std::string publicKey;
  if (auto target = parseRequestTarget(r.target())) {
    // An absent key and an unreadable target also end as the empty string, so the check below
    // covers them. "public_key=a%2Bb" gives "a+b", while a bare "+" would arrive as a space.
    publicKey = firstQueryValue(parseQuery(target->rawQuery), "public_key").value_or("");
  }
  if (publicKey.empty()) {
    return errorReply(HttpStatus::bad_request, "Missing public_key query parameter");
  }
  auto removed = removePeer(publicKey);
  countPeerChange("remove", removed.has_value());
  if (!removed) {
    return errorReply(HttpStatus::internal_server_error, removed.error().text);
  }
  return textReply(HttpStatus::ok, "{\"status\":\"Peer removed successfully\"}\n");
}

}  // namespace wgk
