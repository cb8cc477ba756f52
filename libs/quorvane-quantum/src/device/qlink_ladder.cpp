/*
 * Drives which path of a link carries traffic, as a state machine over a table of paths that lives
 * outside this object and is passed in on each call. The entry points tick, receive, confirmed,
 * session_activity, judged and restart feed time and events into upkeep passes. Those passes cover
 * draining paths, the standby search, an in-flight switch, a repair and an upgrade probe, and each
 * of them may open, promote, demote, fail or close paths. Side effects leave only through the
 * action queue in the passed parts, which collects Close, Current, Resend, Kick and Exhausted
 * requests. Search, switch, repair, revert, upgrade and exhaustion state live in members and gate
 * one another, so the order of calls inside tick matters.
 */
#include "quorvane-quantum/device/qlink_ladder.hpp"

#include <algorithm>

#include "qlink_timing.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

// --- Candidates ---------------------------------------------------------------

bool QlinkLadder::eligible(const QlinkPathTable& paths, const QlinkUdpPolicy& udp, LinkTime now, std::size_t i,
                           Mode mode, RoadKind bound) const {
  // Idle paths qualify. Draining paths qualify only in Repair mode. Failed paths qualify once
  // their retry period has passed, and that period is longer while exhausted. The current path
  // never qualifies.
  const QlinkPath& p = paths[i];
  switch (p.state) {
    case QlinkPathState::Idle: break;
    case QlinkPathState::Draining:
      if (mode != Mode::Repair) return false;
      break;
    case QlinkPathState::Failed:
      if (now - p.state_time < (exhaustion_.on ? kFailedRetryExhausted : kFailedRetry)) return false;
      break;
    default: return false;
  }
  if (paths.is_current(i)) return false;
  // Upgrade mode only accepts paths whose kind compares below bound, which is the current path's
  // kind. Other modes skip paths already marked in_search.
  if (mode == Mode::Upgrade) {
    if (p.kind >= bound) return false;
  } else if (p.in_search) {
    return false;
  }
  // A tcp path of a family other than 2 is skipped when the udp policy reports it tried. During a
  // search it is also skipped when a udp search path to the same family and address has had its
  // handshake answered.
  if (p.kind == RoadKind::Tcp && p.family != 2) {
    if (udp.tried(p)) return false;
    if (mode == Mode::Search && search_.active())
      for (auto j : search_.paths()) {
        const QlinkPath& u = paths[j];
        if (u.kind == RoadKind::Udp && u.family == p.family && u.address == p.address && u.timing.handshake_answered)
          return false;
      }
  }
  return true;
}

std::optional<std::uint8_t> QlinkLadder::find_candidate(const QlinkPathTable& paths, const QlinkUdpPolicy& udp,
                                                        LinkTime now, Mode mode, RoadKind bound) const {
  // There are three tiers. main takes paths not yet upgrade_tried, or in Upgrade mode tried paths
  // whose backoff has reached zero. fallback takes tried paths outside Upgrade mode. last_resort
  // takes udp paths while the policy holds udp. better_path picks the winner within each tier.
  std::optional<std::uint8_t> main, fallback, last_resort;
  auto keep = [&](std::optional<std::uint8_t>& slot, std::size_t i) {
    if (!slot || better_path(paths[i], paths[*slot], udp)) slot = static_cast<std::uint8_t>(i);
  };
  bool held = udp.policed(now);
  bool other_kind = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!eligible(paths, udp, now, i, mode, bound)) continue;
    const QlinkPath& p = paths[i];
    if (held && p.kind == RoadKind::Udp) {
      keep(last_resort, i);
      continue;
    }
    // other_kind is set by any eligible path outside the held-udp tier, even one that lands in no
    // tier, such as a tried path still in backoff during an upgrade. Any such path keeps
    // last_resort from being returned.
    other_kind = true;
    if (!p.upgrade_tried || (mode == Mode::Upgrade && p.backoff == 0)) keep(main, i);
    else if (mode != Mode::Upgrade) keep(fallback, i);
  }
  if (main) return main;
  if (fallback) return fallback;
  // An upgrade never moves to a held udp road: the hold is what keeps the
  // link off it.
  if (!other_kind && mode != Mode::Upgrade) return last_resort;
  return std::nullopt;
}

// --- Path transitions -----------------------------------------------------------

