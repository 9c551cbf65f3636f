#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/agent.hpp"
#include "agent/desired_state.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "device/link_watch.hpp"

namespace wgk {

// Turned on by WGKEEPER_RESTORE=1; any other non-empty value is refused at startup.
Result<bool> restoreSetting(std::string_view value);

// Keeps the agent's interface as the desired state says: learns when it vanishes, comes back
// blank or is changed under the agent, and restores it, the interface and then its peers.
// Control API changes pass through it, so that none overlaps a restore: one acknowledged while
// a restore runs is never lost to it and never undone by it.
class DeviceKeeper {
 public:
  explicit DeviceKeeper(Agent& agent);
  ~DeviceKeeper();
  DeviceKeeper(const DeviceKeeper&) = delete;
  DeviceKeeper& operator=(const DeviceKeeper&) = delete;

  DesiredState& desired() { return desired_; }

  // Runs `change` at once, or once the restore that is running ends (then from `executor`).
  // `change` calls the function it is given when the device has answered.
  using Leave = std::function<void()>;
  void admit(const boost::asio::any_io_executor& executor, std::function<void(Leave)> change);

  // A reload: the desired state becomes `config` and the peers are brought into line with it,
  // with no control API change or restore in between. The reconciliation's outcome.
  Status reload(const WgConfig& config, const std::function<Status()>& reconcile);

  // At start, after provisioning: an interface that differs from the desired state is restored
  // now, on the caller's thread.
  void checkAtStart();

  // The watch and the periodic check, on a thread of the keeper's own.
  void start();

  // False while a restore runs or the last check found the device other than it should be.
  bool configured() const { return !restoring_.load() && !drifted_.load(); }

  // A full dump of the device, made by whoever: the desired peers' endpoints in it are kept, so
  // that a restore can give them back.
  void noteDump(const DeviceState& device);

  // Whether a dump of the device shows the desired key and port.
  bool holdsDesiredSettings(const DeviceState& device) const;

 private:
  struct Deferred {
    boost::asio::any_io_executor executor;
    std::function<void(Leave)> change;
  };

  std::optional<std::string> check();
  Status restore(const std::string& reason);
  Status reconfigure(const WgConfig& config);
  void refreshEndpoints();
  void startHandshakes();
  void beginExclusive();
  void endExclusive();
  void leave();
  void onEvent(DeviceEvent event);
  void run();

  Agent& agent_;
  DesiredState desired_;

  std::mutex gateMutex_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool exclusive_ = false;
  std::vector<Deferred> deferred_;
  std::mutex exclusiveMutex_;  // one restore or reload at a time

  std::atomic<bool> restoring_{false};
  std::atomic<bool> drifted_{false};
  int knownIndex_ = 0;  // the link the agent last made or configured
  // When a dump was last noted, steady clock nanoseconds.
  std::atomic<std::int64_t> lastDump_{0};

  std::mutex eventsMutex_;
  std::condition_variable wake_;
  std::vector<DeviceEvent> events_;
  bool stopping_ = false;

  std::unique_ptr<DeviceWatch> watch_;
  std::thread thread_;
};

}  // namespace wgk
