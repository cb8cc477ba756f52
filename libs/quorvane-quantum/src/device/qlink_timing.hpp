// The link's fixed times and the timing rules every part of the link shares
// (qlink.hpp): how long a path's answer may take follows its best round trip.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "quorvane-quantum/device/qlink_types.hpp"

namespace qorv::quantum::device::qlink_timing {

using namespace std::chrono_literals;

inline constexpr LinkTime kOpeningTimeout = 3s;
inline constexpr LinkTime kDraining = 10s;
inline constexpr LinkTime kDuplicateWindow = 2s;
inline constexpr LinkTime kValidating = 2s;
inline constexpr LinkTime kFailedRetry = 60s;
inline constexpr LinkTime kFailedRetryExhausted = 1s;
inline constexpr LinkTime kSearchBudget = 10s;
inline constexpr LinkTime kRevertWindow = 10s;
inline constexpr LinkTime kRepairBudget = 10s;
inline constexpr LinkTime kAlive = 45s;
inline constexpr LinkTime kIdle = 5s;
inline constexpr LinkTime kChallengeWindow = 60s;
inline constexpr LinkTime kRekeyResend = 10s;
inline constexpr LinkTime kFirstHold = 3600s;
inline constexpr LinkTime kDay = 86400s;

inline bool after_or_at(const LinkWhen& t, LinkTime since) { return t && *t >= since; }

// How long a path's answer may take, from its best round trip.
inline LinkTime answer_timeout(const QlinkPath& p) {
  if (!p.timing.min_rtt) return 1s;
  return std::clamp<LinkTime>(2 * *p.timing.min_rtt, 350ms, 3s);
}

inline LinkTime slow_timeout(const QlinkPath& p) {
  if (!p.timing.min_rtt) return 1s;
  return std::max<LinkTime>(3 * *p.timing.min_rtt, 1s);
}

inline LinkTime inflight(const QlinkPath& p) {
  if (!p.timing.min_rtt) return 1s;
  return std::clamp<LinkTime>(4 * *p.timing.min_rtt, 1s, 3s);
}

inline bool challenge_outstanding(const QlinkPath& p) { return p.timing.last_challenge && p.timing.awaiting_since; }

// The upgrade rounds a path that did not hold sits out, doubling per try.
inline std::uint8_t backoff_rounds(std::uint8_t exponent) {
  return static_cast<std::uint8_t>(std::min(1u << std::min<unsigned>(exponent, 4), 8u));
}

}  // namespace qorv::quantum::device::qlink_timing