void QlinkLadder::close_path(QlinkRoadParts k, LinkTime now, std::uint8_t i) {
  // Returns path i to Idle from any state, and pushes Close only if the path was live. It also
  // clears the twin and search marks and leaves the current slot. The twin report below runs while
  // the path still holds its old state.
  QlinkPath& p = k.paths[i];
  if (p.live()) k.actions.push(QlinkActionKind::Close, i);
  // A twin that answered while it drained shows its family carried.
  if (p.twin && p.live() && p.twin_since && after_or_at(p.timing.last_receive, *p.twin_since))
    k.udp.family_result(i, p, true, k.actions);
  p.state = QlinkPathState::Idle;
  p.state_time = now;
  p.twin = false;
  p.in_search = false;
  search_.forget(i);
  k.paths.leave_current(i);
}

// Stamps state_time so eligible can time the retry. If i was the switch target, the switch is
// dropped and a running repair picks another candidate. If i was current, a repair starts; if one
// was already running, it picks a new candidate unless the step above already began a switch.
void QlinkLadder::fail_path(QlinkParts& k, LinkTime now, std::uint8_t i) {
  QlinkPath& p = k.paths[i];
  if (p.live()) k.actions.push(QlinkActionKind::Close, i);
  p.state = QlinkPathState::Failed;
  p.state_time = now;
  p.in_search = false;
  search_.forget(i);
  if (switch_.on(i)) {
    switch_.clear();
    if (repair_) pick_candidate(k, now);
  }
  if (k.paths.is_current(i)) {
    k.paths.leave_current(i);
    if (!repair_) start_repair(k, now, true);
    else if (!switch_.active()) pick_candidate(k, now);
  }
}

// Before i drains, the draining set is trimmed. A stream road closes any other draining stream
// road, and if two or more other paths still drain, the one closing soonest is closed. Example:
// others draining until t+3s and t+5s leave the t+5s one and i.
void QlinkLadder::demote(QlinkRoadParts k, LinkTime now, std::uint8_t i) {
  QlinkPath& d = k.paths[i];
  if (stream_road(d.kind))
    for (std::size_t j = 0; j < k.paths.size(); ++j)
      if (j != i && k.paths[j].state == QlinkPathState::Draining && stream_road(k.paths[j].kind))
        close_path(k, now, static_cast<std::uint8_t>(j));
  std::optional<std::uint8_t> soonest;
  std::size_t draining = 0;
  for (std::size_t j = 0; j < k.paths.size(); ++j)
    if (j != i && k.paths[j].state == QlinkPathState::Draining) {
      ++draining;
      if (!soonest || k.paths[j].state_time < k.paths[*soonest].state_time) soonest = static_cast<std::uint8_t>(j);
    }
  if (draining >= 2 && soonest) close_path(k, now, *soonest);
  k.paths.leave_current(i);
  d.state = QlinkPathState::Draining;
  // state_time here is the moment paths_upkeep will close the path.
  d.state_time = now + kDraining;
  // The stale deadline is cleared; promote sets a fresh five-second one for a udp path it demotes
  // during a repair onto another kind.
  d.answer_deadline.reset();
}

