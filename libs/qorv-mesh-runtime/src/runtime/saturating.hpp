// Saturating arithmetic on the runtime's clocks (ms and seconds), and the
// earliest-deadline fold.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace qorv::mesh {

// On overflow, the sign of b gives the direction. For example, sat_add(INT64_MAX - 1, 5) returns
// INT64_MAX.
inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Overflow needs operands of opposite sign. A negative b overflows upward and clamps to max.
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Converts seconds to ms, clamping toward the sign of s.
inline std::int64_t sat_mul_1000(std::int64_t s) {
  std::int64_t r;
  if (__builtin_mul_overflow(s, std::int64_t{1000}, &r))
    return s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Rounds toward negative infinity. For example, floor_div(-1, 86400) is -1, where plain division
// gives 0. b must not be zero.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An empty best always takes the candidate.
inline void keep_min(std::optional<std::int64_t>& best, std::int64_t candidate) {
  if (!best || candidate < *best) best = candidate;
}

}  // namespace qorv::mesh
