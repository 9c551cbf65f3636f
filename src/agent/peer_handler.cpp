#include "agent/peer_handler.hpp"

#include <utility>

#include "api/query.hpp"
#include "config/config.hpp"
#include "agent/peers.hpp"

namespace wgk {

void handlePeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                Respond respond) {
  std::string_view method = r.method_string();
  if (method == "POST") return handleAddPeer(agent, r, context, std::move(respond));
  if (method == "DELETE") return handleRemovePeer(agent, r, context, std::move(respond));
  respond(errorReply(HttpStatus::method_not_allowed, "Method not allowed"));
}

void handleAddPeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                   Respond respond) {
  auto peer = decodePeerStream(r.body());
  if (!peer) return respond(errorReply(HttpStatus::bad_request, peer.error().text));
  addPeerAsync(agent, std::move(*peer), context.executor,
               [&agent, respond = std::move(respond)](Status added) {
    agent.counters.countPeerChange("add", added.has_value());
    if (!added) return respond(errorReply(HttpStatus::internal_server_error, added.error().text));
    respond(textReply(HttpStatus::created, "{\"status\":\"Peer added successfully\"}\n"));
  });
}

void handleRemovePeer(Agent& agent, const HttpRequest&, const HandlerContext& context,
                      Respond respond) {
  std::string publicKey = firstQueryValue(parseQuery(context.rawQuery), "public_key").value_or("");
  if (publicKey.empty()) {
    return respond(errorReply(HttpStatus::bad_request, "Missing public_key query parameter"));
  }
  removePeerAsync(
      agent, std::move(publicKey), context.executor,
      [&agent, respond = std::move(respond)](Status removed) {
        agent.counters.countPeerChange("remove", removed.has_value());
        if (!removed) {
          return respond(errorReply(HttpStatus::internal_server_error, removed.error().text));
        }
        respond(textReply(HttpStatus::ok, "{\"status\":\"Peer removed successfully\"}\n"));
      });
}

HttpHandler peerHandler(Agent& agent) {
  return [&agent](const HttpRequest& r, const HandlerContext& context, Respond respond) {
    handlePeer(agent, r, context, std::move(respond));
  };
}

}  // namespace wgk
