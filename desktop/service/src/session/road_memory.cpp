/*
 * Keeps one deadline, under a mutex, until which UDP counts as policed on the current network. The
 * road driver's thread sets or extends it, and an attach reads how much of it is left.
 */
#include "session/road_memory.hpp"

namespace qorv::service::session {

void RoadMemory::mark_udp_policed(std::uint64_t seconds) {
  std::lock_guard lock(mu_);
  policed_until_ = clock_.monotonic() + std::chrono::seconds(seconds);
}

void RoadMemory::note_current(bool stream_road) {
  if (!stream_road) return;
  std::lock_guard lock(mu_);
  const auto until = clock_.monotonic() + std::chrono::hours(1);
  // Only ever extends the hold, so a longer policed time already marked survives a stream-road
  // note.
  if (!policed_until_ || *policed_until_ < until) policed_until_ = until;
}

std::optional<std::chrono::nanoseconds> RoadMemory::udp_policed_left() const {
  std::lock_guard lock(mu_);
  if (!policed_until_) return std::nullopt;
  const auto now = clock_.monotonic();
  if (now >= *policed_until_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*policed_until_ - now);
}

}  // namespace qorv::service::session
