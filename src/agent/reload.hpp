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

// A detached thread that waits for the (blocked) signal and then reads the configuration again
// with `load` and reconciles the agent's device peers with it, as at startup. Reloads run one at a
// time: a signal that arrives during one stays pending and starts the next.
void startReloadThread(Agent& agent, int signal, std::function<Result<WgConfig>()> load);

}  // namespace wgk
