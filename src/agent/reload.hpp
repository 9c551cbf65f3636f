#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "agent/agent.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace wgk {

// The signal WGKEEPER_RELOAD_SIGNAL names ("HUP" or "SIGHUP"), or none when it is unset or
// empty. Any other value is an error: a reload the operator asked for must not silently be off.
Result<std::optional<int>> reloadSignalSetting(std::string_view value);

// Blocks the signal in the calling thread and every thread started after it, so that only the
// reload thread ever takes it. Call before any thread starts.
Status blockReloadSignal(int signal);

// What reloads work from: how to read the configuration with given checks, and the settings of
// the configuration in force (read at start, then by each reload that was not refused).
struct ReloadSource {
  std::function<Result<WgConfig>(const ConfigChecks&)> load;
  WgConfig loaded;      // without its peers
  bool strict = false;  // WGKEEPER_CONFIG_STRICT=1
};

// The configuration's settings alone, as ReloadSource::loaded keeps them.
WgConfig withoutPeers(const WgConfig& config);

// What a reload refuses to take as a configuration: a remote reply with a status other than 2xx
// and the JSON null, always; a document without a private key (absent, null or empty) when
// strict, or when the configuration in force has one.
ConfigChecks reloadChecks(const ReloadSource& source);

// One reload: the configuration read again and checked, the peers reconciled with it as at
// startup (with restores on, also its changed key, port and address applied), logged, counted,
// and told to the service manager, STATUS= saying why it failed until one succeeds. A refused
// configuration changes nothing. The outcome, with the reason STATUS= gives.
Status reloadConfiguration(Agent& agent, ReloadSource& source);

// A detached thread that waits for the (blocked) signal and then reloads. Reloads run one at a
// time: a signal that arrives during one stays pending and starts the next.
void startReloadThread(Agent& agent, int signal, ReloadSource source);

}  // namespace wgk