// Moving to a non-udp path first asks the udp policy for its verdict. The old current is noted for
// a possible revert, and a switch aimed at another path is cancelled and its target closed.
void QlinkLadder::promote(QlinkParts& k, LinkTime now, std::uint8_t i) {
  QlinkPath& p = k.paths[i];
  if (p.kind != RoadKind::Udp) k.udp.verdict(now, k.actions);
  std::optional<std::uint8_t> previous = k.paths.current();
  if (previous) revert_.note(*previous, now);
  if (switch_.active() && switch_.path() != i) {
    std::uint8_t cand = switch_.path();
    switch_.clear();
    close_path(k.roads(), now, cand);
  }
  switch_.clear();
  if (search_.active()) {
    // Walks a copy because close_path calls search_.forget, which would otherwise alter the list
    // being walked.
    for (auto j : std::vector<std::uint8_t>(search_.paths())) {
      if (j == i) continue;
      QlinkPath& s = k.paths[j];
      // A udp candidate that answered its handshake and is still awaiting gets one data challenge
      // before it leaves the search. This happens only when the session is valid, challenges are
      // enabled and udp is not policed.
      if (s.kind == RoadKind::Udp && s.state == QlinkPathState::Candidate && s.timing.handshake_answered &&
          s.timing.awaiting_since && !challenge_outstanding(s) && k.session.valid() && k.challenges.enabled() &&
          !k.udp.policed(now))
        k.challenges.send(now, j, s, ChallengeKind::Data, k.actions);
      // Other search paths drain rather than close if they are udp with a challenge outstanding,
      // if the search asks for it after promotion, or if they are udp of a different family than
      // i. In the last case the path drains as a twin stamped with the current time.
      bool pair = s.kind == RoadKind::Udp && p.kind == RoadKind::Udp && s.family != p.family;
      if ((s.kind == RoadKind::Udp && challenge_outstanding(s)) || search_.after_promotion() || pair) {
        // The outstanding challenge time is kept in answer_copy before the path drains.
        if (challenge_outstanding(s)) s.answer_copy = s.timing.last_challenge;
        s.twin = pair;
        if (pair) s.twin_since = now;
        demote(k.roads(), now, j);
      } else {
        close_path(k.roads(), now, j);
      }
    }
    k.paths.leave_search();
    search_.stop();
  }
  // The previous current drains. During a repair that leaves udp for another kind, it gets a
  // data-challenge deadline five seconds out, which paths_upkeep acts on.
  if (previous && *previous != i) {
    demote(k.roads(), now, *previous);
    if (repair_ && k.paths[*previous].kind == RoadKind::Udp && p.kind != RoadKind::Udp)
      k.paths[*previous].answer_deadline = now + 5s;
  }
  p.state = QlinkPathState::Current;
  p.promoted_at = now;
  p.in_search = false;
  k.paths.make_current(i);
  repair_.reset();
  k.keepalive.promoted();
  k.paths.note_had_current();
  // Promoting udp family 1 while a family 0 twin exists reports family 1 as carried to the udp
  // policy, once.
  if (p.kind == RoadKind::Udp && p.family == 1)
    for (const auto& q : k.paths.all())
      if (q.twin && q.family == 0) {
        k.udp.family_result(i, p, true, k.actions);
        break;
      }
  // Announces the new current and asks for a resend and a kick on it.
  k.actions.push(QlinkActionKind::Current, i);
  k.actions.push(QlinkActionKind::Resend, i);
  k.actions.push(QlinkActionKind::Kick, i);
  upgrade_.rearm(now);
}

// An Opening path past kOpeningTimeout is closed quietly if it is a stream road in the search
// while udp is policed, and failed otherwise. Draining paths may get their delayed data challenge,
// close as lost on an unanswered udp challenge, or close at state_time.
void QlinkLadder::paths_upkeep(QlinkParts& k, LinkTime now) {
  for (std::size_t i = 0; i < k.paths.size(); ++i) {
    QlinkPath& p = k.paths[i];
    auto idx = static_cast<std::uint8_t>(i);
    if (p.state == QlinkPathState::Opening && now - p.state_time >= kOpeningTimeout) {
      if (k.udp.policed(now) && stream_road(p.kind) && p.in_search)
        close_path(k.roads(), now, idx);
      else fail_path(k, now, idx);
      continue;
    }
    if (p.state != QlinkPathState::Draining) continue;
    if (p.answer_deadline && now >= *p.answer_deadline) {
      p.answer_deadline.reset();
      if (k.session.valid() && k.session.alive(now) && k.challenges.enabled() && !k.udp.policed(now))
        k.challenges.send(now, idx, p, ChallengeKind::Data, k.actions);
    }
    if (p.kind == RoadKind::Udp && challenge_outstanding(p) &&
        now - *p.timing.last_challenge >= std::max<LinkTime>(answer_timeout(p), 1s)) {
      k.udp.memorise(p);
      k.udp.note_lost();
      // A twin that left its challenge unanswered shows its family not carried.
      if (p.twin) {
        k.udp.family_result(idx, p, false, k.actions);
        p.twin = false;
      }
      close_path(k.roads(), now, idx);
      continue;
    }
    if (now >= p.state_time) close_path(k.roads(), now, idx);
  }
}

// --- Standby search ------------------------------------------------------------

void QlinkLadder::start(QlinkParts& k, LinkTime now) {
  // Clears stale search marks in the table before a fresh search, then opens its first path
  // without force.
  k.paths.leave_search();
  search_.start(now, k.paths.had_current());
  open_next(k, now, false);
}

