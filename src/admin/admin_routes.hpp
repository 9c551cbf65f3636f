#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "agent/device_query.hpp"
#include "api/router.hpp"

namespace wgk {

// How the admin listener answers, as main read it from the environment.
struct AdminOptions {
  // What /metrics requires: the metrics token when there is one, else the control API's.
  std::optional<std::string> scrapeToken;
  // WGKEEPER_CONFIG_STRICT=1: a device without a private key is not ready.
  bool readyNeedsKey = false;
};

// What the admin listener's handlers share.
struct AdminState {
  AdminState(Agent& agent, AdminOptions options)
      : agent(agent),
        options(std::move(options)),
        deviceQuery([&agent] { return queryAgentDevice(agent); }) {}

  Agent& agent;
  AdminOptions options;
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
// 1 s (and, when asked, shows a private key); else 503 with the reason.
void handleReadyz(AdminState& state, const HttpRequest& request, const HandlerContext& context,
                  Respond respond);

}  // namespace wgk
