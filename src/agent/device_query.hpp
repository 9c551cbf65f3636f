#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "device/client.hpp"

namespace wgk {

// One device query shared by every request that arrives while it runs: a burst of scrapes and
// probes costs one dump. Queries run on a thread of the object's own, started with the first
// request, never on a network loop; one thread also keeps the dump's memory in one malloc arena.
class SharedDeviceQuery {
 public:
  using Outcome = std::shared_ptr<const Result<DeviceState>>;
  using Done = std::function<void(const Outcome&)>;

  explicit SharedDeviceQuery(std::function<Result<DeviceState>()> query)
      : query_(std::move(query)) {}
  // Waits for a running query; requests still waiting are dropped unanswered.
  ~SharedDeviceQuery();

  // `done` runs on the query thread once the query that is running, or one started now, ends.
  void request(Done done);

 private:
  void serve();

  std::function<Result<DeviceState>()> query_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Done> waiting_;  // for the next query
  std::thread worker_;
};

// A dump of the agent's device, counting a failed one.
Result<DeviceState> queryAgentDevice(Agent& agent);

// The device's public key text: the dump's own, else derived from its private key; empty when
// the device has neither.
std::string devicePublicKeyText(const DeviceState& state);

// The same for a streamed dump's settings, derived again only when the key changed.
class DevicePublicKeyText {
 public:
  std::string_view of(const DeviceHeader& header);

 private:
  std::optional<WireGuardKey> from_;
  bool fromPublic_ = false;
  std::string text_;
};

// The agent's device peers with their keys and counters only, no networks or endpoints: what a
// traffic report needs, read as a stream on a connection the calling thread keeps, without the
// whole reply or a whole dump's allocations per peer. Fails as queryDevice does.
Result<DeviceState> queryAgentCounters(Agent& agent);

// A dump of the agent's device streamed to `visitor` within `budget` on `session`'s connection;
// a client without a streamed form (one made by hand) is queried whole and walked.
Status streamAgentDevice(Agent& agent, DumpSession& session, std::chrono::milliseconds budget,
                         DumpVisitor& visitor);

}  // namespace wgk
