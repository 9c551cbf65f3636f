/*
 * Takes a fresh measurement at each tick and posts it, keeping no traffic between ticks, so bytes
 * that pass outside the measured span appear in no report.
 */
#include "agent/report/report.hpp"

#include "agent/report/timer.hpp"
#include "common/log.hpp"

namespace wgk {

Status reportPeerBandwidth(Agent& agent, const std::string& apiURL) {
  auto peers = calculatePeerBandwidth(agent);
  if (!peers) return wrap("failed to calculate peer bandwidth", peers.error());

  // An empty peer list is still posted, as "[]".
  auto body = marshalBandwidth(*peers);
  if (!body) return wrap("failed to marshal bandwidth data", body.error());

  auto response = agent.reportClient.post(apiURL, "application/json", *body);
  if (!response) return wrap("failed to send bandwidth data", response.error());

  if (response->status != 200) return fail("API returned non-OK status: " + response->statusText);
  printLine("Bandwidth data sent successfully");
  return ok();
}

void periodicBandwidthCheck(Agent& agent, const std::string& endpoint) {
  TimerClock clock = steadyTimerClock();
  PeriodicTimer timer = startPeriodicTimer(clock, reportPeriod);
  for (;;) {
    // Measuring takes about 5 s of the 10 s period; if a slow post overruns the next tick, this
    // returns at once.
    waitForTick(timer, clock);
    auto status = reportPeerBandwidth(agent, endpoint);
    agent.counters.countReport(status.has_value());
    if (!status) {
      logWarning("Failed to report peer bandwidth: " + status.error().text);
    }
  }
}

}  // namespace wgk
