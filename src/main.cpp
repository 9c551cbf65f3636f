// The entry point: options, configuration, device, provisioning, reconciliation, the optional
// report task, then the control API until serving fails. It builds the one Agent the use cases
// share and wires the real backends in; the only place that ends the process.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <thread>

#include "admin/admin_listener.hpp"
#include "agent/agent.hpp"
#include "agent/interface_lock.hpp"
#include "agent/keeper.hpp"
#include "agent/peer_handler.hpp"
#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "agent/reload.hpp"
#include "agent/report/continuous.hpp"
#include "agent/report/report.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "api/token.hpp"
#include "common/log.hpp"
#include "common/notify.hpp"
#include "common/options.hpp"
#include "config/config.hpp"
#include "device/client.hpp"
#include "device/link.hpp"
#include "outbound/http_client.hpp"
#include "service/watchdog.hpp"

namespace {

[[noreturn]] void exitNow(int status) {
  // Other threads may be mid-call; skip static destructors rather than race them.
  _exit(status);
}

[[noreturn]] void fatalExit(const std::string& message) {
  wgk::logLine(message);
  // One line: a line feed from outside text would start another state field.
  std::string status = message;
  for (char& c : status) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  wgk::notifySystemd("STOPPING=1\nSTATUS=" + status);
  exitNow(1);
}

const std::vector<wgk::OptionDef> kOptions = {
    {"interface", "wg0", "Name of the WireGuard interface"},
    {"config", "", "Path to local configuration file"},
    {"remoteConfig", "", "URL to fetch remote configuration"},
    {"listen", ":8080", "Address to listen on"},
    {"reportBandwidthTo", "", "URL to which peer bandwidth reports are posted"},
};

}  // namespace