// With two or more search paths open, it proceeds only when force is set or some search path has
// given up. That path is failed first to make room.
bool QlinkLadder::open_next(QlinkParts& k, LinkTime now, bool force) {
  if (!search_.active()) return false;
  auto candidate = find_candidate(k.paths, k.udp, now, Mode::Search);
  if (!candidate) return false;
  std::optional<std::uint8_t> gave_up;
  for (auto j : search_.paths())
    if (search_.given_up(now, k.paths[j], k.paths)) {
      gave_up = j;
      break;
    }
  if (search_.paths().size() >= 2 && !gave_up && !force) return false;
  if (gave_up) fail_path(k, now, *gave_up);
  // Checked again because fail_path can reach start_repair or exhaust, which change the search
  // state.
  if (!search_.active()) return false;
  search_.add(now, *candidate);
  k.paths.open(now, *candidate, k.actions);
  return true;
}

void QlinkLadder::search_upkeep(QlinkParts& k, LinkTime now) {
  if (!search_.active()) return;
  bool is_alive = k.session.alive(now);
  // While the session is not alive, stream-road search paths whose road is unconfirmed are closed.
  if (!is_alive)
    for (auto j : std::vector<std::uint8_t>(search_.paths()))
      if (stream_road(k.paths[j].kind) && !k.paths[j].road_confirmed) close_path(k.roads(), now, j);
  // Walks a copy, since fail_path and close_path alter the list. A candidate still awaiting an
  // answer past answer_timeout gets one data challenge when allowed. Otherwise it is failed once a
  // further 2s has passed, unless it is the table's only path.
  for (auto j : std::vector<std::uint8_t>(search_.paths())) {
    if (!search_.active()) return;
    QlinkPath& p = k.paths[j];
    if (p.state != QlinkPathState::Candidate || !p.timing.awaiting_since) continue;
    if (now < *p.timing.awaiting_since + answer_timeout(p)) continue;
    if (!challenge_outstanding(p) && k.challenges.enabled() && k.challenges.budget() &&
        !(p.kind == RoadKind::Udp && k.udp.policed(now)))
      k.challenges.send(now, j, p, ChallengeKind::Data, k.actions);
    else if (k.paths.size() > 1 && now >= *p.timing.awaiting_since + answer_timeout(p) + 2s)
      fail_path(k, now, j);
  }
  if (!search_.active()) return;
  // An empty search with nothing eligible while the session lives exhausts the link, once.
  if (search_.paths().empty() && is_alive && !exhaustion_.on && !find_candidate(k.paths, k.udp, now, Mode::Search)) {
    exhaust(k.roads(), k.keepalive, now, ExhaustReason::AllFailed);
    return;
  }
  bool pair = false;
  // With one udp search path and a udp path of the other family next in line, the next open comes
  // after 250ms instead of 700ms. Example: last opened at t, family 0 open, family 1 next, so
  // open_next may run from t+250ms.
  if (search_.paths().size() == 1) {
    auto next = find_candidate(k.paths, k.udp, now, Mode::Search);
    const QlinkPath& only = k.paths[search_.paths()[0]];
    pair = next && only.kind == RoadKind::Udp && k.paths[*next].kind == RoadKind::Udp &&
           only.family != k.paths[*next].family;
  }
  if (now >= search_.last_opened() + (pair ? LinkTime(250ms) : LinkTime(700ms))) open_next(k, now, false);
  if (!search_.active()) return;
  // Stream-road candidates that are not upgrade_tried, have received nothing and have no challenge
  // sent get a Confirm challenge while the budget lasts.
  for (auto j : search_.paths()) {
    QlinkPath& p = k.paths[j];
    if (stream_road(p.kind) && p.state == QlinkPathState::Candidate && !p.upgrade_tried && !p.timing.last_receive &&
        !p.timing.first_challenge && k.challenges.enabled() && k.challenges.budget())
      k.challenges.send(now, j, p, ChallengeKind::Confirm, k.actions);
  }
  if (!k.paths.current()) search_.choose_duplicate(now, k.paths, k.udp);
  // When the search budget is spent, a forced open renews it; if nothing can open, the link is
  // exhausted.
  if (search_.budget_spent(now) && !exhaustion_.on) {
    if (open_next(k, now, true)) search_.renew_budget(now);
    else
      exhaust(k.roads(), k.keepalive, now, ExhaustReason::Budget);
  }
}

