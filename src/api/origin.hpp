#pragma once

#include <optional>

#include "api/router.hpp"

namespace wgk {

// Browsers put an Origin header on every cross-site POST or DELETE (also after DNS rebinding),
// and the services that control this agent never send one. So a request with an Origin header,
// whatever its value, is answered 403 "Forbidden" before any route or token is looked at: a web
// page cannot make a browser drive the device.
std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request);

}  // namespace wgk
