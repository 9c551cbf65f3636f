// The entry point: options, configuration, device, provisioning, reconciliation, the optional
// report task, then the control API until serving fails. The only place that ends the process.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/options.hpp"
#include "common/state.hpp"

namespace {

[[noreturn]] void exitNow(int status) {
  // Other threads may be mid-call; skip static destructors rather than race them.
  _exit(status);
}

[[noreturn]] void fatalExit(const std::string& message) {
  wgk::logLine(message);
  exitNow(1);
}

void writeStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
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

  fatalExit("startup beyond the source check is not wired yet");
}
