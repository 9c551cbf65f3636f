#include "device/client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "common/deadline.hpp"
#include "common/errno_text.hpp"
#include "common/loop_service.hpp"
#include "device/backends.hpp"
#include "device/kernel_loop.hpp"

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
  std::uint64_t id;  // tells clients apart in what loops remember
};

std::uint64_t newClientId() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The devices whose last call on this loop the kernel answered, per client: their next calls
// skip the look for a userspace socket. A socket cannot appear for a device the kernel holds in
// the same namespace, and one of another namespace gives way to the kernel anyway.
class KernelDevices : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit KernelDevices(asio::execution_context& context) : service(context) {}

  static KernelDevices& of(const asio::any_io_executor& executor) {
    return CachedService<KernelDevices>::of(asio::query(executor, asio::execution::context));
  }
  ~KernelDevices() override { CachedService<KernelDevices>::serviceGone(); }

  bool has(std::uint64_t client, const std::string& name) {
    std::lock_guard lock(mutex_);
    return find(client, name) != devices_.end();
  }

  void note(std::uint64_t client, const std::string& name, bool inKernel) {
    std::lock_guard lock(mutex_);
    auto it = find(client, name);
    if (inKernel && it == devices_.end()) devices_.emplace_back(client, name);
    if (!inKernel && it != devices_.end()) devices_.erase(it);
  }

 private:
  using Entry = std::pair<std::uint64_t, std::string>;

  std::vector<Entry>::iterator find(std::uint64_t client, const std::string& name) {
    return std::find_if(devices_.begin(), devices_.end(),
                        [&](const Entry& e) { return e.first == client && e.second == name; });
  }

  void shutdown() override {}

  std::mutex mutex_;  // strands of one context may run at once
  std::vector<Entry> devices_;
};

// Runs `call` on the kernel threads and completes `done` through `executor` with its outcome, or
// with a timeout once the deadline passes first; a late result is then dropped.
template <class R, class Call>
void onKernelThreads(const Core& core, const std::string& name, Call call,
                     const asio::any_io_executor& executor, std::function<void(R)> done) {
  auto outcome = ResultOrDeadline<R>::start(executor, core.limits.deadline, std::move(done),
                                            [name] { return R(netlinkTimedOut(name)); });
  const bool queued = core.threads->post(
      Clock::now() + core.limits.deadline,
      [outcome, call = std::move(call)]() mutable { outcome->complete(call(), Delivery::Posted); });
  if (!queued) {
    outcome->complete(R(fail("wireguard device " + name + ": netlink busy", EBUSY)),
                      Delivery::Posted);
  }
}

// The dispatch rule of dispatch() above, for calls that complete through `executor`. Each form
// is called with the callback for its backend's own answer; held by value, so that a call takes
// no function object of its own beyond the callbacks.
template <class R, class Userspace, class Kernel>
void dispatchAsync(const std::shared_ptr<const Core>& core, const std::string& name,
                   const asio::any_io_executor& executor, Userspace userspace, Kernel kernel,
                   std::function<void(R)> done) {
  KernelDevices* known = &KernelDevices::of(executor);
  const std::uint64_t client = core->id;
  if (known->has(client, name)) {
    return kernel([core, known, client, name, executor, userspace = std::move(userspace),
                   done = std::move(done)](R result) mutable {
      if (result) return done(std::move(result));
      known->note(client, name, false);
      // Gone from the kernel, perhaps for a userspace device of the name: the rule from its
      // start, with this answer as the kernel's.
      if (!kernelNotFound(result.error()) ||
          !core->backends->userspaceSocketExistsOn(name, executor)) {
        return done(kernelOutcome(name, std::move(result), std::nullopt));
      }
      userspace([name, kernelResult = std::move(result), done = std::move(done)](R u) mutable {
        if (u || u.error().code != ENODEV) return done(std::move(u));
        done(kernelOutcome(name, std::move(kernelResult), u.error()));
      });
    });
  }
  auto viaKernel = [known, client, name, kernel = std::move(kernel)](
                       std::optional<Error> userspaceMissing, std::function<void(R)> then) {
    kernel([known, client, name, userspaceMissing = std::move(userspaceMissing),
            then = std::move(then)](R result) {
      known->note(client, name, result.has_value());
      then(kernelOutcome(name, std::move(result), userspaceMissing));
    });
  };
  if (!core->backends->userspaceSocketExistsOn(name, executor)) {
    return viaKernel(std::nullopt, std::move(done));
  }
  userspace([viaKernel = std::move(viaKernel), done = std::move(done)](R result) mutable {
    if (result || result.error().code != ENODEV) return done(std::move(result));
    viaKernel(result.error(), std::move(done));
  });
}

