#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/admin_routes.hpp"
#include "agent/agent.hpp"
#include "common/error.hpp"

namespace wgk {

// With WGKEEPER_METRICS_LISTEN set, binds the admin listener (/metrics, /healthz, /readyz) and
// serves it from then on; an address that cannot be bound is the error. Unset or empty: nothing,
// and a null state. The state lives as long as the process.
Result<AdminState*> startAdminListener(Agent& agent, const AdminOptions& options);

}  // namespace wgk
