/*
 * Holds the table of link paths built from road specs, plus a first-in, first-out queue of actions
 * for the caller to carry out. Opening or resetting paths changes their state here and pushes Open
 * or Close actions, which the caller drains through next().
 */
#include <algorithm>

#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

std::optional<QlinkAction> QlinkActionQueue::next() {
  if (actions_.empty()) return std::nullopt;
  QlinkAction a = actions_.front();
  actions_.pop_front();
  return a;
}

// Only the first max_paths roads get a path, and each path's id is its index at build time.
QlinkPathTable::QlinkPathTable(const std::vector<QlinkRoadSpec>& roads, std::size_t max_paths) {
  for (std::size_t i = 0; i < roads.size() && i < max_paths; ++i) {
    QlinkPath p;
    p.id = i;
    p.kind = roads[i].kind;
    p.family = roads[i].family;
    p.address = roads[i].address;
    paths_.push_back(p);
  }
}

// A linear search that returns the table position narrowed to 8 bits.
std::optional<std::uint8_t> QlinkPathTable::path_of_id(std::uint64_t id) const {
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i].id == id) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

void QlinkPathTable::leave_search() {
  for (auto& p : paths_) p.in_search = false;
}

void QlinkPathTable::open(LinkTime now, std::uint8_t i, QlinkActionQueue& actions) {
  QlinkPath& p = paths_[i];
  p.state = QlinkPathState::Opening;
  p.state_time = now;
  p.in_search = true;
  // Timing and confirmation from any earlier attempt are cleared, so the new opening is judged
  // only on its own answers.
  p.timing = {};
  p.road_confirmed = false;
  p.confirmed_at.reset();
  actions.push(QlinkActionKind::Open, i);
}

void QlinkPathTable::reset_all(QlinkActionQueue& actions) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    QlinkPath& p = paths_[i];
    if (p.live()) actions.push(QlinkActionKind::Close, static_cast<std::uint8_t>(i));
    // Only identity and road data survive the reset. Live paths are first queued for Close so the
    // caller can tear them down.
    QlinkPath fresh;
    fresh.id = p.id;
    fresh.kind = p.kind;
    fresh.family = p.family;
    fresh.address = p.address;
    p = fresh;
  }
  current_.reset();
}

}  // namespace qorv::quantum::device
