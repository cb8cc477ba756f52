/*
 * Converts between civil dates and day counts from 1970-01-01, reads a clock that keeps counting
 * through system suspend, turns the clock's wall time into whole Unix seconds or milliseconds, and
 * adds or subtracts 64-bit integers with saturation instead of overflow.
 */
#include "qorv-core/clock.hpp"

#include <time.h>

#include <limits>

namespace qorv::core {

// Counts years from March so the leap day ends the year, then splits the year into 400-year eras
// of 146097 days. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5+0 = 306,
// doe 134685+92-3+306 = 135080, and 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: shifts day 0 to 0000-03-01, finds the era, the year within it and
// the March-based day of year, then maps months 10 and 11 of that count back to January and
// February of the next year.
CivilDate civil_from_days(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<std::int64_t>(yoe) + era * 400 + (date.month <= 2);
  return date;
}

// CLOCK_BOOTTIME includes time spent suspended, so intervals measured with it keep growing across
// a sleep.
BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// floor rounds toward negative infinity, so a wall time half a second before 1970 gives -1, not 0.
std::int64_t Clock::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(wall().time_since_epoch()).count();
}

std::int64_t Clock::unix_millis() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

const Clock& Clock::system() {
  // Never destroyed: detached threads and exit handlers (the logger among
  // them) may still read the time while the process runs its static
  // destructors.
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

// a+b can only pass the maximum when b is positive, so b's sign picks which limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// a-b can only pass the maximum when b is negative, so b's sign picks which limit to return.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace qorv::core
