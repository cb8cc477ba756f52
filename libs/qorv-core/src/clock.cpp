#include "qorv-core/clock.hpp"

#include <time.h>

#include <limits>

namespace qorv::core {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(wall().time_since_epoch()).count();
}

const Clock& Clock::system() {
  // Never destroyed: detached threads and exit handlers (the logger among
  // them) may still read the time while the process runs its static
  // destructors.
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

namespace {
constexpr std::int64_t kStartNs = 1'000'000'000'000;  // 1000 s, so "zero" stays distinguishable
}

ManualClock::ManualClock(std::int64_t unix_seconds)
    : wall_ns_(unix_seconds * 1'000'000'000), mono_ns_(kStartNs), boot_ns_(kStartNs) {}

WallTime ManualClock::wall() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

MonoTime ManualClock::monotonic() const {
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

BootTime ManualClock::boot() const { return BootTime(std::chrono::nanoseconds(boot_ns_.load())); }

void ManualClock::advance(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  mono_ns_ += d.count();
  boot_ns_ += d.count();
}

void ManualClock::suspend(std::chrono::nanoseconds d) {
  wall_ns_ += d.count();
  boot_ns_ += d.count();
}

void ManualClock::set_wall(WallTime t) {
  wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void ManualClock::set_unix_seconds(std::int64_t s) { wall_ns_ = s * 1'000'000'000; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace qorv::core
