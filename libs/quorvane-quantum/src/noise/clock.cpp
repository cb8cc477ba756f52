/*
 * Hands out the static system clock as a shared pointer whose empty deleter never frees it.
 */
#include "quorvane-quantum/noise/clock.hpp"

namespace qorv::quantum {

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock(&Clock::system(), [](const Clock*) {});
  return clock;
}

}  // namespace qorv::quantum
