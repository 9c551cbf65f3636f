#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace wgk {

// The ping period the service manager asks for: half of WATCHDOG_USEC, when NOTIFY_SOCKET is
// set and WATCHDOG_PID, if set, names this process.
std::optional<std::chrono::microseconds> watchdogPeriod();

// Sends WATCHDOG=1 every period for as long as every loop runs the probe posted to it the period
// before: a stalled loop stops the pings, and the service manager restarts the agent. Nothing
// happens, and no thread starts, without a period.
void startWatchdog(std::vector<boost::asio::any_io_executor> loops);

}  // namespace wgk