int main(int argc, char** argv) {
  using namespace wgk;
  // Each thread (network, device pool, report task) would otherwise keep a malloc arena of freed
  // memory.
  mallopt(M_ARENA_MAX, 4);
  // A reader that went away must not kill the agent; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);

  // Command-line options.
  std::string program = argc > 0 ? argv[0] : "wgkeeper";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedOptions options = parseOptions(kOptions, args);
  if (options.outcome == ParsedOptions::Outcome::Help) {
    writeStderr(helpListing(program, kOptions));
    exitNow(0);
  }
  if (options.outcome == ParsedOptions::Outcome::Error) {
    writeStderr(options.error + "\n" + helpListing(program, kOptions));
    exitNow(2);
  }

  // Never destroyed: detached threads use it until the process ends.
  Agent& agent = *new Agent;
  // An explicitly empty value keeps the initial one.
  if (!options.value("interface").empty()) agent.interfaceName = options.value("interface");
  std::string listenAddr = ":8080";
  if (!options.value("listen").empty()) listenAddr = options.value("listen");

  // Exactly one configuration source, before touching any device.
  const std::string& configPath = options.value("config");
  const std::string& remoteConfig = options.value("remoteConfig");
  if (configPath.empty() == remoteConfig.empty()) {
    fatalExit("Please provide either --config or --remoteConfig, but not both");
  }

  // A bad token setting is a configuration mistake: refuse it before changing anything.
  auto apiToken = loadApiToken();
  if (!apiToken) fatalExit("Failed to load API token: " + apiToken.error().text);
  auto metricsToken = loadMetricsToken();
  if (!metricsToken) fatalExit("Failed to load metrics token: " + metricsToken.error().text);
  if (auto st = checkHttpSettings(); !st)
    fatalExit("Invalid HTTP client setting: " + st.error().text);
  const char* reportModeValue = std::getenv("WGKEEPER_REPORT_MODE");
  auto reportMode = reportModeSetting(reportModeValue ? reportModeValue : "");
  if (!reportMode) fatalExit("Invalid report setting: " + reportMode.error().text);
  const char* reloadValue = std::getenv("WGKEEPER_RELOAD_SIGNAL");
  auto reloadSignal = reloadSignalSetting(reloadValue ? reloadValue : "");
  if (!reloadSignal) fatalExit("Invalid reload setting: " + reloadSignal.error().text);
  const char* restoreValue = std::getenv("WGKEEPER_RESTORE");
  auto restore = restoreSetting(restoreValue ? restoreValue : "");
  if (!restore) fatalExit("Invalid restore setting: " + restore.error().text);
  const char* strictValue = std::getenv("WGKEEPER_CONFIG_STRICT");
  auto strict = configStrictSetting(strictValue ? strictValue : "");
  if (!strict) fatalExit("Invalid configuration setting: " + strict.error().text);
  // Before any thread starts, so that the reload thread alone takes the signal.
  if (*reloadSignal) {
    if (auto st = blockReloadSignal(**reloadSignal); !st) fatalExit(st.error().text);
  }
  // The lock looks the link up, so the link layer comes first.
  agent.links = rtnetlinkLinkLayer();
  const std::string lockFailed = "Failed to lock interface " + agent.interfaceName + ": ";
  auto lockDirectory = openLockDirectory(lockDirectoryPath());
  if (!lockDirectory) fatalExit(lockFailed + lockDirectory.error().text);
  // Never destroyed: the hold lasts until the process ends.
  InterfaceLock& interfaceLock = *new InterfaceLock(std::move(*lockDirectory));
  if (auto st = interfaceLock.take(currentLockTarget(agent)); !st) {
    fatalExit(lockFailed + st.error().text);
  }
  AdminOptions adminOptions;
  adminOptions.scrapeToken = *metricsToken ? *metricsToken : *apiToken;
  adminOptions.readyNeedsKey = *strict;
  auto admin = startAdminListener(agent, adminOptions);
  if (!admin) fatalExit("Failed to start metrics listener: " + admin.error().text);

  // The device client.
  auto client = openDeviceClient();
  if (!client) fatalExit("Failed to create WireGuard client: " + client.error().text);
  agent.device = std::move(*client);

  // Configuration; startup and reloads take turns on the one client.
  auto load = [&agent, configPath, remoteConfig](const ConfigChecks& checks) {
    return !configPath.empty() ? loadConfig(configPath, checks)
                               : loadRemoteConfig(agent.configClient, remoteConfig, checks);
  };
  ConfigChecks startChecks;
  if (*strict) startChecks = ConfigChecks{true, true, true};
  auto config = load(startChecks);
  if (!config) fatalExit("Failed to load configuration: " + config.error().text);

  // The interface, and once it exists, its device's locks too.
  if (auto st = ensureWireguardInterface(agent, *config); !st) fatalExit(st.error().text);
  if (auto st = interfaceLock.take(currentLockTarget(agent)); !st) {
    fatalExit(lockFailed + st.error().text);
  }
  if (*restore) {
    agent.keeper = std::make_shared<DeviceKeeper>(agent);
    agent.counters.enableRestoreFamilies();
    agent.keeper->desired().load(*config);
    agent.keeper->checkAtStart();
  }

  // Peers. A failure does not stop startup, but it is not silent either.
  if (auto st =
          agent.counters.timeReconcile([&] { return ensureWireguardPeers(agent, config->Peers); });
      !st) {
    logLine("Failed to ensure WireGuard peers: " + st.error().text);
  }

  if (agent.keeper) agent.keeper->start();
  if (*reloadSignal) {
    agent.counters.enableReloadFamilies();
    startReloadThread(agent, **reloadSignal, ReloadSource{load, withoutPeers(*config), *strict});
  }

  // Bandwidth reports, only when asked for.
  if (const std::string& reportTo = options.value("reportBandwidthTo"); !reportTo.empty()) {
    if (*reportMode == ReportMode::Continuous) {
      std::thread([&agent, reportTo] { continuousBandwidthCheck(agent, reportTo); }).detach();
    } else {
      std::thread([&agent, reportTo] { periodicBandwidthCheck(agent, reportTo); }).detach();
    }
  }

  // The control API, until serving fails.
  Router router;
  router.apiToken = std::move(*apiToken);
  addRoute(router, "/peer", peerHandler(agent));
  if (router.apiToken) logLine(kApiTokenNotice);

  ServeOptions serve;
  AdminState* adminState = *admin;
  serve.onListening = [&agent, adminState](const std::string& boundAddr) {
    if (adminState) adminState->controlListening.store(true);
    const std::string status = "Serving the control API on " + boundAddr;
    agent.status.setServing(status);
    notifySystemd("READY=1\nSTATUS=" + status);
  };
  // Counted only where they can be scraped.
  if (adminState) {
    serve.onReply = [&agent](std::string_view method, unsigned status, double seconds) {
      agent.counters.countApiRequest(method, status, seconds);
    };
  }
  serve.onLoops = [](std::vector<boost::asio::any_io_executor> loops) {
    startWatchdog(std::move(loops));
  };
  logLine("Starting server on " + listenAddr);
  auto served = serveHttp(listenAddr, router, serve);
  fatalExit(served ? std::string("server stopped") : served.error().text);
}
