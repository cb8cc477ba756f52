#include "quorvane-quantum/device/qlink.hpp"

#include <algorithm>

#include "qlink_timing.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;



std::string_view road_kind_name(RoadKind kind) {
  switch (kind) {
    case RoadKind::Udp: return "udp";
    case RoadKind::Tcp: return "tcp";
    case RoadKind::Transit: return "transit";
    case RoadKind::Cdn: return "cdn";
    case RoadKind::Meet: return "meet";
    case RoadKind::None: break;
  }
  return "none";
}

bool stream_road(RoadKind kind) { return kind == RoadKind::Tcp || kind == RoadKind::Cdn || kind == RoadKind::Meet; }

std::string_view path_state_name(QlinkPathState state) {
  static constexpr std::string_view names[] = {"idle", "opening", "candidate", "current", "draining", "failed"};
  return names[static_cast<std::size_t>(state)];
}

std::vector<std::pair<std::string, std::string>> QlinkSnapshot::lines() const {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("qlink_current", std::string(road_kind_name(current)));
  out.emplace_back("qlink_repairing", flag(repairing));
  out.emplace_back("qlink_exhausted", flag(exhausted));
  out.emplace_back("qlink_idle", flag(idle));
  for (const auto& p : paths)
    out.emplace_back("qlink_road", std::string(road_kind_name(p.kind)) + ":" + std::string(p.state));
  const QlinkCounters& c = counters;
  for (auto [name, value] : {std::pair{"qlink_opens", c.opens}, {"qlink_confirms", c.confirms},
                             {"qlink_data_challenges", c.data_challenges}, {"qlink_promotions", c.promotions},
                             {"qlink_duplicates", c.duplicates}, {"qlink_resends", c.resends},
                             {"qlink_exhaustions", c.exhaustions}})
    out.emplace_back(name, std::to_string(value));
  return out;
}

Qlink::Qlink(const std::vector<QlinkRoadSpec>& roads, const QlinkOptions& options)
    : parts_{QlinkPathTable(roads, kMaxPaths), {}, QlinkUdpPolicy(options), QlinkChallenges(options.challenges_enabled),
             {}, {}},
      upgrade_(options.seed) {
  start_search(0s);
}

void Qlink::tick(LinkTime now) {
  if (down_) return;
  // After an idle gap old losses no longer say anything about a road.
  if (last_tick_ && now - *last_tick_ > kIdle)
    for (auto& p : parts_.paths.all()) p.lossy = false;
  last_tick_ = now;
  parts_.session.track_rekey(now);
  parts_.udp.expire(now);
  ladder_tick(now);
}

void Qlink::on_receive(LinkTime now, std::size_t index, QlinkReceive kind, LinkWhen rtt_sample) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  if (kind == QlinkReceive::Ledger && !parts_.paths.is_current(i)) {
    p.timing.last_receive = now;
    p.timing.last_answer = now;
    tick(now);
    return;
  }
  p.timing.last_receive = now;
  if (kind != QlinkReceive::HandshakeResponse && kind != QlinkReceive::ChallengeAnswer) p.timing.last_answer = now;
  if (kind == QlinkReceive::Data) p.timing.last_data = now;
  LinkWhen sample = rtt_sample;
  if (!sample && p.timing.awaiting_since) sample = now - *p.timing.awaiting_since;
  if (sample && (!p.timing.min_rtt || *sample < *p.timing.min_rtt)) p.timing.min_rtt = sample;
  p.timing.awaiting_since.reset();
  if (kind == QlinkReceive::Data) {
    parts_.session.data_received(now);
    parts_.keepalive.data_received();
  }
  if (kind == QlinkReceive::HandshakeResponse) p.timing.handshake_answered = true;
  if (parts_.paths.is_current(i)) parts_.keepalive.answered();
  ladder_receive(now, i, kind);
  tick(now);
}

void Qlink::on_path_confirm(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  if (p.live()) {
    p.road_confirmed = true;
    if (p.state == QlinkPathState::Opening) {
      p.state = QlinkPathState::Candidate;
      p.confirmed_at = now;
      ladder_confirmed(now, i);
    }
  }
  tick(now);
}

void Qlink::record_path_event(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  fail_path(now, static_cast<std::uint8_t>(index));
  tick(now);
}

void Qlink::road_up(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  if (p.live()) {
    p.reconnected_at = now;
    loss_.road_renewed(i);
    p.upgrade_tried = false;
    p.backoff = 0;
    p.exponent = 0;
    p.lossy = false;
    if (parts_.paths.is_current(i)) {
      p.promoted_at = now;
      parts_.actions.push(QlinkActionKind::Resend, i);
      parts_.actions.push(QlinkActionKind::Kick, i);
    }
  }
  tick(now);
}