// Data or transport receives count only if the path last sent at or after the search began, and
// while exhausted only Data counts. Outside exhaustion, a challenge answer counts when any udp
// search path has its handshake answered and a challenge sent but no data yet.
void QlinkLadder::search_receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind) {
  if (!search_.holds(i)) return;
  QlinkPath& p = k.paths[i];
  bool counts = (kind == QlinkReceive::Data || kind == QlinkReceive::Transport) &&
                after_or_at(p.timing.last_send, search_.started());
  if (exhaustion_.on && kind != QlinkReceive::Data) counts = false;
  if (kind == QlinkReceive::ChallengeAnswer && !exhaustion_.on) {
    for (auto j : search_.paths()) {
      const QlinkPath& u = k.paths[j];
      if (u.kind == RoadKind::Udp && u.timing.handshake_answered && !u.timing.last_data && u.timing.last_challenge) {
        counts = true;
        break;
      }
    }
  }
  if (!counts) return;
  // A udp path is not promoted while udp is policed and some live path of another kind exists.
  if (p.kind == RoadKind::Udp && k.udp.policed(now) &&
      std::ranges::any_of(k.paths.all(), [](const auto& q) { return q.kind != RoadKind::Udp && q.live(); }))
    return;
  bool untried_other = std::ranges::any_of(search_.paths(), [&](auto j) {
    return j != i && k.paths[j].live() && !k.paths[j].upgrade_tried;
  });
  // An upgrade_tried path defers to another live, untried search path while search_.watching holds
  // for it.
  if (p.upgrade_tried && untried_other && search_.watching(now, i, p)) return;
  promote(k, now, i);
}

// --- Switch and repair -----------------------------------------------------------

bool QlinkLadder::pick_candidate(QlinkParts& k, LinkTime now) {
  auto c = find_candidate(k.paths, k.udp, now, Mode::Repair);
  if (!c) return false;
  switch_.begin(now, *c, false);
  QlinkPath& p = k.paths[*c];
  if (p.state == QlinkPathState::Draining) {
    p.in_search = true;
    p.state = QlinkPathState::Candidate;
    if (p.road_confirmed) switch_.confirmed(k.probing(), now);
  } else {
    k.paths.open(now, *c, k.actions);
  }
  return true;
}

void QlinkLadder::abort_switch(QlinkRoadParts k, LinkTime now) {
  if (!switch_.active()) return;
  std::uint8_t cand = switch_.path();
  switch_.clear();
  // The target is left alone if it has become current in the meantime.
  if (!k.paths.is_current(cand)) close_path(k, now, cand);
}

void QlinkLadder::switch_upkeep(QlinkParts& k, LinkTime now) {
  // The switch decides from its own timers; the repair start time is passed only while a repair
  // runs.
  switch (switch_.upkeep(k.probing(), k.udp, now, repair_ ? LinkWhen(repair_->started) : std::nullopt)) {
    case QlinkSwitch::Verdict::Wait: return;
    case QlinkSwitch::Verdict::Promote: promote(k, now, switch_.path()); return;
    case QlinkSwitch::Verdict::Fail: fail_path(k, now, switch_.path()); return;
    case QlinkSwitch::Verdict::Abort: abort_switch(k.roads(), now); return;
  }
}

// Does nothing if a repair is already running. With a dead session it only sets pending_.repair,
// and only when no path is current, for session_activity to pick up.
void QlinkLadder::start_repair(QlinkParts& k, LinkTime now, bool force) {
  if (repair_) return;
  if (!k.session.alive(now)) {
    if (!k.paths.current()) pending_.repair = true;
    return;
  }
  abort_switch(k.roads(), now);
  k.paths.leave_search();
  // was_exhausted records whether exhaustion was on when this repair began.
  repair_ = Repair{now, std::nullopt, std::nullopt, exhaustion_.on};
  auto current = k.paths.current();
  // Without force, a current stream road gets answer_timeout to recover before any candidate is
  // sought.
  if (current && stream_road(k.paths[*current].kind) && !force) {
    repair_->current_deadline = now + answer_timeout(k.paths[*current]);
    return;
  }
  if (!pick_candidate(k, now) && !k.paths.current()) exhaust(k.roads(), k.keepalive, now, ExhaustReason::AllFailed);
}

