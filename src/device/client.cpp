#include "device/client.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/deadline.hpp"
#include "common/errno_text.hpp"
#include "device/backends.hpp"

namespace wgk {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The kernel answers ENODEV for no link of that name and EOPNOTSUPP for a link that is not
// WireGuard or a host without the module; to a caller all three are one missing device.
bool kernelNotFound(const Error& error) {
  return error.code == ENODEV || error.code == EOPNOTSUPP;
}

// When the kernel has no device either, a userspace socket's own reason (another namespace's
// daemon) says more than the plain "no such device".
template <class R>
R kernelOutcome(const std::string& name, R result, const std::optional<Error>& userspaceMissing) {
  if (!result && kernelNotFound(result.error())) {
    if (userspaceMissing) return R(tl::unexpected(*userspaceMissing));
    return R(noSuchDevice(name));
  }
  return result;
}

// The userspace backend answers ENODEV only when its socket turned out to be stale, before it
// sent anything; the kernel may then still hold a device of that name.
template <class Userspace, class Kernel>
auto dispatch(const DeviceBackends& backends, const std::string& name, Userspace userspace,
              Kernel kernel) {
  std::optional<Error> userspaceMissing;  // its text may say why the socket was not ours
  if (backends.userspaceSocketExists(name)) {
    auto result = userspace();
    if (result || result.error().code != ENODEV) return result;
    userspaceMissing = result.error();
  }
  return kernelOutcome(name, kernel(), userspaceMissing);
}

// Netlink calls take microseconds but may sleep on the kernel's lock, so the asynchronous forms
// run them on a few threads of their own, never on an event loop. The threads hold the state,
// not this object: when the client goes, each ends after the call it runs, and calls still
// waiting are dropped, their deadlines answering them.
class KernelThreads {
 public:
  explicit KernelThreads(const KernelCallLimits& limits)
      : limits_(limits), state_(std::make_shared<State>()) {}

  ~KernelThreads() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_all();
  }

  KernelThreads(const KernelThreads&) = delete;
  KernelThreads& operator=(const KernelThreads&) = delete;

  // False, and `call` dropped, when the queue is full. A call taken up after `deadline` is
  // dropped too: its caller has had its answer, and a stalled kernel must not be asked again
  // for what no one waits for.
  bool post(Clock::time_point deadline, std::function<void()> call) {
    std::deque<Call> expired;  // let go of once the lock is
    std::unique_lock lock(state_->mutex);
    // Calls that have outlived their deadlines wait for nothing; they take no room. Deadlines
    // are a fixed time after posting, so the oldest are first.
    const auto now = Clock::now();
    while (!state_->calls.empty() && state_->calls.front().deadline <= now) {
      expired.push_back(std::move(state_->calls.front()));
      state_->calls.pop_front();
    }
    if (state_->calls.size() >= limits_.queued) return false;
    state_->calls.push_back(Call{deadline, std::move(call)});
    if (state_->calls.size() > state_->idle && state_->threads < limits_.threads) {
      try {
        std::thread([state = state_] { work(*state); }).detach();
        ++state_->threads;
      } catch (const std::system_error&) {
        // The threads there are take the call in turn; with none, its deadline answers it.
      }
    }
    lock.unlock();
    state_->wake.notify_one();
    return true;
  }

 private:
  struct Call {
    Clock::time_point deadline;
    std::function<void()> run;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Call> calls;
    std::size_t threads = 0;
    std::size_t idle = 0;  // threads waiting for a call
    bool stopping = false;
  };

