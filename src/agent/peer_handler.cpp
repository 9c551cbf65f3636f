/*
 * Turns HTTP requests that add or remove a peer into asynchronous device changes and their
 * replies. Bad input is answered at once; otherwise the change goes to the device and the reply is
 * sent from its completion callback. When the agent has a keeper, the change first waits for
 * admission, and on success the keeper's desired state is updated before the turn is given up. The
 * callbacks hold the agent by reference, so it must outlive every change under way.
 */
#include "agent/peer_handler.hpp"

#include <utility>

#include "agent/keeper.hpp"
#include "agent/peers.hpp"
#include "api/query.hpp"
#include "config/config.hpp"

namespace wgk {

void handlePeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                Respond respond) {
  std::string_view method = r.method_string();
  if (method == "POST") return handleAddPeer(agent, r, context, std::move(respond));
  if (method == "DELETE") return handleRemovePeer(agent, r, context, std::move(respond));
  respond(messageReply(HttpStatus::method_not_allowed, "Method not allowed"));
}

void handleAddPeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                   Respond respond) {
  auto peer = decodePeerStream(r.body());
  if (!peer) return respond(messageReply(HttpStatus::bad_request, peer.error().text));
  // Shared by both paths below, so a change is counted and answered alike with or without a
  // keeper. It runs only once the outcome is known: a body refused with 400 above is not counted.
  auto answer = [&agent](const Respond& respond, const Status& added) {
    agent.counters.countPeerChange("add", added.has_value());
    if (!added) {
      return respond(messageReply(HttpStatus::internal_server_error, added.error().text));
    }
    respond(textReply(HttpStatus::created, "{\"status\":\"Peer added successfully\"}\n"));
  };
  if (!agent.keeper) {
    return addPeerAsync(
        agent, std::move(*peer), context.executor,
        [answer, respond = std::move(respond)](Status added) { answer(respond, added); });
  }
  // The callback owns the peer, executor and responder and holds nothing of the request or
  // context, so it does not depend on them when its turn comes.
  agent.keeper->admit(
      context.executor, [&agent, answer, peer = std::move(*peer), executor = context.executor,
                         respond = std::move(respond)](DeviceKeeper::Leave leave) {
        addPeerAsync(agent, peer, executor,
                     [&agent, answer, peer, respond, leave = std::move(leave)](Status added) {
                       // Recorded before leave(), while this change still holds its turn, and only
                       // on success, so a refused peer never becomes desired. leave() runs on
                       // failure too.
                       if (added) agent.keeper->desired().peerAdded(peer);
                       leave();
                       answer(respond, added);
                     });
      });
}

void handleRemovePeer(Agent& agent, const HttpRequest&, const HandlerContext& context,
                      Respond respond) {
  std::string publicKey =
      firstQueryValue(std::string_view(context.rawQuery), "public_key").value_or("");
  // Only emptiness is checked here. Other text that is no key fails in removePeerAsync, which
  // gives 500 and a failed "remove" count.
  if (publicKey.empty()) {
    return respond(messageReply(HttpStatus::bad_request, "Missing public_key query parameter"));
  }
  auto answer = [&agent](const Respond& respond, const Status& removed) {
    agent.counters.countPeerChange("remove", removed.has_value());
    if (!removed) {
      return respond(messageReply(HttpStatus::internal_server_error, removed.error().text));
    }
    respond(textReply(HttpStatus::ok, "{\"status\":\"Peer removed successfully\"}\n"));
  };
  if (!agent.keeper) {
    return removePeerAsync(
        agent, std::move(publicKey), context.executor,
        [answer, respond = std::move(respond)](Status removed) { answer(respond, removed); });
  }
  agent.keeper->admit(context.executor, [&agent, answer, publicKey = std::move(publicKey),
                                         executor = context.executor,
                                         respond = std::move(respond)](DeviceKeeper::Leave leave) {
    removePeerAsync(agent, publicKey, executor,
                    [&agent, answer, publicKey, respond, leave = std::move(leave)](Status removed) {
                      // The same order as for an addition: desired state, then leave(), then the
                      // answer.
                      if (removed) agent.keeper->desired().peerRemoved(publicKey);
                      leave();
                      answer(respond, removed);
                    });
  });
}

HttpHandler peerHandler(Agent& agent) {
  return [&agent](const HttpRequest& r, const HandlerContext& context, Respond respond) {
    handlePeer(agent, r, context, std::move(respond));
  };
}

}  // namespace wgk
