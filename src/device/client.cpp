#include "device/client.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include "common/errno_text.hpp"
#include "device/backends.hpp"

namespace wgk {
namespace {

// The kernel answers ENODEV for no link of that name and EOPNOTSUPP for a link that is not
// WireGuard or a host without the module; to a caller all three are one missing device.
bool kernelNotFound(const Error& error) {
  return error.code == ENODEV || error.code == EOPNOTSUPP;
}

tl::unexpected<Error> noSuchDevice(const std::string& name) {
  return fail("wireguard device " + name + ": " + errnoText(ENODEV), ENODEV);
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
  auto result = kernel();
  if (!result && kernelNotFound(result.error())) {
    if (userspaceMissing) return decltype(result)(tl::unexpected(*userspaceMissing));
    return decltype(result)(noSuchDevice(name));
  }
  return result;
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

}  // namespace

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
  client.close = [] {};
  return client;
}

}  // namespace wgk
