/*
 * Runs a search for a working path among candidate paths and ranks those candidates. better_path
 * orders paths by road kind first. For unmeasured UDP paths of different families, it then uses
 * the family the UDP policy favours, and after that the best round trip with a 20% margin.
 * QlinkSearch keeps the searched paths, start times, a watched path and a time-limited duplicate
 * target. best() feeds choose_duplicate and duplicate, which send extra traffic while the best
 * path waits. add() and watching() use the state without checking it, so start() must come first.
 * QlinkUpgradeClock draws jittered upgrade intervals.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_ladder.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

bool better_path(const QlinkPath& a, const QlinkPath& b, const QlinkUdpPolicy& udp) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == RoadKind::Udp && a.family != b.family && !a.timing.min_rtt && !b.timing.min_rtt)
    return udp.family_first(a);
  // A path with a measured round trip beats one without one. Two unmeasured paths of the same kind
  // and family compare false both ways.
  if (!b.timing.min_rtt) return a.timing.min_rtt.has_value();
  if (!a.timing.min_rtt) return false;
  // a wins only when its round trip is at most 80% of b's. 40 ms against 50 ms gives 400 <= 400,
  // which is true; 45 ms against 50 ms gives 450 > 400, which is false.
  return a.timing.min_rtt->count() * 10 <= b.timing.min_rtt->count() * 8;
}

namespace {

// The path waits for an answer that may still come: a challenge is
// outstanding, or what it was sent has not outlived its answer timeout.
bool waiting_on(LinkTime now, const QlinkPath& p) {
  return challenge_outstanding(p) || (p.timing.awaiting_since && now < *p.timing.awaiting_since + answer_timeout(p));
}

}  // namespace

void QlinkSearch::start(LinkTime now, bool after_promotion) {
  // Replaces any earlier search, and both the start and last-opened times begin at now.
  state_ = State{};
  state_->started = now;
  state_->last_opened = now;
  state_->after_promotion = after_promotion;
}

bool QlinkSearch::holds(std::uint8_t i) const {
  return state_ && std::ranges::find(state_->paths, i) != state_->paths.end();
}

// Needs an active search. Adding a path also pushes back the 250 ms opening deadline.
void QlinkSearch::add(LinkTime now, std::uint8_t i) {
  state_->paths.push_back(i);
  state_->last_opened = now;
}

void QlinkSearch::forget(std::uint8_t i) {
  if (!state_) return;
  // A removed path is also dropped as the watch or duplicate target, so neither refers to a path
  // outside the search.
  std::erase(state_->paths, i);
  if (state_->watch && state_->watch->first == i) state_->watch.reset();
  if (state_->duplicate && state_->duplicate->first == i) state_->duplicate.reset();
}

void QlinkSearch::start_over(LinkTime now) {
  if (!state_) return;
  state_->started = now;
  // Clearing the budget timer keeps budget_spent false until the timer is set again.
  state_->budget_started.reset();
}

bool QlinkSearch::budget_spent(LinkTime now) const {
  return state_->budget_started && now >= *state_->budget_started + kSearchBudget;
}

bool QlinkSearch::given_up(LinkTime now, const QlinkPath& p, const QlinkPathTable& paths) const {
  // Only silent candidates can be given up; a candidate that received anything is kept.
  if (p.state != QlinkPathState::Candidate || p.timing.last_receive) return false;
  // With no measured round trip the answer timeout is 1 s, so a candidate awaiting since t is
  // dropped at t + 3 s.
  if (p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p) + 2s) return true;
  bool any_received =
      std::ranges::any_of(state_->paths, [&](auto j) { return paths[j].timing.last_receive.has_value(); });
  // Failing that, if no path in the search has heard anything, a candidate is dropped 700 ms after
  // its road was confirmed.
  return !any_received && p.confirmed_at && now >= *p.confirmed_at + 700ms;
}

std::optional<std::uint8_t> QlinkSearch::best(const QlinkPathTable& paths, const QlinkUdpPolicy& udp) const {
  std::optional<std::uint8_t> best;
  if (!state_) return best;
  for (auto j : state_->paths) {
    const QlinkPath& p = paths[j];
    // Paths that are not Candidate yet, and ones already tried for upgrade, never count as best.
    if (p.state != QlinkPathState::Candidate || p.upgrade_tried) continue;
    if (!best || better_path(p, paths[*best], udp)) best = j;
  }
  return best;
}

// While the best search path waits, traffic also goes to one other
// candidate for 2 s, so a working road behind a silent one shows itself.
void QlinkSearch::choose_duplicate(LinkTime now, const QlinkPathTable& paths, const QlinkUdpPolicy& udp) {
  if (!state_) return;
  auto best_path = best(paths, udp);
  if (!best_path || !waiting_on(now, paths[*best_path])) return;
  // An unexpired duplicate is kept; another one is chosen only after its 2 s window ends.
  if (state_->duplicate && now < state_->duplicate->second) return;
  state_->duplicate.reset();
  for (auto j : state_->paths) {
    const QlinkPath& p = paths[j];
    if (j == *best_path || p.state != QlinkPathState::Candidate) continue;
    // Candidates whose own answer already timed out are passed over, and the first remaining one
    // in search order wins.
    if (p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p)) continue;
    state_->duplicate = std::pair{j, now + kDuplicateWindow};
    return;
  }
}

std::optional<std::uint8_t> QlinkSearch::duplicate(LinkTime now, std::uint8_t primary, const QlinkPathTable& paths,
                                                   const QlinkUdpPolicy& udp) const {
  if (!state_ || !state_->duplicate) return std::nullopt;
  auto [dup, until] = *state_->duplicate;
  auto best_path = best(paths, udp);
  // Checked again at use: the duplicate must still be a candidate other than the primary, be
  // inside its window, and the best path must still be waiting.
  if (dup != primary && paths[dup].state == QlinkPathState::Candidate && now < until && best_path &&
      waiting_on(now, paths[*best_path]))
    return dup;
  return std::nullopt;
}

bool QlinkSearch::watching(LinkTime now, std::uint8_t i, const QlinkPath& p) {
  // A newly watched path starts its clock and counts as watched. The same path stays watched for
  // slow_timeout, for example 1.5 s with a 500 ms best round trip.
  if (!state_->watch || state_->watch->first != i) {
    state_->watch = std::pair{i, now};
    return true;
  }
  return now - state_->watch->second < slow_timeout(p);
}

void QlinkSearch::deadlines(QlinkEarliest& e) const {
  if (!state_) return;
  if (state_->budget_started) e.consider(*state_->budget_started + kSearchBudget);
  if (state_->duplicate) e.consider(state_->duplicate->second);
  // The point 250 ms after the last opening is always offered, so an active search always has a
  // next deadline.
  e.consider(state_->last_opened + 250ms);
}

LinkTime QlinkUpgradeClock::interval() {
  // The top 53 bits of the draw scale into [0, 1). The factor then lies in [0.8, 1.2), giving
  // intervals from 720 s to just under 1080 s.
  double unit = static_cast<double>(rng_.next() >> 11) * 0x1.0p-53;
  double factor = 1.0 + 0.2 * (2.0 * unit - 1.0);
  return std::chrono::duration_cast<LinkTime>(std::chrono::duration<double>(900.0 * factor));
}

}  // namespace qorv::quantum::device
