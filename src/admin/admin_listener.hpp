#pragma once

#include <optional>
#include <string>

#include "api/server.hpp"
#include "common/error.hpp"

namespace wgk {

// With WGKEEPER_METRICS_LISTEN set, binds the admin listener (/metrics, /healthz, /readyz) and
// serves it from then on; an address that cannot be bound is the error. Unset or empty: nothing.
Status startAdminListener(const std::optional<std::string>& apiToken);

// What the control API's server is to tell the admin side and the service manager: when it
// listens (readiness, READY=1), each reply (the request counters), its loops (the watchdog).
ServeOptions controlServeOptions();

}  // namespace wgk
