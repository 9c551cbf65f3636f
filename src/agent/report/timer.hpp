#pragma once

#include <chrono>
#include <functional>

namespace wgk {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TimerClock {
  std::function<SteadyTime()> now;
  std::function<void(SteadyTime)> sleepUntil;
};

TimerClock steadyTimerClock();

// Ticks at start + k·period, k = 1, 2, ... Like a ticker with a buffer of one: a tick that falls
// due while the caller is busy waits for it, later ones are dropped, and the phase never shifts.
struct PeriodicTimer {
  SteadyTime start;
  std::chrono::nanoseconds period;
  SteadyTime lastTaken;  // when the caller last took a tick; `start` before the first
};

PeriodicTimer startPeriodicTimer(const TimerClock& clock, std::chrono::nanoseconds period);

// Blocks until a tick is due and takes it; returns the time it was taken.
SteadyTime waitForTick(PeriodicTimer& timer, const TimerClock& clock);

}  // namespace wgk
