// The entry point: options, configuration, device, provisioning, reconciliation, the optional
// report task, then the control API until serving fails. The only place that ends the process.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <thread>

#include "admin/admin_listener.hpp"
#include "agent/peer_handler.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "api/token.hpp"
#include "agent/report/report.hpp"
#include "common/log.hpp"
#include "common/notify.hpp"
#include "common/options.hpp"
#include "config/config.hpp"
#include "agent/interface_lock.hpp"
#include "device/link.hpp"
#include "agent/peers.hpp"
#include "agent/provision.hpp"
#include "agent/reload.hpp"
#include "agent/agent.hpp"
#include "metrics/agent_metrics.hpp"
#include "outbound/http_client.hpp"
#include "service/signals.hpp"

namespace {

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

  // Process-wide values; an explicitly empty value keeps the initial one.
  if (!options.value("interface").empty()) interfaceName = options.value("interface");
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
  if (auto st = checkHttpSettings(); !st)
    fatalExit("Invalid HTTP client setting: " + st.error().text);
  const char* reloadValue = std::getenv("WGKEEPER_RELOAD_SIGNAL");
  auto reloadSignal = reloadSignalSetting(reloadValue ? reloadValue : "");
  if (!reloadSignal) fatalExit("Invalid reload setting: " + reloadSignal.error().text);
  // Before any thread starts, so that the reload thread alone takes the signal.
  if (*reloadSignal) {
    if (auto st = blockReloadSignal(**reloadSignal); !st) fatalExit(st.error().text);
  }
  if (auto st = lockInterface(interfaceName); !st) {
    fatalExit("Failed to lock interface " + interfaceName + ": " + st.error().text);
  }
  if (auto st = startAdminListener(*apiToken); !st) {
    fatalExit("Failed to start metrics listener: " + st.error().text);
  }

  // The device client.
  auto client = openDeviceClient();
  if (!client) fatalExit("Failed to create WireGuard client: " + client.error().text);
  wgClient = std::move(*client);
  linkLayer = rtnetlinkLinkLayer();

  // Configuration.
  auto config = !configPath.empty() ? loadConfig(configPath) : loadRemoteConfig(remoteConfig);
  if (!config) fatalExit("Failed to load configuration: " + config.error().text);

  // The interface.
  if (auto st = ensureWireguardInterface(*config); !st) fatalExit(st.error().text);

  // Peers. A failure does not stop startup, but it is not silent either.
  if (auto st = timeReconcile([&] { return ensureWireguardPeers(config->Peers); }); !st) {
    logLine("Failed to ensure WireGuard peers: " + st.error().text);
  }

  if (*reloadSignal) {
    startReloadThread(**reloadSignal, [configPath, remoteConfig] {
      return !configPath.empty() ? loadConfig(configPath) : loadRemoteConfig(remoteConfig);
    });
  }

  // Bandwidth reports, only when asked for.
  if (const std::string& reportTo = options.value("reportBandwidthTo"); !reportTo.empty()) {
    std::thread([reportTo] { periodicBandwidthCheck(reportTo); }).detach();
  }

  // The control API, until serving fails.
  Router router;
  router.apiToken = std::move(*apiToken);
  addRoute(router, "/peer", handlePeer);
  if (router.apiToken) logLine(kApiTokenNotice);
  logLine("Starting server on " + listenAddr);
  auto served = serveHttp(listenAddr, router, controlServeOptions());
  fatalExit(served ? std::string("server stopped") : served.error().text);
}