void Qlink::on_session_activity(LinkTime now) {
  parts_.session.activity(now);
  if (down_) return;
  ladder_session_activity(now);
  tick(now);
}

void Qlink::update_link_flags(bool session_valid, bool handshake_outstanding) {
  if (parts_.session.update(session_valid, handshake_outstanding) && parts_.paths.current()) pending_.repair_on_session_loss = true;
}

void Qlink::set_challenges_enabled(LinkTime now, bool enabled) {
  if (!parts_.challenges.set_enabled(enabled)) return;
  parts_.keepalive.reset();
  tick(now);
}

QlinkSendChoice Qlink::peek_send_paths(LinkTime now) const { return send_choice(now); }

QlinkSendChoice Qlink::choose_send_paths(LinkTime now, std::uint8_t send_class, bool counts_as_activity) {
  QlinkSendChoice c = peek_send_paths(now);
  if (send_class == 3 || (send_class == 2 && counts_as_activity)) {
    on_session_activity(now);
    if (search_.active() && !exhaustion_.on) search_.start_budget(now);
    for (auto i : {c.primary, c.duplicate}) {
      if (!i) continue;
      QlinkPath& p = parts_.paths[*i];
      p.timing.last_send = now;
      // Data expects answers too: a path that stops answering shows it.
      if (!p.timing.awaiting_since) p.timing.awaiting_since = now;
    }
  }
  if (send_class == 0 && c.primary && (!parts_.paths.current() || !parts_.session.valid())) {
    QlinkPath& p = parts_.paths[*c.primary];
    p.timing.last_send = now;
    if (!p.timing.awaiting_since) p.timing.awaiting_since = now;
  }
  return c;
}

void Qlink::record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets) {
  loss_.record_sent(now, choice, packets);
}

void Qlink::on_ledger(LinkTime now, const QlinkLedger& l) {
  auto reading = loss_.read(now, l, parts_.paths.all());
  if (!reading.fresh) return;
  if (reading.judged) judged(now, *reading.judged);
  tick(now);
}

void Qlink::restart(LinkTime now, const QlinkRestart& o) {
  parts_.udp.restart(o);
  parts_.paths.reset_all(parts_.actions);
  loss_.mix();
  parts_.keepalive.reset();
  ladder_restart(now, down_);
  tick(now);
}

void Qlink::link_down(LinkTime now) {
  if (down_) return;
  tick(now);
  down_ = true;
}

void Qlink::link_up(LinkTime now) {
  if (!down_) return;
  down_ = false;
  restart(now, QlinkRestart{});
}

LinkWhen Qlink::next_deadline(LinkTime now) const {
  QlinkEarliest e{now, std::nullopt};
  if (down_) return e.best;
  for (const auto& p : parts_.paths.all()) {
    if (p.state == QlinkPathState::Opening) e.consider(p.state_time + kOpeningTimeout);
    if (p.state == QlinkPathState::Draining) {
      e.consider(p.state_time);
      e.consider(p.answer_deadline);
    }
    if (p.in_search && p.timing.awaiting_since) e.consider(*p.timing.awaiting_since + answer_timeout(p));
  }
  if (auto c = parts_.paths.current(); c && parts_.paths[*c].timing.awaiting_since)
    e.consider(*parts_.paths[*c].timing.awaiting_since + answer_timeout(parts_.paths[*c]));
  e.consider(parts_.keepalive.deadline());
  e.consider(parts_.session.deadline());
  e.consider(parts_.challenges.deadline());
  ladder_deadlines(e);
  return e.best;
}

QlinkSnapshot Qlink::snapshot(LinkTime now) const {
  QlinkSnapshot s;
  for (const auto& p : parts_.paths.all()) s.paths.push_back({path_state_name(p.state), p.id, p.kind});
  if (auto c = parts_.paths.current()) s.current = parts_.paths[*c].kind;
  s.exhausted = exhaustion_.on;
  s.down = down_;
  s.repairing = !exhaustion_.on && (repair_.has_value() || search_.after_promotion());
  s.idle = parts_.session.idle(now);
  s.counters = counters_;
  return s;
}

// --- Candidates ---------------------------------------------------------------

bool Qlink::eligible(LinkTime now, std::size_t i, Mode mode, RoadKind bound) const {
  const QlinkPath& p = parts_.paths[i];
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
  if (parts_.paths.is_current(i)) return false;
  if (mode == Mode::Upgrade) {
    if (p.kind >= bound) return false;
  } else if (p.in_search) {
    return false;
  }
  if (p.kind == RoadKind::Tcp && p.family != 2) {
    if (parts_.udp.tried(p)) return false;
    if (mode == Mode::Search && search_.active())
      for (auto j : search_.paths()) {
        const QlinkPath& u = parts_.paths[j];
        if (u.kind == RoadKind::Udp && u.family == p.family && u.address == p.address && u.timing.handshake_answered)
          return false;
      }
  }
  return true;
}

