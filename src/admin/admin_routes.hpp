#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "agent/device_query.hpp"
#include "api/router.hpp"

namespace wgk {

// What the admin listener's handlers share.
struct AdminState {
  AdminState(Agent& agent, std::optional<std::string> apiToken)
      : agent(agent),
        apiToken(std::move(apiToken)),
        deviceQuery([&agent] { return queryAgentDevice(agent); }) {}

  Agent& agent;
  std::optional<std::string> apiToken;  // the control API's; /metrics requires it too
  // Until it is set the agent's device client may not exist yet.
  std::atomic<bool> controlListening{false};
  SharedDeviceQuery deviceQuery;
};

// GET /metrics: every family, the device's from one shared query; a device that cannot be
// queried leaves its families out and the rest is served.
void handleMetrics(AdminState& state, const HttpRequest& request, const HandlerContext& context,
                   Respond respond);

// GET /healthz: 200 "ok" while a loop answers at all.
void handleHealthz(const HttpRequest& request, const HandlerContext& context, Respond respond);

// GET /readyz: 200 "ready" once the control API listens and a device query succeeds within
// 1 s; else 503 with the reason.
void handleReadyz(AdminState& state, const HttpRequest& request, const HandlerContext& context,
                  Respond respond);

}  // namespace wgk
