/*
 * Runs one device query at a time on a detached thread and hands its outcome to the requests that
 * gathered meanwhile; scrapeDevice turns one dump into metrics text. waiters_ and running_ change
 * only under mutex_, while callbacks run after it is released, so a callback may call request
 * again.
 */
#include "admin/device_query.hpp"

#include <system_error>
#include <thread>

#include "common/key.hpp"
#include "common/public_key.hpp"
#include "common/state.hpp"
#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"

namespace wgk {

void SharedDeviceQuery::request(Done done) {
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(done));
    if (running_) return;
    running_ = true;
  }
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& e) {
    std::vector<Done> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
      running_ = false;
    }
    auto outcome =
        std::make_shared<const Result<std::string>>(fail(std::string("device query: ") + e.what()));
    for (Done& waiter : waiters) waiter(outcome);
  }
}

void SharedDeviceQuery::run() {
  auto outcome = std::make_shared<const Result<std::string>>(query_());
  std::vector<Done> waiters;
  {
    // Taking the list and clearing running_ under one lock means a request is either in this list
    // or starts a new query; none is left stranded between the two.
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
    running_ = false;
  }
  for (Done& waiter : waiters) waiter(outcome);
}

Result<std::string> scrapeDevice() {
  auto state = wgClient.queryDevice(interfaceName);
  if (!state) {
    countDeviceQueryError();
    return tl::unexpected(state.error());
  }
  // Stays empty when the device shows neither key or the derivation fails.
  std::string publicKey;
  if (state->PublicKey) {
    publicKey = keyToString(*state->PublicKey);
  } else if (state->PrivateKey) {
    if (auto derived = publicKeyOf(*state->PrivateKey)) publicKey = keyToString(*derived);
  }
  std::string out;
  appendDeviceFamilies(out, interfaceName, publicKey, *state);
  return out;
}

}  // namespace wgk