void QlinkLadder::repair_upkeep(QlinkParts& k, LinkTime now) {
  if (!repair_) return;
  // When the current road's grace deadline passes, a candidate is sought; if none exists and
  // nothing is current, the link is exhausted.
  if (repair_->current_deadline && now >= *repair_->current_deadline) {
    repair_->current_deadline.reset();
    if (!pick_candidate(k, now) && !k.paths.current()) {
      exhaust(k.roads(), k.keepalive, now, ExhaustReason::AllFailed);
      return;
    }
  }
  // Past kRepairBudget with no switch in flight, a repair begun while exhausted is dropped if
  // exhaustion has since cleared. Otherwise a new candidate restarts the budget clock, or the link
  // is exhausted.
  if (!repair_ || now - repair_->started <= kRepairBudget || switch_.active()) return;
  if (repair_->was_exhausted && !exhaustion_.on) {
    repair_.reset();
    return;
  }
  if (k.session.alive(now) && pick_candidate(k, now)) repair_->started = now;
  else
    exhaust(k.roads(), k.keepalive, now, ExhaustReason::Budget);
}

// Requires a current path. Switch, repair and exhaustion state are cleared, the current path
// drains, and the noted previous path becomes current with the same three actions as promote,
// without promote's search or udp bookkeeping.
void QlinkLadder::do_revert(QlinkRoadParts k, LinkTime now) {
  std::uint8_t prev = revert_.previous();
  std::uint8_t cur = *k.paths.current();
  revert_.clear();
  switch_.clear();
  repair_.reset();
  exhaustion_.on = false;
  demote(k, now, cur);
  k.paths[prev].state = QlinkPathState::Current;
  k.paths[prev].promoted_at = now;
  k.paths.make_current(prev);
  k.actions.push(QlinkActionKind::Current, prev);
  k.actions.push(QlinkActionKind::Resend, prev);
  k.actions.push(QlinkActionKind::Kick, prev);
}

void QlinkLadder::exhaust(QlinkRoadParts k, QlinkKeepalive& keepalive, LinkTime now, ExhaustReason reason) {
  abort_switch(k, now);
  bool has_current = k.paths.current().has_value();
  // tried counts search paths plus the current path; failed counts Failed paths plus the current
  // path. Example: two search paths, a current path and three Failed paths give tried 3 and failed
  // 4, each capped at 255 to fit a byte.
  unsigned tried = (search_.active() ? search_.paths().size() : 0) + (has_current ? 1 : 0);
  unsigned failed = static_cast<unsigned>(std::ranges::count_if(k.paths.all(), [](const auto& p) {
                      return p.state == QlinkPathState::Failed;
                    })) + (has_current ? 1 : 0);
  // Exhausted is pushed only on first entry, while the timestamp, repair reset, keepalive reset
  // and search restart apply on every call.
  if (!exhaustion_.on)
    k.actions.push(QlinkActionKind::Exhausted, 0, static_cast<std::uint8_t>(reason),
                   static_cast<std::uint8_t>(std::min(tried, 255u)), static_cast<std::uint8_t>(std::min(failed, 255u)));
  exhaustion_.on = true;
  exhaustion_.at = now;
  repair_.reset();
  keepalive.reset();
  search_.start_over(now);
}

void QlinkLadder::current_failed(QlinkParts& k, LinkTime now) {
  // A pending revert takes precedence. Otherwise a lost udp current is remembered and counted
  // before a forced repair.
  if (revert_.applies(now, k.paths)) {
    do_revert(k.roads(), now);
    return;
  }
  QlinkPath& cur = k.paths[*k.paths.current()];
  if (cur.kind == RoadKind::Udp) {
    k.udp.memorise(cur);
    k.udp.note_lost();
  }
  start_repair(k, now, true);
}

