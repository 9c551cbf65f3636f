#pragma once

#include "api/router.hpp"

namespace wgk {

// The one handler routed to "/peer": "POST" adds, "DELETE" removes, any other method (compared
// case-sensitively) gets 405 "Method not allowed".
HttpResponse handlePeer(const HttpRequest& r);

// Body: one Peer JSON value, read in stream mode; 400 when unreadable, 500 when adding fails,
// else 201 {"status":"Peer added successfully"}.
HttpResponse handleAddPeer(const HttpRequest& r);

// Query "public_key": 400 when empty or absent, 500 when removing fails, else 200
// {"status":"Peer removed successfully"}.
HttpResponse handleRemovePeer(const HttpRequest& r);

}  // namespace wgk