std::optional<std::uint8_t> Qlink::find_candidate(LinkTime now, Mode mode,
                                                        RoadKind bound) const {
  std::optional<std::uint8_t> main, fallback, last_resort;
  auto keep = [&](std::optional<std::uint8_t>& slot, std::size_t i) {
    if (!slot || better_path(parts_.paths[i], parts_.paths[*slot], parts_.udp)) slot = static_cast<std::uint8_t>(i);
  };
  bool held = parts_.udp.policed(now);
  bool other_kind = false;
  for (std::size_t i = 0; i < parts_.paths.size(); ++i) {
    if (!eligible(now, i, mode, bound)) continue;
    const QlinkPath& p = parts_.paths[i];
    if (held && p.kind == RoadKind::Udp) {
      keep(last_resort, i);
      continue;
    }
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

void Qlink::forget_path(std::uint8_t i) {
  parts_.paths[i].in_search = false;
  search_.forget(i);
}

void Qlink::close_path(LinkTime now, std::uint8_t i) {
  QlinkPath& p = parts_.paths[i];
  if (p.live()) parts_.actions.push(QlinkActionKind::Close, i);
  // A twin that answered while it drained shows its family carried.
  if (p.twin && p.live() && p.twin_since && after_or_at(p.timing.last_receive, *p.twin_since))
    parts_.udp.family_result(i, p, true, parts_.actions);
  p.state = QlinkPathState::Idle;
  p.state_time = now;
  p.twin = false;
  forget_path(i);
  parts_.paths.leave_current(i);
}

void Qlink::fail_path(LinkTime now, std::uint8_t i) {
  QlinkPath& p = parts_.paths[i];
  if (p.live()) parts_.actions.push(QlinkActionKind::Close, i);
  p.state = QlinkPathState::Failed;
  p.state_time = now;
  forget_path(i);
  if (switch_ && switch_->path == i) {
    switch_.reset();
    if (repair_) pick_candidate(now);
  }
  if (parts_.paths.is_current(i)) {
    parts_.paths.leave_current(i);
    if (!repair_) start_repair(now, true);
    else if (!switch_) pick_candidate(now);
  }
}

void Qlink::demote(LinkTime now, std::uint8_t i) {
  QlinkPath& d = parts_.paths[i];
  if (stream_road(d.kind))
    for (std::size_t j = 0; j < parts_.paths.size(); ++j)
      if (j != i && parts_.paths[j].state == QlinkPathState::Draining && stream_road(parts_.paths[j].kind))
        close_path(now, static_cast<std::uint8_t>(j));
  std::optional<std::uint8_t> soonest;
  std::size_t draining = 0;
  for (std::size_t j = 0; j < parts_.paths.size(); ++j)
    if (j != i && parts_.paths[j].state == QlinkPathState::Draining) {
      ++draining;
      if (!soonest || parts_.paths[j].state_time < parts_.paths[*soonest].state_time) soonest = static_cast<std::uint8_t>(j);
    }
  if (draining >= 2 && soonest) close_path(now, *soonest);
  parts_.paths.leave_current(i);
  d.state = QlinkPathState::Draining;
  d.state_time = now + kDraining;
  d.answer_deadline.reset();
}

void Qlink::promote(LinkTime now, std::uint8_t i) {
  QlinkPath& p = parts_.paths[i];
  if (p.kind != RoadKind::Udp) parts_.udp.verdict(now, parts_.actions);
  std::optional<std::uint8_t> previous = parts_.paths.current();
  if (previous) revert_ = Revert{*previous, now};
  if (switch_ && switch_->path != i) {
    std::uint8_t cand = switch_->path;
    switch_.reset();
    close_path(now, cand);
  }
  switch_.reset();
  if (search_.active()) {
    for (auto j : std::vector<std::uint8_t>(search_.paths())) {
      if (j == i) continue;
      QlinkPath& s = parts_.paths[j];
      if (s.kind == RoadKind::Udp && s.state == QlinkPathState::Candidate && s.timing.handshake_answered &&
          s.timing.awaiting_since && !challenge_outstanding(s) && parts_.session.valid() && parts_.challenges.enabled() &&
          !parts_.udp.policed(now))
        parts_.challenges.send(now, j, s, ChallengeKind::Data, parts_.actions);
      bool pair = s.kind == RoadKind::Udp && p.kind == RoadKind::Udp && s.family != p.family;
      if ((s.kind == RoadKind::Udp && challenge_outstanding(s)) || search_.after_promotion() || pair) {
        if (challenge_outstanding(s)) s.answer_copy = s.timing.last_challenge;
        s.twin = pair;
        if (pair) s.twin_since = now;
        demote(now, j);
      } else {
        close_path(now, j);
      }
    }
    parts_.paths.leave_search();
    search_.stop();
  }
  if (previous && *previous != i) {
    demote(now, *previous);
    if (repair_ && parts_.paths[*previous].kind == RoadKind::Udp && p.kind != RoadKind::Udp)
      parts_.paths[*previous].answer_deadline = now + 5s;
  }
  p.state = QlinkPathState::Current;
  p.promoted_at = now;
  p.in_search = false;
  parts_.paths.make_current(i);
  repair_.reset();
  parts_.keepalive.promoted();
  parts_.paths.note_had_current();
  if (p.kind == RoadKind::Udp && p.family == 1)
    for (const auto& q : parts_.paths.all())
      if (q.twin && q.family == 0) {
        parts_.udp.family_result(i, p, true, parts_.actions);
        break;
      }
  parts_.actions.push(QlinkActionKind::Current, i);
  parts_.actions.push(QlinkActionKind::Resend, i);
  parts_.actions.push(QlinkActionKind::Kick, i);
  upgrade_.rearm(now);
}

void Qlink::paths_upkeep(LinkTime now) {
  for (std::size_t i = 0; i < parts_.paths.size(); ++i) {
    QlinkPath& p = parts_.paths[i];
    auto idx = static_cast<std::uint8_t>(i);
    if (p.state == QlinkPathState::Opening && now - p.state_time >= kOpeningTimeout) {
      if (parts_.udp.policed(now) && stream_road(p.kind) && p.in_search) close_path(now, idx);
      else fail_path(now, idx);
      continue;
    }
    if (p.state != QlinkPathState::Draining) continue;
    if (p.answer_deadline && now >= *p.answer_deadline) {
      p.answer_deadline.reset();
      if (parts_.session.valid() && parts_.session.alive(now) && parts_.challenges.enabled() && !parts_.udp.policed(now))
        parts_.challenges.send(now, idx, p, ChallengeKind::Data, parts_.actions);
    }
    if (p.kind == RoadKind::Udp && challenge_outstanding(p) &&
        now - *p.timing.last_challenge >= std::max<LinkTime>(answer_timeout(p), 1s)) {
      parts_.udp.memorise(p);
      parts_.udp.note_lost();
      // A twin that left its challenge unanswered shows its family not carried.
      if (p.twin) {
        parts_.udp.family_result(idx, p, false, parts_.actions);
        p.twin = false;
      }
      close_path(now, idx);
      continue;
    }
    if (now >= p.state_time) close_path(now, idx);
  }
}

// --- Standby search ------------------------------------------------------------

void Qlink::start_search(LinkTime now) {
  parts_.paths.leave_search();
  search_.start(now, parts_.paths.had_current());
  open_next(now, false);
}

bool Qlink::open_next(LinkTime now, bool force) {
  if (!search_.active()) return false;
  auto candidate = find_candidate(now, Mode::Search);
  if (!candidate) return false;
  std::optional<std::uint8_t> gave_up;
  for (auto j : search_.paths())
    if (search_.given_up(now, parts_.paths[j], parts_.paths)) {
      gave_up = j;
      break;
    }
  if (search_.paths().size() >= 2 && !gave_up && !force) return false;
  if (gave_up) fail_path(now, *gave_up);
  if (!search_.active()) return false;
  search_.add(now, *candidate);
  parts_.paths.open(now, *candidate, parts_.actions);
  return true;
}

void Qlink::search_upkeep(LinkTime now) {
  if (!search_.active()) return;
  bool is_alive = parts_.session.alive(now);
  if (!is_alive)
    for (auto j : std::vector<std::uint8_t>(search_.paths()))
      if (stream_road(parts_.paths[j].kind) && !parts_.paths[j].road_confirmed) close_path(now, j);
  for (auto j : std::vector<std::uint8_t>(search_.paths())) {
    if (!search_.active()) return;
    QlinkPath& p = parts_.paths[j];
    if (p.state != QlinkPathState::Candidate || !p.timing.awaiting_since) continue;
    if (now < *p.timing.awaiting_since + answer_timeout(p)) continue;
    if (!challenge_outstanding(p) && parts_.challenges.enabled() && parts_.challenges.budget() &&
        !(p.kind == RoadKind::Udp && parts_.udp.policed(now)))
      parts_.challenges.send(now, j, p, ChallengeKind::Data, parts_.actions);
    else if (parts_.paths.size() > 1 && now >= *p.timing.awaiting_since + answer_timeout(p) + 2s)
      fail_path(now, j);
  }
  if (!search_.active()) return;
  if (search_.paths().empty() && is_alive && !exhaustion_.on && !find_candidate(now, Mode::Search)) {
    exhaust(now, ExhaustReason::AllFailed);
    return;
  }
  bool pair = false;
  if (search_.paths().size() == 1) {
    auto next = find_candidate(now, Mode::Search);
    const QlinkPath& only = parts_.paths[search_.paths()[0]];
    pair = next && only.kind == RoadKind::Udp && parts_.paths[*next].kind == RoadKind::Udp &&
           only.family != parts_.paths[*next].family;
  }
  if (now >= search_.last_opened() + (pair ? LinkTime(250ms) : LinkTime(700ms))) open_next(now, false);
  if (!search_.active()) return;
  for (auto j : search_.paths()) {
    QlinkPath& p = parts_.paths[j];
    if (stream_road(p.kind) && p.state == QlinkPathState::Candidate && !p.upgrade_tried && !p.timing.last_receive &&
        !p.timing.first_challenge && parts_.challenges.enabled() && parts_.challenges.budget())
      parts_.challenges.send(now, j, p, ChallengeKind::Confirm, parts_.actions);
  }
  if (!parts_.paths.current()) search_.choose_duplicate(now, parts_.paths, parts_.udp);
  if (search_.budget_spent(now) && !exhaustion_.on) {
    if (open_next(now, true)) search_.renew_budget(now);
    else exhaust(now, ExhaustReason::Budget);
  }
}

void Qlink::search_receive(LinkTime now, std::uint8_t i, QlinkReceive kind) {
  if (!search_.holds(i)) return;
  QlinkPath& p = parts_.paths[i];
  bool counts = (kind == QlinkReceive::Data || kind == QlinkReceive::Transport) &&
                after_or_at(p.timing.last_send, search_.started());
  if (exhaustion_.on && kind != QlinkReceive::Data) counts = false;
  if (kind == QlinkReceive::ChallengeAnswer && !exhaustion_.on) {
    for (auto j : search_.paths()) {
      const QlinkPath& u = parts_.paths[j];
      if (u.kind == RoadKind::Udp && u.timing.handshake_answered && !u.timing.last_data && u.timing.last_challenge) {
        counts = true;
        break;
      }
    }
  }
  if (!counts) return;
  if (p.kind == RoadKind::Udp && parts_.udp.policed(now) &&
      std::ranges::any_of(parts_.paths.all(), [](const auto& q) { return q.kind != RoadKind::Udp && q.live(); }))
    return;
  bool untried_other = std::ranges::any_of(search_.paths(), [&](auto j) {
    return j != i && parts_.paths[j].live() && !parts_.paths[j].upgrade_tried;
  });
  if (p.upgrade_tried && untried_other && search_.watching(now, i, p)) return;
  promote(now, i);
}

// --- Switch and repair -----------------------------------------------------------

bool Qlink::pick_candidate(LinkTime now) {
  auto c = find_candidate(now, Mode::Repair);
  if (!c) return false;
  switch_ = Switch{*c, now, Stage::Probing, now, false, std::nullopt};
  QlinkPath& p = parts_.paths[*c];
  if (p.state == QlinkPathState::Draining) {
    p.in_search = true;
    p.state = QlinkPathState::Candidate;
    if (p.road_confirmed) switch_confirmed(now);
  } else {
    parts_.paths.open(now, *c, parts_.actions);
  }
  return true;
}

void Qlink::switch_confirmed(LinkTime now) {
  QlinkPath& p = parts_.paths[switch_->path];
  if (!parts_.session.valid()) {
    parts_.actions.push(QlinkActionKind::Resend, switch_->path);
    return;
  }
  if (!parts_.challenges.enabled()) {
    enter_validating(now);
    return;
  }
  parts_.challenges.send(now, switch_->path, p, ChallengeKind::Data, parts_.actions);
  switch_->stage = Stage::Confirming;
  switch_->deadline = now + std::max<LinkTime>(answer_timeout(p), 1s);
}

void Qlink::enter_validating(LinkTime now) {
  switch_->stage = Stage::Validating;
  switch_->deadline = now + kValidating;
  parts_.paths[switch_->path].promoted_at = now;
  if (parts_.paths.current()) parts_.actions.push(QlinkActionKind::Duplicate, switch_->path, 0, 0, 0, switch_->deadline);
}

void Qlink::abort_switch(LinkTime now) {
  if (!switch_) return;
  std::uint8_t cand = switch_->path;
  switch_.reset();
  if (!parts_.paths.is_current(cand)) close_path(now, cand);
}

void Qlink::switch_upkeep(LinkTime now) {
  if (!switch_) return;
  QlinkPath& p = parts_.paths[switch_->path];
  if (!parts_.session.valid()) {
    if (switch_->stage != Stage::Probing) {
      switch_->stage = Stage::Probing;
      parts_.actions.push(QlinkActionKind::Resend, switch_->path);
    }
    return;
  }
  switch (switch_->stage) {
    case Stage::Probing:
      if (p.road_confirmed && (p.state == QlinkPathState::Candidate || p.state == QlinkPathState::Opening)) {
        p.state = QlinkPathState::Candidate;
        switch_confirmed(now);
      }
      return;
    case Stage::Confirming:
      if (now < switch_->deadline) return;
      if (switch_->upgrade && p.kind == RoadKind::Udp) {
        if (p.upgrade_tried) parts_.udp.verdict(now, parts_.actions);
        p.upgrade_tried = true;
        p.backoff = backoff_rounds(p.exponent);
        abort_switch(now);
        return;
      }
      // A candidate that never answered its challenge failed; a repair
      // then picks the next one.
      fail_path(now, switch_->path);
      return;
    case Stage::Validating: {
      bool answered = after_or_at(p.timing.last_receive, switch_->started);
      if (answered && p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p)) {
        parts_.udp.memorise(p);
        p.upgrade_tried = true;
        abort_switch(now);
        return;
      }
      if (now < switch_->deadline) return;
      bool kept = !switch_->upgrade || (switch_->watch && now - *switch_->watch >= slow_timeout(p));
      if (answered && kept) {
        promote(now, switch_->path);
      } else if (after_or_at(p.timing.last_send, switch_->deadline - kValidating) && !switch_->upgrade && repair_ &&
                 now - repair_->started < kRepairBudget) {
        enter_validating(now);
      } else {
        abort_switch(now);
      }
      return;
    }
  }
}

void Qlink::switch_receive(LinkTime now, std::uint8_t i, QlinkReceive kind) {
  const QlinkPath& p = parts_.paths[i];
  bool transport = kind == QlinkReceive::Data || kind == QlinkReceive::Transport;
  if (kind == QlinkReceive::ChallengeAnswer && switch_->stage == Stage::Confirming) {
    enter_validating(now);
  } else if (transport && after_or_at(p.timing.last_send, switch_->started)) {
    if (!parts_.paths.current()) {
      promote(now, i);
    } else if (kind == QlinkReceive::Data || !exhaustion_.on) {
      if (!switch_->watch) {
        if (switch_->stage != Stage::Validating) enter_validating(now);
        switch_->watch = now;
      } else if (now - *switch_->watch >= slow_timeout(p) && !switch_->upgrade) {
        promote(now, i);
      }
    }
  }
}

void Qlink::start_repair(LinkTime now, bool force) {
  if (repair_) return;
  if (!parts_.session.alive(now)) {
    if (!parts_.paths.current()) pending_.repair = true;
    return;
  }
  abort_switch(now);
  parts_.paths.leave_search();
  repair_ = Repair{now, std::nullopt, std::nullopt, exhaustion_.on};
  auto current = parts_.paths.current();
  if (current && stream_road(parts_.paths[*current].kind) && !force) {
    repair_->current_deadline = now + answer_timeout(parts_.paths[*current]);
    return;
  }
  if (!pick_candidate(now) && !parts_.paths.current()) exhaust(now, ExhaustReason::AllFailed);
}

void Qlink::repair_upkeep(LinkTime now) {
  if (!repair_) return;
  if (repair_->current_deadline && now >= *repair_->current_deadline) {
    repair_->current_deadline.reset();
    if (!pick_candidate(now) && !parts_.paths.current()) {
      exhaust(now, ExhaustReason::AllFailed);
      return;
    }
  }
  if (!repair_ || now - repair_->started <= kRepairBudget || switch_) return;
  if (repair_->was_exhausted && !exhaustion_.on) {
    repair_.reset();
    return;
  }
  if (parts_.session.alive(now) && pick_candidate(now)) repair_->started = now;
  else exhaust(now, ExhaustReason::Budget);
}

bool Qlink::revert_applies(LinkTime now) const {
  auto current = parts_.paths.current();
  if (!revert_ || !current || now - revert_->at > kRevertWindow) return false;
  const QlinkPath& cur = parts_.paths[*current];
  const QlinkPath& prev = parts_.paths[revert_->previous];
  if (!cur.timing.awaiting_since || now - *cur.timing.awaiting_since <= slow_timeout(cur)) return false;
  return prev.state == QlinkPathState::Draining && !prev.upgrade_tried &&
         (after_or_at(prev.timing.last_receive, revert_->at) || prev.answer_copy);
}

void Qlink::do_revert(LinkTime now) {
  std::uint8_t prev = revert_->previous;
  std::uint8_t cur = *parts_.paths.current();
  revert_.reset();
  switch_.reset();
  repair_.reset();
  exhaustion_.on = false;
  demote(now, cur);
  parts_.paths[prev].state = QlinkPathState::Current;
  parts_.paths[prev].promoted_at = now;
  parts_.paths.make_current(prev);
  parts_.actions.push(QlinkActionKind::Current, prev);
  parts_.actions.push(QlinkActionKind::Resend, prev);
  parts_.actions.push(QlinkActionKind::Kick, prev);
}

void Qlink::exhaust(LinkTime now, ExhaustReason reason) {
  abort_switch(now);
  bool has_current = parts_.paths.current().has_value();
  unsigned tried = (search_.active() ? search_.paths().size() : 0) + (has_current ? 1 : 0);
  unsigned failed = static_cast<unsigned>(std::ranges::count_if(parts_.paths.all(), [](const auto& p) {
                      return p.state == QlinkPathState::Failed;
                    })) + (has_current ? 1 : 0);
  if (!exhaustion_.on)
    parts_.actions.push(QlinkActionKind::Exhausted, 0, static_cast<std::uint8_t>(reason),
                   static_cast<std::uint8_t>(std::min(tried, 255u)), static_cast<std::uint8_t>(std::min(failed, 255u)));
  exhaustion_.on = true;
  exhaustion_.at = now;
  repair_.reset();
  parts_.keepalive.reset();
  search_.start_over(now);
}

void Qlink::current_failed(LinkTime now) {
  if (revert_applies(now)) {
    do_revert(now);
    return;
  }
  QlinkPath& cur = parts_.paths[*parts_.paths.current()];
  if (cur.kind == RoadKind::Udp) {
    parts_.udp.memorise(cur);
    parts_.udp.note_lost();
  }
  start_repair(now, true);
}

void Qlink::upgrade_upkeep(LinkTime now) {
  auto current = parts_.paths.current();
  if (!upgrade_.due(now) || !current || repair_ || switch_ || search_.active() || exhaustion_.on ||
      parts_.keepalive.pending() || !parts_.challenges.enabled())
    return;
  upgrade_.rearm(now);
  auto last_activity = parts_.session.last_activity();
  if (!last_activity || now - *last_activity > 1s) return;
  auto c = find_candidate(now, Mode::Upgrade, parts_.paths[*current].kind);
  for (std::size_t i = 0; i < parts_.paths.size(); ++i) {
    QlinkPath& p = parts_.paths[i];
    if (!p.upgrade_tried) continue;
    if (c == i) {
      p.exponent = static_cast<std::uint8_t>(std::min(p.exponent + 1, 255));
      p.backoff = backoff_rounds(p.exponent);
    } else if (p.backoff > 0) {
      --p.backoff;
    }
  }
  if (!c) return;
  switch_ = Switch{*c, now, Stage::Probing, now, true, std::nullopt};
  parts_.paths.open(now, *c, parts_.actions);
}

// --- Entries ----------------------------------------------------------------------

void Qlink::ladder_tick(LinkTime now) {
  paths_upkeep(now);
  search_upkeep(now);
  if (parts_.keepalive.expire(now, parts_.paths.current() ? &parts_.paths[*parts_.paths.current()] : nullptr) && parts_.paths.current())
    current_failed(now);
  switch_upkeep(now);
  repair_upkeep(now);
  if (revert_ && (now - revert_->at > kRevertWindow || parts_.paths[revert_->previous].state != QlinkPathState::Draining))
    revert_.reset();
  else if (revert_applies(now))
    do_revert(now);
  parts_.challenges.expire(now);
  if (auto c = parts_.paths.current(); c && !repair_ && !exhaustion_.on && !(switch_ && switch_->stage != Stage::Validating))
    parts_.keepalive.upkeep(now, *c, parts_.paths[*c], parts_.session.alive(now), parts_.challenges, parts_.actions);
  if (pending_.repair_on_session_loss && parts_.session.alive(now)) {
    pending_.repair_on_session_loss = false;
    start_repair(now, false);
  }
  if (auto mark = parts_.session.rekey_due(now))
    for (std::size_t i = 0; i < parts_.paths.size(); ++i) {
      QlinkPath& p = parts_.paths[i];
      if ((p.state == QlinkPathState::Draining || p.state == QlinkPathState::Candidate) && p.road_confirmed &&
          p.rekey_resend_mark != mark) {
        p.rekey_resend_mark = mark;
        parts_.actions.push(QlinkActionKind::Resend, static_cast<std::uint8_t>(i));
        break;
      }
    }
  upgrade_upkeep(now);
}

void Qlink::ladder_receive(LinkTime now, std::uint8_t i, QlinkReceive kind) {
  QlinkPath& p = parts_.paths[i];
  auto current = parts_.paths.current();
  if (exhaustion_.on && kind == QlinkReceive::Data && (!current || current == i) &&
      after_or_at(p.timing.last_send, *exhaustion_.at) && (!p.lossy || p.loss <= 0.5)) {
    exhaustion_.on = false;
    if (search_.active()) search_.clear_budget();
    for (auto& q : parts_.paths.all())
      if (q.state == QlinkPathState::Failed) q.state = QlinkPathState::Idle;
  }

  if (switch_ && switch_->path == i) switch_receive(now, i, kind);
  else search_receive(now, i, kind);

  if (repair_ && parts_.paths.is_current(i)) {
    if (kind == QlinkReceive::Data && after_or_at(p.reconnected_at, repair_->started)) {
      repair_.reset();
    } else if (!repair_->watch) {
      repair_->watch = now;
    } else if (now - *repair_->watch >= slow_timeout(p) && !switch_) {
      repair_.reset();
    }
  }
}

void Qlink::ladder_confirmed(LinkTime now, std::uint8_t i) {
  if (switch_ && switch_->path == i) switch_confirmed(now);
  else if (parts_.paths[i].in_search) parts_.actions.push(QlinkActionKind::Resend, i);
}

void Qlink::ladder_session_activity(LinkTime now) {
  if (pending_.standby_restart) {
    pending_.standby_restart = false;
    start_search(now);
  }
  if (pending_.repair) {
    pending_.repair = false;
    if (!parts_.paths.current() && !search_.active()) start_search(now);
    else start_repair(now, false);
  }
  if (exhaustion_.on && (!exhaustion_.last_retry || now - *exhaustion_.last_retry >= 1s)) {
    exhaustion_.last_retry = now;
    if (search_.active()) {
      if (!open_next(now, true) && search_.active() && search_.paths().empty()) start_search(now);
    } else if (parts_.paths.current()) {
      start_repair(now, true);
    } else {
      start_search(now);
    }
  }
}

void Qlink::judged(LinkTime now, std::uint8_t i) {
  QlinkPath& p = parts_.paths[i];
  if (p.lossy) {
    p.upgrade_tried = true;
    p.backoff = backoff_rounds(p.exponent);
    if (parts_.paths.is_current(i) && !repair_ && !exhaustion_.on && parts_.session.alive(now)) {
      if (revert_applies(now)) {
        do_revert(now);
      } else {
        parts_.udp.memorise(p);
        if (p.kind == RoadKind::Udp) parts_.udp.note_lost();
        start_repair(now, true);
      }
    }
  } else {
    p.upgrade_tried = false;
    p.backoff = 0;
    exhaustion_.on = false;
    if (repair_ && parts_.paths.is_current(i) && !switch_) repair_.reset();
  }
}

void Qlink::ladder_restart(LinkTime now, bool down) {
  pending_.repair_on_session_loss = false;
  pending_.repair = false;
  search_.stop();
  switch_.reset();
  repair_.reset();
  revert_.reset();
  exhaustion_.on = false;
  pending_.standby_restart = down || !parts_.session.alive(now);
  if (!pending_.standby_restart) start_search(now);
}

QlinkSendChoice Qlink::send_choice(LinkTime now) const {
  QlinkSendChoice c;
  auto current = parts_.paths.current();
  if (current) {
    c.primary = current;
  } else if (switch_ && parts_.paths[switch_->path].state == QlinkPathState::Candidate) {
    c.primary = switch_->path;
  } else {
    c.primary = search_.best(parts_.paths, parts_.udp);
  }
  if (current && switch_ && switch_->stage == Stage::Validating && now < switch_->deadline &&
      switch_->path != *current)
    c.duplicate = switch_->path;
  if (!current && c.primary) {
    if (auto dup = search_.duplicate(now, *c.primary, parts_.paths, parts_.udp)) c.duplicate = dup;
  }
  return c;
}

void Qlink::ladder_deadlines(QlinkEarliest& e) const {
  search_.deadlines(e);
  if (switch_) e.consider(switch_->deadline);
  if (repair_) {
    e.consider(repair_->current_deadline);
    e.consider(repair_->started + kRepairBudget);
  }
  if (revert_) e.consider(revert_->at + kRevertWindow);
  e.consider(upgrade_.deadline());
}

}  // namespace qorv::quantum::device
