#include "device/client.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/errno_text.hpp"
#include "device/backends.hpp"

namespace wgk {
namespace {

namespace asio = boost::asio;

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
auto dispatch(const std::string& name, Userspace userspace, Kernel kernel) {
  std::optional<Error> userspaceMissing;  // its text may say why the socket was not ours
  if (userspaceSocketExists(name)) {
    auto result = userspace();
    if (result || result.error().code != ENODEV) return result;
    userspaceMissing = result.error();
  }
  return kernelOutcome(name, kernel(), userspaceMissing);
}

Result<DeviceState> queryDevice(const std::string& name) {
  return dispatch(
      name, [&] { return userspaceQueryDevice(name); }, [&] { return kernelQueryDevice(name); });
}

Status configureDevice(const std::string& name, const DeviceSettings& settings) {
  // Checked here so that neither backend can narrow an out-of-range port into another one.
  if (Status st = checkListenPort(settings); !st) return st;
  return dispatch(
      name, [&] { return userspaceConfigureDevice(name, settings); },
      [&] { return kernelConfigureDevice(name, settings); });
}

// Netlink calls take microseconds but may sleep on the kernel's lock, so they run on a few
// threads of their own and never on an event loop. Never destroyed: calls may be in flight
// when the process ends.
asio::thread_pool& kernelPool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

constexpr std::chrono::seconds kKernelDeadline{10};

// Runs `call` on the kernel pool and completes `done` through `executor` with its result, or
// with a timeout once the deadline passes first; a late result is then dropped.
template <class R, class Call>
void onKernelPool(const std::string& name, Call call, const asio::any_io_executor& executor,
                  std::function<void(R)> done, std::optional<Error> userspaceMissing) {
  struct Pending {
    std::mutex mutex;
    std::function<void(R)> done;
    asio::steady_timer deadline;
    explicit Pending(const asio::any_io_executor& ex) : deadline(ex) {}
    std::function<void(R)> take() {
      std::lock_guard lock(mutex);
      return std::move(done);
    }
  };
  auto pending = std::make_shared<Pending>(executor);
  pending->done = std::move(done);
  pending->deadline.expires_after(kKernelDeadline);
  pending->deadline.async_wait([pending, name](boost::system::error_code ec) {
    if (ec) return;
    if (auto done = pending->take()) {
      done(R(fail("wireguard device " + name + ": netlink call timed out", ETIMEDOUT)));
    }
  });
  asio::post(kernelPool(), [pending, name, call = std::move(call), executor,
                            userspaceMissing = std::move(userspaceMissing)]() mutable {
    R result = kernelOutcome(name, call(), userspaceMissing);
    // Handed on, so that the timer is destroyed on its own loop.
    asio::post(executor, [pending = std::move(pending), result = std::move(result)]() mutable {
      if (auto done = pending->take()) {
        pending->deadline.cancel();
        done(std::move(result));
      }
    });
  });
}

void queryDeviceAsync(const std::string& name, const asio::any_io_executor& executor,
                      std::function<void(Result<DeviceState>)> done) {
  // Copies of their own, not of the const referents, so that moving the lambda moves them.
  auto kernel = [name = name, executor = executor](std::function<void(Result<DeviceState>)> then,
                                                   std::optional<Error> userspaceMissing = {}) {
    onKernelPool<Result<DeviceState>>(
        name, [name] { return kernelQueryDevice(name); }, executor, std::move(then),
        std::move(userspaceMissing));
  };
  if (!userspaceSocketExists(name, executor)) return kernel(std::move(done));
  userspaceQueryDeviceAsync(
      name, executor,
      [kernel = std::move(kernel), done = std::move(done)](Result<DeviceState> result) mutable {
        if (result || result.error().code != ENODEV) {
          return done(std::move(result));
        }
        kernel(std::move(done), result.error());
      });
}

void configureDeviceAsync(const std::string& name, const DeviceSettings& settings,
                          const asio::any_io_executor& executor, std::function<void(Status)> done) {
  if (Status st = checkListenPort(settings); !st) {
    asio::post(executor, [done = std::move(done), st] { done(st); });
    return;
  }
  auto kernel = [name = name, settings = settings, executor = executor](
                    std::function<void(Status)> then, std::optional<Error> userspaceMissing = {}) {
    onKernelPool<Status>(
        name, [name, settings] { return kernelConfigureDevice(name, settings); }, executor,
        std::move(then), std::move(userspaceMissing));
  };
  if (!userspaceSocketExists(name, executor)) return kernel(std::move(done));
  userspaceConfigureDeviceAsync(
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

Result<DeviceClient> openDeviceClient() {
  // Nothing to open: each call finds its device's mechanism afresh, so a host with only one of
  // them, or a device that appears later, needs nothing at startup.
  DeviceClient client;
  client.queryDevice = queryDevice;
  client.configureDevice = configureDevice;
  client.queryDeviceAsync = queryDeviceAsync;
  client.configureDeviceAsync = configureDeviceAsync;
  return client;
}

}  // namespace wgk
