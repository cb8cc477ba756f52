// Time for the tunnel protocol: the project's injectable clocks, read as
// nanoseconds on the boot-time clock (so a suspend counts as elapsed time)
// and as wall-clock nanoseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <memory>

#include "qorv-core/clock.hpp"

namespace qorv::quantum {

using Clock = core::Clock;
using ManualClock = core::ManualClock;

// Nanoseconds on the boot-time clock.
using Instant = std::chrono::nanoseconds;

inline Instant boot_now(const Clock& clock) { return clock.boot().time_since_epoch(); }
inline std::chrono::nanoseconds wall_now(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall().time_since_epoch());
}

// core::Clock::system() as a shared pointer (not owned).
std::shared_ptr<const Clock> system_clock();

}  // namespace qorv::quantum
