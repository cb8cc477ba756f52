// ManualClock, for test programs only (qorv-core-testing).
#include "qorv-core/clock.hpp"

namespace qorv::core {

namespace {
// Both the monotonic and the boot counters start at this offset rather than at zero, whatever wall
// time the constructor is given.
constexpr std::int64_t kStartNs = 1'000'000'000'000;  // 1000 s, so "zero" stays distinguishable
}

// Wall time is the given Unix seconds scaled to nanoseconds (5 becomes 5'000'000'000); monotonic
// and boot time do not depend on it.
ManualClock::ManualClock(std::int64_t unix_seconds)
    : wall_ns_(unix_seconds * 1'000'000'000), mono_ns_(kStartNs), boot_ns_(kStartNs) {}

WallTime ManualClock::wall() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

MonoTime ManualClock::monotonic() const {
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

BootTime ManualClock::boot() const { return BootTime(std::chrono::nanoseconds(boot_ns_.load())); }

// Models running time: all three clocks move forward by the same amount.
void ManualClock::advance(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  mono_ns_ += d.count();
  boot_ns_ += d.count();
}

// Models a suspended machine: wall and boot time move on while monotonic time stands still.
void ManualClock::suspend(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  boot_ns_ += d.count();
}

// Only wall time jumps, forward or back; monotonic and boot time keep their values.
void ManualClock::set_wall(WallTime t) {
  wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void ManualClock::set_unix_seconds(std::int64_t s) { wall_ns_ = s * 1'000'000'000; }

}  // namespace qorv::core
