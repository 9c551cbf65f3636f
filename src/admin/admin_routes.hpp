#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "admin/scrape_bodies.hpp"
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

// How long the device part of a scrape may take: beyond it the device families are left out,
// as for a failed query, well within a scraper's own timeout (Prometheus: 10 s).
inline constexpr std::chrono::milliseconds kScrapeDeviceBudget{2'000};
// A scrape's room and its device connection are kept while scrapes come at least this often.
inline constexpr std::chrono::milliseconds kScrapeKeepIdle{120'000};

// What the admin listener's handlers share.
struct AdminState {
  AdminState(Agent& agent, AdminOptions options,
             std::chrono::milliseconds deviceBudget = kScrapeDeviceBudget);

  Agent& agent;
  AdminOptions options;
  // Until it is set the agent's device client may not exist yet.
  std::atomic<bool> controlListening{false};
  SharedDeviceQuery deviceQuery;
  // The scrape thread's own: its device connection and the device key's text.
  std::chrono::milliseconds deviceBudget;
  DumpSession dumpSession;
  DevicePublicKeyText deviceKey;
  ScrapeBodies scrapes;
};

// One scrape body: the agent's counters, the device's families from a dump streamed within
// the budget (left out, and counted, when it fails), the process's.
void renderScrape(AdminState& state, ScrapeText& out);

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
