/*
 * Reads the agent's device, as a whole dump or as a stream of visitor calls, and turns its key
 * into text. Shared requests queue callbacks under a mutex, and a single worker thread runs the
 * query and hands one immutable result to the whole batch. The counters path streams into a
 * trimmed state instead, reusing a session kept per thread.
 */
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
      // Without a thread nobody else would answer, so the queue is failed here, on the caller's
      // thread. The lock goes first so that a callback may call request again, and as worker_
      // stays unjoinable, that call tries to start the thread anew.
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
      // Tested before the queue, so stopping wins over requests still waiting.
      if (stopping_) return;
    }
    // Runs unlocked, so that request can go on queueing meanwhile; the queue is taken only after
    // it returns.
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

std::string_view DevicePublicKeyText::of(const DeviceHeader& header) {
  const std::optional<WireGuardKey>& key = header.PublicKey ? header.PublicKey : header.PrivateKey;
  const bool isPublic = header.PublicKey.has_value();
  if (!key) return {};
  // The source is compared along with the bytes, since the same 32 bytes give different text as a
  // public and as a private key. A derivation that fails is remembered too, as empty text. The
  // view returned holds until a call with another key rewrites text_.
  if (from_ != key || fromPublic_ != isPublic) {
    from_ = key;
    fromPublic_ = isPublic;
    text_.clear();
    if (isPublic) {
      text_ = keyToString(*key);
    } else if (auto derived = publicKeyOf(*key)) {
      text_ = keyToString(*derived);
    }
  }
  return text_;
}

Status streamAgentDevice(Agent& agent, DumpSession& session, std::chrono::milliseconds budget,
                         DumpVisitor& visitor) {
  if (agent.device.streamDevice) {
    return agent.device.streamDevice(agent.interfaceName, session, budget, visitor);
  }
  auto state = agent.device.queryDevice(agent.interfaceName);
  if (!state) return tl::unexpected(state.error());
  visitDeviceState(*state, visitor);
  return ok();
}

namespace {

struct CountersOnly final : DumpVisitor {
  DeviceState& state;
  explicit CountersOnly(DeviceState& state) : state(state) {}
  void device(const DeviceHeader& header) override {
    state.PrivateKey = header.PrivateKey;
    state.PublicKey = header.PublicKey;
    state.ListenPort = header.ListenPort;
  }
  void peer(const PeerState& peer) override {
    // The two empty braces stand for the fields left out; the initialisers follow PeerState's
    // member order.
    state.Peers.push_back(
        PeerState{peer.PublicKey, peer.RxBytes, peer.TxBytes, {}, {}, peer.LastHandshake});
  }
};

}  // namespace

Result<DeviceState> queryAgentCounters(Agent& agent) {
  // The report thread's own, kept for its next report.
  thread_local DumpSession session;
  // The last successful count sizes the next vector: after a report of 5000 peers, the next one
  // reserves 5000 up front rather than growing step by step.
  thread_local std::size_t lastPeers = 0;
  DeviceState state;
  state.Peers.reserve(lastPeers);
  CountersOnly counters(state);
  // The transaction timeout bounds it, as any other device call.
  if (Status st = streamAgentDevice(agent, session, std::chrono::hours(1), counters); !st) {
    return tl::unexpected(st.error());
  }
  lastPeers = state.Peers.size();
  return state;
}

}  // namespace wgk
