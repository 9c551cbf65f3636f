#include "agent/reload.hpp"

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "agent/keeper.hpp"
#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "common/errno_text.hpp"
#include "common/log.hpp"
#include "common/notify.hpp"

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

WgConfig withoutPeers(const WgConfig& config) {
  WgConfig out;
  out.PrivateKey = config.PrivateKey;
  out.ListenPort = config.ListenPort;
  out.IpAddress = config.IpAddress;
  out.DocumentNull = config.DocumentNull;
  out.PrivateKeyGiven = config.PrivateKeyGiven;
  return out;
}

ConfigChecks reloadChecks(const ReloadSource& source) {
  ConfigChecks checks;
  checks.successStatus = true;
  checks.notNull = true;
  // An agent that was given its key is never to take a page without one for its configuration.
  checks.privateKey = source.strict || !source.loaded.PrivateKey.empty();
  return checks;
}

namespace {

// One line: a line feed from outside text would start another state field.
std::string statusField(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return "STATUS=" + text;
}

// The reconciliation, timed as the one at start; with restores on the configuration is also
// what the device should hold from now on, and its changed settings are applied first.
Status apply(Agent& agent, const WgConfig& before, const WgConfig& config) {
  const std::string& name = agent.interfaceName;
  Status settings = ok();
  auto pass = [&] {
    if (agent.keeper) {
      settings = applyChangedSettings(agent, before, config);
      if (!settings) {
        logWarning("Failed to update WireGuard interface " + name + ": " + settings.error().text);
      }
    }
    return agent.counters.timeReconcile([&] { return ensureWireguardPeers(agent, config.Peers); });
  };
  Status peers = agent.keeper ? agent.keeper->reload(config, pass) : pass();
  if (!peers) logWarning("Failed to ensure WireGuard peers: " + peers.error().text);
  if (!settings) return wrap("failed to update WireGuard interface " + name, settings.error());
  if (!peers) return wrap("failed to ensure WireGuard peers", peers.error());
  return ok();
}

}  // namespace

Status reloadConfiguration(Agent& agent, ReloadSource& source) {
  if (systemdNotifyEnabled()) {
    // The service manager orders this reload after earlier ones by the monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notifySystemd("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
  }
  logLine("Reloading configuration");
  Status outcome = ok();
  {
    // Scoped: the configuration is freed before the allocator is trimmed below.
    auto config = source.load(reloadChecks(source));
    if (!config) {
      logWarning("Failed to reload configuration: " + config.error().text);
      outcome = tl::unexpected(config.error());
    } else {
      const WgConfig before = std::exchange(source.loaded, withoutPeers(*config));
      outcome = apply(agent, before, *config);
    }
  }

  const bool failedBefore = agent.status.reloadFailed();
  agent.counters.countReload(outcome.has_value());
  agent.status.setReloadFailure(outcome ? std::nullopt
                                        : std::optional<std::string>(outcome.error().text));
  std::string state = "READY=1";
  // The serving text comes back only in place of a failure: a reload that changes nothing says
  // nothing more.
  if (const std::string resting = agent.status.resting();
      !outcome || (failedBefore && !resting.empty())) {
    state.append("\n").append(statusField(resting));
  }
  // A reload of a large configuration holds it, and a dump of the device, for a moment; the
  // allocator would keep those pages for the next one.
  malloc_trim(0);
  notifySystemd(state);
  return outcome;
}

void startReloadThread(Agent& agent, int signal, ReloadSource source) {
  // A reload's largest blocks (the configuration's text, the peer lists, the dump) are to go back
  // to the system when freed. Left adaptive, the threshold rises to the largest block freed, and
  // with it the point at which an arena gives back its free top, to 64 MB: what one reload freed
  // would stay resident for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::thread([&agent, signal, source = std::move(source)]() mutable {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    for (;;) {
      int taken = 0;
      if (sigwait(&set, &taken) != 0) continue;
      reloadConfiguration(agent, source);
    }
  }).detach();
}

}  // namespace wgk
