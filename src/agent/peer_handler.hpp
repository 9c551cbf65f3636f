#pragma once

#include "agent/agent.hpp"
#include "api/router.hpp"

namespace wgk {

// The one handler routed to "/peer": "POST" adds, "DELETE" removes, any other method (compared
// case-sensitively) gets 405 "Method not allowed" at once. Only a change waits for the device.
void handlePeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                Respond respond);

// Body: one Peer JSON value, read in stream mode; 400 when unreadable, 500 when adding fails,
// else 201 {"status":"Peer added successfully"}.
void handleAddPeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                   Respond respond);

// The first "public_key" of the context's query: 400 when empty or absent, 500 when removing
// fails, else 200 {"status":"Peer removed successfully"}.
void handleRemovePeer(Agent& agent, const HttpRequest& r, const HandlerContext& context,
                      Respond respond);

// handlePeer for `agent`, as the router takes it.
HttpHandler peerHandler(Agent& agent);

}  // namespace wgk
