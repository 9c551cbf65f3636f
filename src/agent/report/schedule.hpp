#pragma once

#include <chrono>
#include <cstdint>

#include "agent/report/timer.hpp"

namespace wgk {

// A timer whose first tick falls `phase` after now (at once for a phase of zero), then one every
// `period`, with the ticker rules of PeriodicTimer.
PeriodicTimer startPhasedTimer(const TimerClock& clock, std::chrono::nanoseconds period,
                               std::chrono::nanoseconds phase);

// A phase in [0, period) from 64 random bits, uniform over the period.
std::chrono::nanoseconds phaseFromBits(std::chrono::nanoseconds period, std::uint64_t bits);

// Agents started together each draw their own, so their reports spread over the period.
std::chrono::nanoseconds randomPhase(std::chrono::nanoseconds period);

}  // namespace wgk
