/*
 * Pings the service manager from a detached thread for as long as all the given event loops keep
 * up. Each round posts a counting probe to every loop, sleeps one period, and pings only if all
 * the probes have run by then. Without a usable period from the environment, or without loops, no
 * thread starts.
 */
#include "service/watchdog.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/notify.hpp"
#include "common/text.hpp"

namespace wgk {
namespace {

template <class T>
std::optional<T> envNumber(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  return parseDecimal<T>(text);
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogPeriod() {
  if (!systemdNotifyEnabled()) return std::nullopt;
  auto usec = envNumber<unsigned long long>("WATCHDOG_USEC");
  // A value of 1 would halve to a period of 0 and leave the ping loop spinning without sleep.
  if (!usec || *usec < 2) return std::nullopt;
  if (std::getenv("WATCHDOG_PID")) {
    auto pid = envNumber<long long>("WATCHDOG_PID");
    if (!pid || *pid != getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(*usec / 2);
}

void startWatchdog(std::vector<boost::asio::any_io_executor> loops) {
  auto period = watchdogPeriod();
  if (!period || loops.empty()) return;
  std::thread([loops = std::move(loops), period = *period] {
    std::shared_ptr<std::atomic<std::size_t>> answered;
    for (;;) {
      if (answered && answered->load() == loops.size()) notifySystemd("WATCHDOG=1");
      // A new counter for each round keeps a late probe of an earlier round from counting towards
      // this one; that probe's own shared_ptr keeps the old counter alive.
      answered = std::make_shared<std::atomic<std::size_t>>(0);
      for (const auto& loop : loops) {
        boost::asio::post(loop, [answered] { answered->fetch_add(1); });
      }
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

}  // namespace wgk