  static void work(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      ++state.idle;
      state.wake.wait(lock, [&] { return state.stopping || !state.calls.empty(); });
      --state.idle;
      if (state.stopping) {
        --state.threads;
        return;
      }
      Call call = std::move(state.calls.front());
      state.calls.pop_front();
      lock.unlock();
      if (Clock::now() < call.deadline) call.run();
      call.run = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  KernelCallLimits limits_;
  std::shared_ptr<State> state_;
};

// What every function of one client shares. The backends have an owner of their own, so that a
// call waiting for a kernel thread holds them without holding the threads.
struct Core {
  std::shared_ptr<const DeviceBackends> backends;
  KernelCallLimits limits;
  std::unique_ptr<KernelThreads> threads;
};

// Runs `call` on the kernel threads and completes `done` through `executor` with its outcome, or
// with a timeout once the deadline passes first; a late result is then dropped.
template <class R, class Call>
void onKernelThreads(const Core& core, const std::string& name, Call call,
                     const asio::any_io_executor& executor, std::function<void(R)> done,
                     std::optional<Error> userspaceMissing) {
  auto outcome =
      ResultOrDeadline<R>::start(executor, core.limits.deadline, std::move(done), [name] {
        return R(fail("wireguard device " + name + ": netlink call timed out", ETIMEDOUT));
      });
  const bool queued = core.threads->post(
      Clock::now() + core.limits.deadline,
      [outcome, name, call = std::move(call),
       userspaceMissing = std::move(userspaceMissing)]() mutable {
        outcome->complete(kernelOutcome(name, call(), userspaceMissing), Delivery::Posted);
      });
  if (!queued) {
    outcome->complete(R(fail("wireguard device " + name + ": netlink busy", EBUSY)),
                      Delivery::Posted);
  }
}

void queryDeviceAsync(const std::shared_ptr<const Core>& core, const std::string& name,
                      const asio::any_io_executor& executor,
                      std::function<void(Result<DeviceState>)> done) {
  // Copies of their own, not of the const referents, so that moving the lambda moves them.
  auto kernel = [core, name = name, executor = executor](
                    std::function<void(Result<DeviceState>)> then,
                    std::optional<Error> userspaceMissing = {}) {
    onKernelThreads<Result<DeviceState>>(
        *core, name, [backends = core->backends, name] { return backends->kernelQuery(name); },
        executor, std::move(then), std::move(userspaceMissing));
  };
  if (!core->backends->userspaceSocketExistsOn(name, executor)) return kernel(std::move(done));
  core->backends->userspaceQueryAsync(
      name, executor,
      [kernel = std::move(kernel), done = std::move(done)](Result<DeviceState> result) mutable {
        if (result || result.error().code != ENODEV) {
          return done(std::move(result));
        }
        kernel(std::move(done), result.error());
      });
}

void configureDeviceAsync(const std::shared_ptr<const Core>& core, const std::string& name,
                          const DeviceSettings& settings, const asio::any_io_executor& executor,
                          std::function<void(Status)> done) {
  if (Status st = checkListenPort(settings); !st) {
    asio::post(executor, [done = std::move(done), st] { done(st); });
    return;
  }
  auto kernel = [core, name = name, settings = settings, executor = executor](
                    std::function<void(Status)> then, std::optional<Error> userspaceMissing = {}) {
    onKernelThreads<Status>(
        *core, name,
        [backends = core->backends, name, settings] {
          return backends->kernelConfigure(name, settings);
        },
        executor, std::move(then), std::move(userspaceMissing));
  };
  if (!core->backends->userspaceSocketExistsOn(name, executor)) return kernel(std::move(done));
  core->backends->userspaceConfigureAsync(
      name, settings, executor,
      [kernel = std::move(kernel), done = std::move(done)](Status result) mutable {
        if (result || result.error().code != ENODEV) {
          return done(std::move(result));
        }
        kernel(std::move(done), result.error());
      });
}

}  // namespace

tl::unexpected<Error> noSuchDevice(const std::string& name, const std::string& why) {
  std::string text = "wireguard device " + name + ": " + errnoText(ENODEV);
  if (!why.empty()) text.append(" (").append(why).append(")");
  return fail(std::move(text), ENODEV);
}

Status checkListenPort(const DeviceSettings& settings) {
  if (settings.ListenPort && (*settings.ListenPort < 0 || *settings.ListenPort > 65535)) {
    return fail("listen port " + std::to_string(*settings.ListenPort) + " out of range 0-65535",
                EINVAL);
  }
  return ok();
}