bool kernelOnLoop(const DeviceBackends& b, const asio::any_io_executor& executor) {
  return b.kernelRunsOn && b.kernelRunsOn(executor);
}

void queryDeviceAsync(const std::shared_ptr<const Core>& core, const std::string& name,
                      const asio::any_io_executor& executor,
                      std::function<void(Result<DeviceState>)> done) {
  using R = Result<DeviceState>;
  // Copies of their own, not of the const referents, so that moving the lambdas moves them.
  auto userspace = [core, name = name, executor = executor](std::function<void(R)> then) {
    core->backends->userspaceQueryAsync(name, executor, std::move(then));
  };
  auto kernel = [core, name = name, executor = executor](std::function<void(R)> then) {
    const DeviceBackends& b = *core->backends;
    if (b.kernelQueryAsync && kernelOnLoop(b, executor)) {
      return b.kernelQueryAsync(name, executor, std::move(then));
    }
    onKernelThreads<R>(
        *core, name, [backends = core->backends, name] { return backends->kernelQuery(name); },
        executor, std::move(then));
  };
  dispatchAsync<R>(core, name, executor, std::move(userspace), std::move(kernel), std::move(done));
}

void configureDeviceAsync(const std::shared_ptr<const Core>& core, const std::string& name,
                          std::shared_ptr<const DeviceSettings> shared,
                          const asio::any_io_executor& executor, std::function<void(Status)> done) {
  if (Status st = checkListenPort(*shared); !st) {
    asio::post(executor, [done = std::move(done), st] { done(st); });
    return;
  }
  auto userspace = [core, name = name, shared,
                    executor = executor](std::function<void(Status)> then) {
    core->backends->userspaceConfigureAsync(name, *shared, executor, std::move(then));
  };
  auto kernel = [core, name = name, shared = std::move(shared),
                 executor = executor](std::function<void(Status)> then) {
    const DeviceBackends& b = *core->backends;
    if (b.kernelConfigureAsync && kernelOnLoop(b, executor)) {
      return b.kernelConfigureAsync(name, *shared, executor, std::move(then));
    }
    onKernelThreads<Status>(
        *core, name,
        [backends = core->backends, name, shared] {
          return backends->kernelConfigure(name, *shared);
        },
        executor, std::move(then));
  };
  dispatchAsync<Status>(core, name, executor, std::move(userspace), std::move(kernel),
                        std::move(done));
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
  auto core = std::make_shared<const Core>(
      Core{std::make_shared<const DeviceBackends>(std::move(backends)), limits,
           std::make_unique<KernelThreads>(limits), newClientId()});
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
    configureDeviceAsync(core, name, std::make_shared<const DeviceSettings>(settings), executor,
                         std::move(done));
  };
  client.configureSharedAsync =
      [core](const std::string& name, std::shared_ptr<const DeviceSettings> settings,
             const asio::any_io_executor& executor, std::function<void(Status)> done) {
        configureDeviceAsync(core, name, std::move(settings), executor, std::move(done));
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
          if (b.kernelStream) return b.kernelStream(name, session, budget, visitor);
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
  b.kernelStream = [](const std::string& name, DumpSession& session,
                      std::chrono::milliseconds budget, DumpVisitor& visitor) {
    return kernelStreamDevice(name, session, budget, visitor);
  };
  // One set of loop sockets for the process, whatever clients it makes.
  static const KernelLoopCalls* loopCalls =
      new KernelLoopCalls(KernelLoopOptions{openKernelLoopSocket, std::chrono::seconds(10)});
  b.kernelRunsOn = KernelLoopCalls::runsOn;
  b.kernelQueryAsync = [](const std::string& name, const asio::any_io_executor& executor,
                          std::function<void(Result<DeviceState>)> done) {
    loopCalls->query(name, executor, std::move(done));
  };
  b.kernelConfigureAsync = [](const std::string& name, const DeviceSettings& settings,
                              const asio::any_io_executor& executor,
                              std::function<void(Status)> done) {
    loopCalls->configure(name, settings, executor, std::move(done));
  };
  return b;
}

Result<DeviceClient> openDeviceClient() {
  // Nothing to open: each call finds its device's mechanism afresh, so a host with only one of
  // them, or a device that appears later, needs nothing at startup.
  return makeDeviceClient(systemDeviceBackends());
}

}  // namespace wgk
