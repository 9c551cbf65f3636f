#include "agent/peer_handler.hpp"

#include <utility>

#include "agent/peers.hpp"
#include "api/query.hpp"
#include "config/config.hpp"
#include "metrics/agent_metrics.hpp"

namespace wgk {

void handlePeer(const HttpRequest& r, const HandlerContext& context, Respond respond) {
  std::string_view method = r.method_string();
  if (method == "POST") return handleAddPeer(r, context, std::move(respond));
  if (method == "DELETE") return handleRemovePeer(r, context, std::move(respond));
  respond(messageReply(HttpStatus::method_not_allowed, "Method not allowed"));
}

void handleAddPeer(const HttpRequest& r, const HandlerContext& context, Respond respond) {
  auto peer = decodePeerStream(r.body());
  if (!peer) return respond(messageReply(HttpStatus::bad_request, peer.error().text));
  addPeerAsync(std::move(*peer), context.executor, [respond = std::move(respond)](Status added) {
    countPeerChange("add", added.has_value());
    if (!added) return respond(messageReply(HttpStatus::internal_server_error, added.error().text));
    respond(textReply(HttpStatus::created, "{\"status\":\"Peer added successfully\"}\n"));
  });
}

void handleRemovePeer(const HttpRequest&, const HandlerContext& context, Respond respond) {
  std::string publicKey = firstQueryValue(parseQuery(context.rawQuery), "public_key").value_or("");
  if (publicKey.empty()) {
    return respond(messageReply(HttpStatus::bad_request, "Missing public_key query parameter"));
  }
  removePeerAsync(
      std::move(publicKey), context.executor, [respond = std::move(respond)](Status removed) {
        countPeerChange("remove", removed.has_value());
        if (!removed) {
          return respond(messageReply(HttpStatus::internal_server_error, removed.error().text));
        }
        respond(textReply(HttpStatus::ok, "{\"status\":\"Peer removed successfully\"}\n"));
      });
}

}  // namespace wgk