void QlinkLadder::upgrade_upkeep(QlinkParts& k, LinkTime now) {
  auto current = k.paths.current();
  // Runs only on a stable link with a current path and no repair, switch, search, exhaustion or
  // pending keepalive.
  if (!upgrade_.due(now) || !current || repair_ || switch_.active() || search_.active() || exhaustion_.on ||
      k.keepalive.pending() || !k.challenges.enabled())
    return;
  upgrade_.rearm(now);
  auto last_activity = k.session.last_activity();
  // The interval is rearmed even when the session has been idle for over a second, so a quiet link
  // skips this round.
  if (!last_activity || now - *last_activity > 1s) return;
  auto c = find_candidate(k.paths, k.udp, now, Mode::Upgrade, k.paths[*current].kind);
  // A tried path chosen again raises its exponent, saturating at 255, and takes a new backoff from
  // it. Other tried paths count their backoff down, and they rejoin the main tier at zero.
  for (std::size_t i = 0; i < k.paths.size(); ++i) {
    QlinkPath& p = k.paths[i];
    if (!p.upgrade_tried) continue;
    if (c == i) {
      p.exponent = static_cast<std::uint8_t>(std::min(p.exponent + 1, 255));
      p.backoff = backoff_rounds(p.exponent);
    } else if (p.backoff > 0) {
      --p.backoff;
    }
  }
  if (!c) return;
  switch_.begin(now, *c, true);
  k.paths.open(now, *c, k.actions);
}

// --- Entries ----------------------------------------------------------------------

void QlinkLadder::tick(QlinkParts& k, LinkTime now) {
  // Passes run in a fixed order, each seeing the state the earlier ones left.
  paths_upkeep(k, now);
  search_upkeep(k, now);
  if (k.keepalive.expire(now, k.paths.current() ? &k.paths[*k.paths.current()] : nullptr) && k.paths.current())
    current_failed(k, now);
  switch_upkeep(k, now);
  repair_upkeep(k, now);
  if (revert_.expired(now, k.paths))
    revert_.clear();
  else if (revert_.applies(now, k.paths))
    do_revert(k.roads(), now);
  k.challenges.expire(now);
  // Keepalive runs only with no repair or exhaustion, and while a switch runs only if it is
  // validating.
  if (auto c = k.paths.current(); c && !repair_ && !exhaustion_.on && (!switch_.active() || switch_.validating()))
    k.keepalive.upkeep(now, *c, k.paths[*c], k.session.alive(now), k.challenges, k.actions);
  if (pending_.repair_on_session_loss && k.session.alive(now)) {
    pending_.repair_on_session_loss = false;
    start_repair(k, now, false);
  }
  // On a due rekey, at most one confirmed draining or candidate path not yet resent for this mark
  // gets a Resend per tick.
  if (auto mark = k.session.rekey_due(now))
    for (std::size_t i = 0; i < k.paths.size(); ++i) {
      QlinkPath& p = k.paths[i];
      if ((p.state == QlinkPathState::Draining || p.state == QlinkPathState::Candidate) && p.road_confirmed &&
          p.rekey_resend_mark != mark) {
        p.rekey_resend_mark = mark;
        k.actions.push(QlinkActionKind::Resend, static_cast<std::uint8_t>(i));
        break;
      }
    }
  upgrade_upkeep(k, now);
}

void QlinkLadder::receive(QlinkParts& k, LinkTime now, std::uint8_t i, QlinkReceive kind) {
  QlinkPath& p = k.paths[i];
  auto current = k.paths.current();
  // Data received after exhaustion began, on the current path or on any path when none is current,
  // ends exhaustion unless the path is lossy with loss above 0.5. Every Failed path then becomes
  // Idle and can be picked at once.
  if (exhaustion_.on && kind == QlinkReceive::Data && (!current || current == i) &&
      after_or_at(p.timing.last_send, *exhaustion_.at) && (!p.lossy || p.loss <= 0.5)) {
    exhaustion_.on = false;
    if (search_.active()) search_.clear_budget();
    for (auto& q : k.paths.all())
      if (q.state == QlinkPathState::Failed) q.state = QlinkPathState::Idle;
  }

  // The switch judges receives on its own target; other paths go to the search.
  if (switch_.on(i)) {
    if (switch_.receive(k.paths, k.actions, now, kind, exhaustion_.on) == QlinkSwitch::Verdict::Promote)
      promote(k, now, i);
  } else {
    search_receive(k, now, i, kind);
  }

  // Data after a reconnect at or after repair start ends the repair. Any other receive starts a
  // watch, and a later one past slow_timeout with no switch running also ends it.
  if (repair_ && k.paths.is_current(i)) {
    if (kind == QlinkReceive::Data && after_or_at(p.reconnected_at, repair_->started)) {
      repair_.reset();
    } else if (!repair_->watch) {
      repair_->watch = now;
    } else if (now - *repair_->watch >= slow_timeout(p) && !switch_.active()) {
      repair_.reset();
    }
  }
}

