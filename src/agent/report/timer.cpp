#include "agent/report/timer.hpp"

#include <algorithm>
#include <thread>

namespace wgk {
namespace {

// The first tick strictly after `taken`: the one that is waiting, or will wait, for the caller.
SteadyTime nextTickAfter(SteadyTime start, std::chrono::nanoseconds period, SteadyTime taken) {
  if (taken < start) return start + period;
  auto elapsedPeriods = (taken - start) / period;
  return start + (elapsedPeriods + 1) * period;
}

}  // namespace

TimerClock steadyTimerClock() {
  return TimerClock{[] { return std::chrono::steady_clock::now(); },
                    [](SteadyTime when) { std::this_thread::sleep_until(when); }};
}

PeriodicTimer startPeriodicTimer(const TimerClock& clock, std::chrono::nanoseconds period) {
  SteadyTime now = clock.now();
  return PeriodicTimer{now, period, now};
}

SteadyTime waitForTick(PeriodicTimer& timer, const TimerClock& clock) {
  SteadyTime tick = nextTickAfter(timer.start, timer.period, timer.lastTaken);
  if (clock.now() < tick) clock.sleepUntil(tick);
  timer.lastTaken = std::max(tick, clock.now());
  return timer.lastTaken;
}

}  // namespace wgk
