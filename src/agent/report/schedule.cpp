#include "agent/report/schedule.hpp"

#include <algorithm>
#include <random>

namespace wgk {

PeriodicTimer startPhasedTimer(const TimerClock& clock, std::chrono::nanoseconds period,
                               std::chrono::nanoseconds phase) {
  // The timer's first tick is one period after its start: a start that far before the first
  // tick, taken as the last tick, puts every later one on the phase.
  const SteadyTime start = clock.now() + phase - period;
  return PeriodicTimer{start, period, start};
}

std::chrono::nanoseconds phaseFromBits(std::chrono::nanoseconds period, std::uint64_t bits) {
  if (period.count() <= 0) return {};
  // The top 53 bits as a fraction in [0, 1): uniform, and exact in a double.
  const double fraction = static_cast<double>(bits >> 11) * 0x1p-53;
  const auto phase =
      static_cast<std::chrono::nanoseconds::rep>(fraction * static_cast<double>(period.count()));
  return std::chrono::nanoseconds(std::min(phase, period.count() - 1));
}

std::chrono::nanoseconds randomPhase(std::chrono::nanoseconds period) {
  std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  return phaseFromBits(period, bits);
}

}  // namespace wgk
