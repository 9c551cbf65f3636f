// The entry point: options, configuration, device, provisioning, reconciliation, the optional
// report task, then the control API until serving fails. It builds the one Agent the use cases
// share and wires the real backends in; the only place that ends the process.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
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
#include "service/signals.hpp"
#include "service/watchdog.hpp"

namespace {

using namespace wgk;

[[noreturn]] void exitNow(int status) {
  // Other threads may be mid-call; skip static destructors rather than race them.
  _exit(status);
}

[[noreturn]] void fatalExit(const std::string& message) {
  wgk::logFatal(message);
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

// The environment's switches, each refused at start when it holds something else than it takes.
struct Settings {
  std::optional<std::string> apiToken;
  std::optional<std::string> metricsToken;
  bool strict = false;
  ReportMode reportMode = ReportMode::Sampled;
  std::optional<int> reloadSignal;
  bool restore = false;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Settings readSettings() {
  Settings settings;
  // A bad token setting is a configuration mistake: refuse it before changing anything.
  auto apiToken = loadApiToken();
  if (!apiToken) fatalExit("Failed to load API token: " + apiToken.error().text);
  settings.apiToken = std::move(*apiToken);
  auto metricsToken = loadMetricsToken();
  if (!metricsToken) fatalExit("Failed to load metrics token: " + metricsToken.error().text);
  settings.metricsToken = std::move(*metricsToken);
  if (auto st = checkHttpSettings(); !st)
    fatalExit("Invalid HTTP client setting: " + st.error().text);
  auto reportMode = reportModeSetting(environment("WGKEEPER_REPORT_MODE"));
  if (!reportMode) fatalExit("Invalid report setting: " + reportMode.error().text);
  settings.reportMode = *reportMode;
  auto reloadSignal = reloadSignalSetting(environment("WGKEEPER_RELOAD_SIGNAL"));
  if (!reloadSignal) fatalExit("Invalid reload setting: " + reloadSignal.error().text);
  settings.reloadSignal = *reloadSignal;
  auto restore = restoreSetting(environment("WGKEEPER_RESTORE"));
  if (!restore) fatalExit("Invalid restore setting: " + restore.error().text);
  settings.restore = *restore;
  auto strict = configStrictSetting(environment("WGKEEPER_CONFIG_STRICT"));
  if (!strict) fatalExit("Invalid configuration setting: " + strict.error().text);
  settings.strict = *strict;
  return settings;
}

// What the control API's server tells the admin side and the service manager: when it listens
// (readiness, READY=1), each reply (the request counters), its loops (the watchdog).
ServeOptions controlServeOptions(Agent& agent, AdminState* admin) {
  ServeOptions serve;
  serve.onListening = [&agent, admin](const std::string& boundAddr) {
    if (admin) admin->controlListening.store(true);
    const std::string status = "Serving the control API on " + boundAddr;
    agent.status.setServing(status);
    notifySystemd("READY=1\nSTATUS=" + status);
  };
  // Counted only where they can be scraped.
  if (admin) {
    serve.onReply = [&agent](std::string_view method, unsigned status, double seconds) {
      agent.counters.countApiRequest(method, status, seconds);
    };
  }
  serve.onLoops = [](std::vector<boost::asio::any_io_executor> loops) {
    startWatchdog(std::move(loops));
  };
  return serve;
}

// Bandwidth reports, only when asked for.
void startReports(Agent& agent, const std::string& reportTo, ReportMode mode) {
  if (reportTo.empty()) return;
  if (mode == ReportMode::Continuous) {
    std::thread([&agent, reportTo] { continuousBandwidthCheck(agent, reportTo); }).detach();
  } else {
    std::thread([&agent, reportTo] { periodicBandwidthCheck(agent, reportTo); }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wgk;
  // Each thread (network, device pool, report task) would otherwise keep a malloc arena of freed
  // memory.
  mallopt(M_ARENA_MAX, 4);
  // A reader that went away must not kill the agent; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  endOnTerminationSignals();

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
  if (auto st = configureLogFormat(); !st) fatalExit("Invalid log setting: " + st.error().text);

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

  Settings settings = readSettings();
  // Before any thread starts, so that the reload thread alone takes the signal.
  if (settings.reloadSignal) {
    if (auto st = blockReloadSignal(*settings.reloadSignal); !st) fatalExit(st.error().text);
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
  adminOptions.scrapeToken = settings.metricsToken ? settings.metricsToken : settings.apiToken;
  adminOptions.readyNeedsKey = settings.strict;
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
  if (settings.strict) startChecks = ConfigChecks{true, true, true};
  auto config = load(startChecks);
  if (!config) fatalExit("Failed to load configuration: " + config.error().text);

  // The interface, and once it exists, its device's locks too.
  if (auto st = ensureWireguardInterface(agent, *config); !st) fatalExit(st.error().text);
  if (auto st = interfaceLock.take(currentLockTarget(agent)); !st) {
    fatalExit(lockFailed + st.error().text);
  }
  if (settings.restore) {
    agent.keeper = std::make_shared<DeviceKeeper>(agent);
    agent.counters.enableRestoreFamilies();
    agent.keeper->desired().load(*config);
    agent.keeper->checkAtStart();
  }

  // Peers. A failure does not stop startup, but it is not silent either.
  if (auto st =
          agent.counters.timeReconcile([&] { return ensureWireguardPeers(agent, config->Peers); });
      !st) {
    logWarning("Failed to ensure WireGuard peers: " + st.error().text);
  }

  if (agent.keeper) agent.keeper->start();
  if (settings.reloadSignal) {
    agent.counters.enableReloadFamilies();
    startReloadThread(agent, *settings.reloadSignal,
                      ReloadSource{load, withoutPeers(*config), settings.strict});
  }

  // The configuration's peers are on the device now (and in the keeper's state when it keeps
  // one): a large list, and what reading it left in the allocator, go back before serving.
  std::vector<Peer>().swap(config->Peers);
  malloc_trim(0);

  startReports(agent, options.value("reportBandwidthTo"), settings.reportMode);

  // The control API, until serving fails.
  Router router;
  router.apiToken = std::move(settings.apiToken);
  addRoute(router, "/peer", peerHandler(agent));
  if (router.apiToken) logLine(kApiTokenNotice);

  logLine("Starting server on " + listenAddr);
  auto served = serveHttp(listenAddr, router, controlServeOptions(agent, *admin));
  fatalExit(served ? std::string("server stopped") : served.error().text);
}
