// Clocks, injectable for tests.
//
// Three kinds of time are used across the daemon:
//   - wall time (Unix seconds) for everything compared with backend times;
//   - monotonic time for watches within one run;
//   - boot time (CLOCK_BOOTTIME) where a suspend must count as elapsed time.
// Code that decides by time takes a `const Clock&` (usually
// Clock::system()); tests hand in a ManualClock and move it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qorv::core {

// Days since 1970-01-01 of a proleptic Gregorian date. The fields are not
// range-checked: a month of 13 or a day of 32 count on past the end.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The proleptic Gregorian date of a count of days since 1970-01-01, the
// inverse of days_from_civil. Pure arithmetic: safe in a signal handler.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(std::int64_t days) noexcept;

// std::chrono clock over CLOCK_BOOTTIME: monotonic, and counting suspends.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using BootTime = BootClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual MonoTime monotonic() const = 0;
  virtual BootTime boot() const = 0;

  // Whole seconds since 1970 (negative before it), from wall().
  std::int64_t unix_seconds() const;
  // Whole milliseconds since 1970, from wall().
  std::int64_t unix_millis() const;

  // The real clocks of the machine.
  static const Clock& system();
};

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  BootTime boot() const override { return BootClock::now(); }
};

// A clock that moves only when told, defined in qorv-core-testing (only test
// programs link it). advance() moves all three times together; set_wall() jumps
// the wall time alone. Safe to read from several threads while one moves it.
class ManualClock final : public Clock {
 public:
  // Starts at the given Unix time (seconds) with monotonic and boot time at
  // an arbitrary non-zero point.
  explicit ManualClock(std::int64_t unix_seconds = 1'700'000'000);

  WallTime wall() const override;
  MonoTime monotonic() const override;
  BootTime boot() const override;

  void advance(std::chrono::nanoseconds d);
  // A suspend of duration d: wall and boot time move on, monotonic time
  // stands still.
  void suspend(std::chrono::nanoseconds d);
  void set_wall(WallTime t);
  void set_unix_seconds(std::int64_t s);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::int64_t> boot_ns_;
};

// Saturating arithmetic on Unix seconds.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace qorv::core
