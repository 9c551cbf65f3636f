#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace wgk {

// One device query shared by every request that arrives while it runs: a burst of scrapes and
// probes costs one dump. The query runs on a thread of its own, never on a network loop.
class SharedDeviceQuery {
 public:
  // The outcome every waiter of one query gets: the device families' text or the query's error.
  using Outcome = std::shared_ptr<const Result<std::string>>;
  using Done = std::function<void(const Outcome&)>;

  explicit SharedDeviceQuery(std::function<Result<std::string>()> query)
      : query_(std::move(query)) {}

  // `done` runs on the query's thread once the query that is running, or one started now, ends.
  void request(Done done);

 private:
  void run();

  std::function<Result<std::string>()> query_;
  std::mutex mutex_;
  bool running_ = false;
  std::vector<Done> waiters_;
};

// The wireguard_* families of `interfaceName` from one dump, counting a failed query.
Result<std::string> scrapeDevice();

}  // namespace wgk
