// The entry point: options, configuration, device, provisioning, reconciliation, the optional
// report task, then the control API until serving fails. The only place that ends the process.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <thread>

#include "api/peer_handler.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "api/token.hpp"
#include "bandwidth/report.hpp"
#include "common/log.hpp"
#include "common/options.hpp"
#include "common/state.hpp"
#include "config/config.hpp"
#include "config/http_client.hpp"
#include "device/link.hpp"
#include "device/peers.hpp"
#include "device/provision.hpp"

namespace {

[[noreturn]] void exitNow(int status) {
  // Other threads may be mid-call; skip static destructors rather than race them.
  _exit(status);
}

[[noreturn]] void fatalExit(const std::string& message) {
  wgk::logLine(message);
  exitNow(1);
}

const std::vector<wgk::OptionSpec> kOptions = {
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

  // 1. Options.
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

  // 2. Process-wide values; an explicitly empty value keeps the initial one.
  if (!options.value("interface").empty()) interfaceName = options.value("interface");
  if (!options.value("listen").empty()) listenAddr = options.value("listen");

  // 3. Exactly one configuration source, before touching any device.
  const std::string& configPath = options.value("config");
  const std::string& remoteConfig = options.value("remoteConfig");
  if (configPath.empty() == remoteConfig.empty()) {
    fatalExit("Please provide either --config or --remoteConfig, but not both");
  }

  // A bad token setting is a configuration mistake: refuse it before changing anything.
  auto apiToken = loadApiToken();
  if (!apiToken) fatalExit("Failed to load API token: " + apiToken.error().text);
  if (auto st = checkHttpSettings(); !st) fatalExit("Invalid HTTP client setting: " + st.error().text);

  // 4. The device client.
  auto client = openDeviceClient();
  if (!client) fatalExit("Failed to create WireGuard client: " + client.error().text);
  wgClient = std::move(*client);
  linkLayer = rtnetlinkLinkLayer();

  // 5. Configuration.
  auto config = !configPath.empty() ? loadConfig(configPath) : loadRemoteConfig(remoteConfig);
  if (!config) fatalExit("Failed to load configuration: " + config.error().text);

  // 6. The interface.
  if (auto st = ensureWireguardInterface(*config); !st) {
    if (st.error().fatal) fatalExit(st.error().text);
    fatalExit("Failed to ensure WireGuard interface: " + st.error().text);
  }

  // 7. Peers. A failure does not stop startup, but it is not silent either.
  if (auto st = ensureWireguardPeers(config->Peers); !st) {
    logLine("Failed to ensure WireGuard peers: " + st.error().text);
  }

  // 8. Reports, only when asked for.
  if (const std::string& reportTo = options.value("reportBandwidthTo"); !reportTo.empty()) {
    std::thread([reportTo] { periodicBandwidthCheck(reportTo); }).detach();
  }

  // 9-11. The control API, until serving fails.
  Router router;
  router.apiToken = std::move(*apiToken);
  addRoute(router, "/peer", handlePeer);
  if (router.apiToken) logLine(kApiTokenNotice);
  logLine("Starting server on " + listenAddr);
  auto served = serveHttp(listenAddr, router);
  fatalExit(served ? std::string("server stopped") : served.error().text);
}