void QlinkLadder::confirmed(QlinkProbeParts k, LinkTime now, std::uint8_t i) {
  // Search paths that are not the switch target get a Resend on confirmation.
  if (switch_.on(i)) switch_.confirmed(k, now);
  else if (k.paths[i].in_search) k.actions.push(QlinkActionKind::Resend, i);
}

// Pending work waits for session activity. A deferred repair becomes a fresh search when nothing
// is current or searching.
void QlinkLadder::session_activity(QlinkParts& k, LinkTime now) {
  if (pending_.standby_restart) {
    pending_.standby_restart = false;
    start(k, now);
  }
  if (pending_.repair) {
    pending_.repair = false;
    if (!k.paths.current() && !search_.active())
      start(k, now);
    else start_repair(k, now, false);
  }
  // Exhaustion retries are rate-limited to one per second. Example: calls at t, t+0.4s and t+1.1s
  // act at t and t+1.1s only.
  if (exhaustion_.on && (!exhaustion_.last_retry || now - *exhaustion_.last_retry >= 1s)) {
    exhaustion_.last_retry = now;
    if (search_.active()) {
      if (!open_next(k, now, true) && search_.active() && search_.paths().empty()) start(k, now);
    } else if (k.paths.current()) {
      start_repair(k, now, true);
    } else {
      start(k, now);
    }
  }
}

void QlinkLadder::judged(QlinkParts& k, LinkTime now, std::uint8_t i) {
  QlinkPath& p = k.paths[i];
  // A lossy verdict marks the path tried with backoff from its exponent. A current path is then
  // reverted or repaired, but only with no repair or exhaustion and a live session.
  if (p.lossy) {
    p.upgrade_tried = true;
    p.backoff = backoff_rounds(p.exponent);
    if (k.paths.is_current(i) && !repair_ && !exhaustion_.on && k.session.alive(now)) {
      if (revert_.applies(now, k.paths)) {
        do_revert(k.roads(), now);
      } else {
        k.udp.memorise(p);
        if (p.kind == RoadKind::Udp) k.udp.note_lost();
        start_repair(k, now, true);
      }
    }
  } else {
    // A good verdict clears the marks and exhaustion, and ends a repair on the current path when
    // no switch runs.
    p.upgrade_tried = false;
    p.backoff = 0;
    exhaustion_.on = false;
    if (repair_ && k.paths.is_current(i) && !switch_.active()) repair_.reset();
  }
}

void QlinkLadder::restart(QlinkParts& k, LinkTime now, bool down) {
  pending_.repair_on_session_loss = false;
  pending_.repair = false;
  search_.stop();
  switch_.clear();
  repair_.reset();
  revert_.clear();
  exhaustion_.on = false;
  // The search starts now only with the link up and the session alive; otherwise session_activity
  // starts it later.
  pending_.standby_restart = down || !k.session.alive(now);
  if (!pending_.standby_restart) start(k, now);
}

QlinkSendChoice QlinkLadder::send_choice(const QlinkPathTable& paths, const QlinkUdpPolicy& udp, LinkTime now) const {
  // The primary is the current path, else a switch target still in Candidate, else the search's
  // best. The duplicate comes from the switch when a path is current, else from the search.
  QlinkSendChoice c;
  auto current = paths.current();
  if (current) {
    c.primary = current;
  } else if (switch_.active() && paths[switch_.path()].state == QlinkPathState::Candidate) {
    c.primary = switch_.path();
  } else {
    c.primary = search_.best(paths, udp);
  }
  if (current) c.duplicate = switch_.duplicate(now, *current);
  if (!current && c.primary) {
    if (auto dup = search_.duplicate(now, *c.primary, paths, udp)) c.duplicate = dup;
  }
  return c;
}

// Offers every pending timer, including the end of the repair budget, so e holds the earliest.
void QlinkLadder::deadlines(QlinkEarliest& e) const {
  search_.deadlines(e);
  e.consider(switch_.deadline());
  if (repair_) {
    e.consider(repair_->current_deadline);
    e.consider(repair_->started + kRepairBudget);
  }
  e.consider(revert_.deadline());
  e.consider(upgrade_.deadline());
}

}  // namespace qorv::quantum::device
