#include "agent/reload.hpp"

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "common/errno_text.hpp"
#include "common/log.hpp"
#include "common/notify.hpp"
#include "agent/keeper.hpp"
#include "agent/peers.hpp"

namespace wgk {

Result<std::optional<int>> reloadSignalSetting(std::string_view value) {
  if (value.empty()) return std::optional<int>();
  if (value == "HUP" || value == "SIGHUP") return std::optional<int>(SIGHUP);
  return fail("WGKEEPER_RELOAD_SIGNAL must be HUP, not \"" + std::string(value) + "\"");
}

Status blockReloadSignal(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return fail("failed to block the reload signal: " + errnoText(rc), rc);
  }
  return ok();
}

namespace {

// With restores on, the reloaded configuration is also what the device should hold from now on.
Status reconcile(Agent& agent, const WgConfig& config) {
  auto pass = [&] { return ensureWireguardPeers(agent, config.Peers); };
  if (agent.keeper) return agent.keeper->reload(config, pass);
  return pass();
}

// One reload, logged and told to the service manager.
void reloadConfiguration(Agent& agent, const std::function<Result<WgConfig>()>& load) {
  if (systemdNotifyEnabled()) {
    // The service manager orders this reload after earlier ones by the monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notifySystemd("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
  }
  logLine("Reloading configuration");
  {
    auto config = load();
    if (!config) {
      logLine("Failed to reload configuration: " + config.error().text);
    } else if (auto st = reconcile(agent, *config); !st) {
      logLine("Failed to ensure WireGuard peers: " + st.error().text);
    }
  }
  // A reload of a large configuration holds it, and a dump of the device, for a moment; the
  // allocator would keep those pages for the next one.
  malloc_trim(0);
  notifySystemd("READY=1");
}

}  // namespace

void startReloadThread(Agent& agent, int signal, std::function<Result<WgConfig>()> load) {
  // A reload's largest blocks (the configuration's text, the peer lists, the dump) are to go back
  // to the system when freed. Left adaptive, the threshold rises to the largest block freed, and
  // with it the point at which an arena gives back its free top, to 64 MB: what one reload freed
  // would stay resident for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::thread([&agent, signal, load = std::move(load)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    for (;;) {
      int taken = 0;
      if (sigwait(&set, &taken) != 0) continue;
      reloadConfiguration(agent, load);
    }
  }).detach();
}

}  // namespace wgk
