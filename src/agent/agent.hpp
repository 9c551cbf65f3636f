#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/client.hpp"
#include "device/link.hpp"
#include "metrics/agent_metrics.hpp"
#include "outbound/http_client.hpp"

namespace wgk {

class DeviceKeeper;

// What STATUS= says while nothing is under way: the serving text main sets once the control API
// listens, or, from a failed reload until the next one succeeds, that failure. Safe to use from
// several threads at once.
class ServiceStatus {
 public:
  void setServing(std::string text) {
    std::lock_guard lock(mutex_);
    serving_ = std::move(text);
  }
  // A reload's outcome: the reason it failed, or none when it succeeded.
  void setReloadFailure(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    reloadFailure_ = std::move(reason);
  }
  bool reloadFailed() const {
    std::lock_guard lock(mutex_);
    return reloadFailure_.has_value();
  }
  // Empty before the control API listens, unless a reload failed before that.
  std::string resting() const {
    std::lock_guard lock(mutex_);
    return reloadFailure_ ? "reload failed: " + *reloadFailure_ : serving_;
  }

 private:
  mutable std::mutex mutex_;
  std::string serving_;
  std::optional<std::string> reloadFailure_;
};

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
  ServiceStatus status;
};

// With restores on, what a full dump of the device shows is remembered (each desired peer's
// endpoint); otherwise nothing. Every place that dumps the device passes the dump on.
void noteDeviceDump(Agent& agent, const DeviceState& device);

}  // namespace wgk
