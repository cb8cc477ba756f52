/*
 * QlinkChallenges queues challenge actions, keeps their send times for a rolling budget, and maps
 * answer ids back to the challenged path. send also arms the path's answer wait.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

bool QlinkChallenges::set_enabled(bool enabled) {
  // Returns whether the setting changed, so the caller can skip work when it did not.
  if (enabled == enabled_) return false;
  enabled_ = enabled;
  return true;
}

void QlinkChallenges::send(LinkTime now, std::uint8_t path, QlinkPath& p, ChallengeKind kind,
                           QlinkActionQueue& actions) {
  actions.push(QlinkActionKind::Challenge, path, static_cast<std::uint8_t>(kind));
  times_.push_back(now);
  if (!p.timing.first_challenge) p.timing.first_challenge = now;
  p.timing.last_challenge = now;
  if (!p.timing.awaiting_since) p.timing.awaiting_since = now;
}

void QlinkChallenges::note(std::uint32_t id, std::uint8_t path) {
  recent_.emplace_back(id, path);
  // Only the 16 newest ids are kept; answers to older ones no longer match.
  if (recent_.size() > 16) recent_.pop_front();
}

std::optional<std::uint8_t> QlinkChallenges::take(std::uint32_t id) {
  auto it = std::ranges::find_if(recent_, [&](const auto& e) { return e.first == id; });
  if (it == recent_.end()) return std::nullopt;
  std::uint8_t path = it->second;
  // A matched id is removed, so a repeated answer finds nothing.
  recent_.erase(it);
  return path;
}

void QlinkChallenges::expire(LinkTime now) {
  while (!times_.empty() && now - times_.front() > kChallengeWindow) times_.pop_front();
}

LinkWhen QlinkChallenges::deadline() const {
  // Once kBudget sends fall inside the window, the link wakes when the oldest one leaves it.
  if (times_.size() >= kBudget) return times_.front() + kChallengeWindow;
  return std::nullopt;
}

}  // namespace qorv::quantum::device