DeviceClient makeDeviceClient(DeviceBackends backends) {
  return makeDeviceClient(std::move(backends), KernelCallLimits{});
}

DeviceClient makeDeviceClient(DeviceBackends backends, KernelCallLimits limits) {
  auto core =
      std::make_shared<const Core>(Core{std::make_shared<const DeviceBackends>(std::move(backends)),
                                        limits, std::make_unique<KernelThreads>(limits)});
  DeviceClient client;
  client.queryDevice = [core](const std::string& name) {
    const DeviceBackends& b = *core->backends;
    return dispatch(
        b, name, [&] { return b.userspaceQuery(name); }, [&] { return b.kernelQuery(name); });
  };
  client.configureDevice = [core](const std::string& name, const DeviceSettings& settings) {
    // Checked here so that neither backend can narrow an out-of-range port into another one.
    if (Status st = checkListenPort(settings); !st) return st;
    const DeviceBackends& b = *core->backends;
    return dispatch(
        b, name, [&] { return b.userspaceConfigure(name, settings); },
        [&] { return b.kernelConfigure(name, settings); });
  };
  client.queryDeviceAsync = [core](const std::string& name, const asio::any_io_executor& executor,
                                   std::function<void(Result<DeviceState>)> done) {
    queryDeviceAsync(core, name, executor, std::move(done));
  };
  client.configureDeviceAsync = [core](const std::string& name, const DeviceSettings& settings,
                                       const asio::any_io_executor& executor,
                                       std::function<void(Status)> done) {
    configureDeviceAsync(core, name, settings, executor, std::move(done));
  };
  client.queryDeviceHeader = [core](const std::string& name) {
    const DeviceBackends& b = *core->backends;
    return dispatch(
        b, name, [&] { return b.userspaceQueryHeader(name); },
        [&] { return b.kernelQueryHeader(name); });
  };
  client.streamDevice = [core](const std::string& name, DumpSession& session,
                               std::chrono::milliseconds budget, DumpVisitor& visitor) {
    const DeviceBackends& b = *core->backends;
    return dispatch(
        b, name, [&] { return b.userspaceStream(name, session, budget, visitor); },
        [&]() -> Status {
          auto state = b.kernelQuery(name);
          if (!state) return tl::unexpected(state.error());
          visitDeviceState(*state, visitor);
          return ok();
        });
  };
  return client;
}

void visitDeviceState(const DeviceState& state, DumpVisitor& visitor) {
  visitor.device(DeviceHeader{state.PrivateKey, state.ListenPort, state.PublicKey});
  for (const PeerState& peer : state.Peers) visitor.peer(peer);
}

DeviceBackends systemDeviceBackends() {
  DeviceBackends b;
  b.userspaceSocketExists = [](const std::string& name) { return userspaceSocketExists(name); };
  b.userspaceSocketExistsOn = [](const std::string& name, const asio::any_io_executor& executor) {
    return userspaceSocketExists(name, executor);
  };
  b.userspaceQuery = userspaceQueryDevice;
  b.userspaceConfigure = userspaceConfigureDevice;
  b.userspaceQueryAsync = userspaceQueryDeviceAsync;
  b.userspaceConfigureAsync = userspaceConfigureDeviceAsync;
  b.userspaceQueryHeader = userspaceQueryDeviceHeader;
  b.userspaceStream = userspaceStreamDevice;
  b.kernelQuery = kernelQueryDevice;
  b.kernelConfigure = kernelConfigureDevice;
  b.kernelQueryHeader = kernelQueryDeviceHeader;
  return b;
}

Result<DeviceClient> openDeviceClient() {
  // Nothing to open: each call finds its device's mechanism afresh, so a host with only one of
  // them, or a device that appears later, needs nothing at startup.
  return makeDeviceClient(systemDeviceBackends());
}

}  // namespace wgk
