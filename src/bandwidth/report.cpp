/*
 * Measures each peer's traffic, turns it into a JSON array and posts it to an endpoint, over and
 * over on a timer. The steps run one after another on the calling thread, so two reports never
 * overlap. An error at any step ends that report alone: it travels up as a status, is logged by
 * the loop, and the next tick starts a new measurement.
 */
#include "bandwidth/report.hpp"

#include "bandwidth/timer.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "config/http_client.hpp"

namespace wgk {

Result<std::string> marshalBandwidth(const std::vector<PeerBandwidth>& peers) {
  std::string body;
  // A 44-character key and two short numbers make an entry of roughly 100 bytes.
  body.reserve(2 + peers.size() * 112);
  body.push_back('[');
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const PeerBandwidth& peer = peers[i];
    if (i > 0) body.push_back(',');
    body.append("{\"publicKey\":");
    appendJsonString(body, peer.PublicKey);
    body.append(",\"bytesIn\":");
    // A number that can't be written discards the whole body, so a partial array is never sent.
    if (auto status = appendJsonNumber(body, peer.BytesIn); !status)
      return tl::unexpected(status.error());
    body.append(",\"bytesOut\":");
    if (auto status = appendJsonNumber(body, peer.BytesOut); !status)
      return tl::unexpected(status.error());
    body.push_back('}');
  }
  body.push_back(']');
  return body;
}

// Blocks for the measurement span when there are peers. With none, "[]" is still posted.
Status reportPeerBandwidth(const std::string& apiURL) {
  auto peers = calculatePeerBandwidth();
  if (!peers) return wrap("failed to calculate peer bandwidth", peers.error());

  auto body = marshalBandwidth(*peers);
  if (!body) return wrap("failed to marshal bandwidth data", body.error());

  auto response = httpPost(apiURL, "application/json", *body);
  if (!response) return wrap("failed to send bandwidth data", response.error());

  // Other success codes, such as 204, count as failures too.
  if (response->status != 200) return fail("API returned non-OK status: " + response->statusText);
  printLine("Bandwidth data sent successfully");
  return ok();
}

void periodicBandwidthCheck(const std::string& endpoint) {
  TimerClock clock = steadyTimerClock();
  PeriodicTimer timer = startPeriodicTimer(clock, reportPeriod);
  for (;;) {
    waitForTick(timer, clock);
    if (auto status = reportPeerBandwidth(endpoint); !status) {
      logLine("Failed to report peer bandwidth: " + status.error().text);
    }
  }
}

}  // namespace wgk
