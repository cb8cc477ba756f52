// Time for the tunnel protocol: a monotonic clock that counts suspend time
// (CLOCK_BOOTTIME) and the wall clock, behind an interface so that tests can
// drive time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qorv::quantum {

// Nanoseconds on the boot-time clock.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Wall-clock time as nanoseconds since the Unix epoch.
  virtual std::chrono::nanoseconds wall_now() const = 0;
};

// The process's real clocks.
std::shared_ptr<const Clock> system_clock();

// A clock moved by hand (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = std::chrono::seconds(1000),
                       std::chrono::nanoseconds wall = std::chrono::seconds(1'700'000'000))
      : mono_(start.count()), wall_(wall.count()) {}
  Instant now() const override { return Instant(mono_.load()); }
  std::chrono::nanoseconds wall_now() const override { return std::chrono::nanoseconds(wall_.load()); }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  // Moves only the wall clock (a clock jump).
  void jump_wall(std::chrono::nanoseconds d) { wall_ += d.count(); }

 private:
  std::atomic<std::int64_t> mono_;
  std::atomic<std::int64_t> wall_;
};

}  // namespace qorv::quantum
