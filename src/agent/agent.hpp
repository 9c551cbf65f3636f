#pragma once

#include <memory>
#include <string>

#include "device/client.hpp"
#include "device/link.hpp"
#include "metrics/agent_metrics.hpp"
#include "outbound/http_client.hpp"

namespace wgk {

class DeviceKeeper;

// What the use cases share, built once in main and handed to each of them: the device this
// process manages, how it reaches it, where it counts, and its outbound clients. The device
// fields are set before any use case runs and only read afterwards.
struct Agent {
  std::string interfaceName = "wg0";
  DeviceClient device;
  LinkLayer links;
  AgentCounters counters;
  // One each, so that a stalled configuration fetch never holds up a report.
  HttpClient configClient;
  HttpClient reportClient;
  // With restores on: the desired state and the watch of the device. Null otherwise.
  std::shared_ptr<DeviceKeeper> keeper;
};

}  // namespace wgk
