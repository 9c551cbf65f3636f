#include "agent/device_query.hpp"

#include <system_error>
#include <thread>

#include "common/key.hpp"
#include "common/public_key.hpp"

namespace wgk {

void SharedDeviceQuery::request(Done done) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(std::move(done));
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
      std::vector<Done> waiters;
      waiters.swap(waiting_);
      lock.unlock();
      auto outcome = std::make_shared<const Result<DeviceState>>(
          fail(std::string("device query: ") + e.what()));
      for (Done& waiter : waiters) waiter(outcome);
      return;
    }
  }
  wake_.notify_one();
}

SharedDeviceQuery::~SharedDeviceQuery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SharedDeviceQuery::serve() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
    }
    auto outcome = std::make_shared<const Result<DeviceState>>(query_());
    // Everyone who asked while it ran shares it.
    std::vector<Done> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiting_);
    }
    for (Done& waiter : waiters) waiter(outcome);
  }
}

Result<DeviceState> queryAgentDevice(Agent& agent) {
  auto state = agent.device.queryDevice(agent.interfaceName);
  if (!state) {
    agent.counters.countDeviceQueryError();
  } else {
    noteDeviceDump(agent, *state);
  }
  return state;
}

std::string devicePublicKeyText(const DeviceState& state) {
  if (state.PublicKey) return keyToString(*state.PublicKey);
  if (state.PrivateKey) {
    if (auto derived = publicKeyOf(*state.PrivateKey)) return keyToString(*derived);
  }
  return {};
}

}  // namespace wgk
