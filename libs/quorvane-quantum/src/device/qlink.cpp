#include "quorvane-quantum/device/qlink.hpp"

#include <algorithm>
#include <cmath>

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
    : challenges_(options.challenges_enabled), udp_(options) {
  for (std::size_t i = 0; i < roads.size() && i < kMaxPaths; ++i) {
    QlinkPath p;
    p.id = i;
    p.kind = roads[i].kind;
    p.family = roads[i].family;
    p.address = roads[i].address;
    paths_.push_back(p);
  }
  rng_.state = options.seed;
  next_upgrade_ = upgrade_interval();
  start_search(0s);
}

// --- Draws and timing rules ----------------------------------------------

std::uint64_t Qlink::draw64() { return rng_.next(); }

std::uint64_t Qlink::SplitMix64::next() {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Qlink::SplitMix64::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

LinkTime Qlink::upgrade_interval() {
  double factor = 1.0 + 0.2 * (2.0 * rng_.unit() - 1.0);
  return std::chrono::duration_cast<LinkTime>(std::chrono::duration<double>(900.0 * factor));
}

bool Qlink::better(const QlinkPath& a, const QlinkPath& b) const {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == RoadKind::Udp && a.family != b.family && !a.timing.min_rtt && !b.timing.min_rtt) {
    return udp_.family_first(a);
  }
  if (!b.timing.min_rtt) return a.timing.min_rtt.has_value();
  if (!a.timing.min_rtt) return false;
  return a.timing.min_rtt->count() * 10 <= b.timing.min_rtt->count() * 8;
}

bool Qlink::eligible(LinkTime now, std::size_t i, Mode mode, RoadKind bound) const {
  const QlinkPath& p = paths_[i];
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
  if (current_ == i) return false;
  if (mode == Mode::Upgrade) {
    if (p.kind >= bound) return false;
  } else if (p.in_search) {
    return false;
  }
  if (p.kind == RoadKind::Tcp && p.family != 2) {
    if (udp_.tried(p)) return false;
    if (mode == Mode::Search && search_)
      for (auto j : search_->paths) {
        const QlinkPath& u = paths_[j];
        if (u.kind == RoadKind::Udp && u.family == p.family && u.address == p.address && u.timing.handshake_answered)
          return false;
      }
  }
  return true;
}

std::optional<std::uint8_t> Qlink::find_candidate(LinkTime now, Mode mode, RoadKind bound) const {
  std::optional<std::uint8_t> main, fallback, last_resort;
  auto keep = [&](std::optional<std::uint8_t>& slot, std::size_t i) {
    if (!slot || better(paths_[i], paths_[*slot])) slot = static_cast<std::uint8_t>(i);
  };
  bool held = udp_policed(now);
  bool other_kind = false;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!eligible(now, i, mode, bound)) continue;
    const QlinkPath& p = paths_[i];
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

// --- Actions and path transitions -------------------------------------------

void Qlink::challenge(LinkTime now, std::uint8_t path, ChallengeKind kind) {
  challenges_.send(now, path, paths_[path], kind, actions_);
}

void Qlink::open_path(LinkTime now, std::uint8_t i) {
  QlinkPath& p = paths_[i];
  p.state = QlinkPathState::Opening;
  p.state_time = now;
  p.in_search = true;
  p.timing = {};
  p.road_confirmed = false;
  p.confirmed_at.reset();
  actions_.push(QlinkActionKind::Open, i);
}

void Qlink::forget_path(std::uint8_t i) {
  paths_[i].in_search = false;
  if (search_) std::erase(search_->paths, i);
  if (search_ && search_->watch && search_->watch->first == i) search_->watch.reset();
  if (search_ && search_->duplicate && search_->duplicate->first == i) search_->duplicate.reset();
}

void Qlink::close_path(LinkTime now, std::uint8_t i) {
  QlinkPath& p = paths_[i];
  if (p.live()) actions_.push(QlinkActionKind::Close, i);
  // A twin that answered while it drained shows its family carried.
  if (p.twin && p.live() && p.twin_since && after_or_at(p.timing.last_receive, *p.twin_since)) udp_.family_result(i, paths_[i], true, actions_);
  p.state = QlinkPathState::Idle;
  p.state_time = now;
  p.twin = false;
  forget_path(i);
  if (current_ == i) current_.reset();
}

void Qlink::fail_path(LinkTime now, std::uint8_t i) {
  QlinkPath& p = paths_[i];
  if (p.live()) actions_.push(QlinkActionKind::Close, i);
  p.state = QlinkPathState::Failed;
  p.state_time = now;
  forget_path(i);
  if (switch_ && switch_->path == i) {
    switch_.reset();
    if (repair_) pick_candidate(now);
  }
  if (current_ == i) {
    current_.reset();
    if (!repair_) start_repair(now, true);
    else if (!switch_) pick_candidate(now);
  }
}

void Qlink::demote(LinkTime now, std::uint8_t i) {
  QlinkPath& d = paths_[i];
  if (stream_road(d.kind))
    for (std::size_t j = 0; j < paths_.size(); ++j)
      if (j != i && paths_[j].state == QlinkPathState::Draining && stream_road(paths_[j].kind))
        close_path(now, static_cast<std::uint8_t>(j));
  std::optional<std::uint8_t> soonest;
  std::size_t draining = 0;
  for (std::size_t j = 0; j < paths_.size(); ++j)
    if (j != i && paths_[j].state == QlinkPathState::Draining) {
      ++draining;
      if (!soonest || paths_[j].state_time < paths_[*soonest].state_time) soonest = static_cast<std::uint8_t>(j);
    }
  if (draining >= 2 && soonest) close_path(now, *soonest);
  if (current_ == i) current_.reset();
  d.state = QlinkPathState::Draining;
  d.state_time = now + kDraining;
  d.answer_deadline.reset();
}

void Qlink::promote(LinkTime now, std::uint8_t i) {
  QlinkPath& p = paths_[i];
  if (p.kind != RoadKind::Udp) udp_.verdict(now, actions_);
  std::optional<std::uint8_t> previous = current_;
  if (previous) revert_ = Revert{*previous, now};
  if (switch_ && switch_->path != i) {
    std::uint8_t cand = switch_->path;
    switch_.reset();
    close_path(now, cand);
  }
  switch_.reset();
  if (search_) {
    for (auto j : std::vector<std::uint8_t>(search_->paths)) {
      if (j == i) continue;
      QlinkPath& s = paths_[j];
      if (s.kind == RoadKind::Udp && s.state == QlinkPathState::Candidate && s.timing.handshake_answered &&
          s.timing.awaiting_since && !challenge_outstanding(s) && session_.valid() && challenges_.enabled() &&
          !udp_policed(now))
        challenge(now, j, ChallengeKind::Data);
      bool pair = s.kind == RoadKind::Udp && p.kind == RoadKind::Udp && s.family != p.family;
      if ((s.kind == RoadKind::Udp && challenge_outstanding(s)) || search_->after_promotion || pair) {
        if (challenge_outstanding(s)) s.answer_copy = s.timing.last_challenge;
        s.twin = pair;
        if (pair) s.twin_since = now;
        demote(now, j);
      } else {
        close_path(now, j);
      }
    }
    for (auto& q : paths_) q.in_search = false;
    search_.reset();
  }
  if (previous && *previous != i) {
    demote(now, *previous);
    if (repair_ && paths_[*previous].kind == RoadKind::Udp && p.kind != RoadKind::Udp)
      paths_[*previous].answer_deadline = now + 5s;
  }
  p.state = QlinkPathState::Current;
  p.promoted_at = now;
  p.in_search = false;
  current_ = i;
  repair_.reset();
  keepalive_.promoted();
  had_current_ = true;
  if (p.kind == RoadKind::Udp && p.family == 1)
    for (const auto& q : paths_)
      if (q.twin && q.family == 0) {
        udp_.family_result(i, paths_[i], true, actions_);
        break;
      }
  actions_.push(QlinkActionKind::Current, i);
  actions_.push(QlinkActionKind::Resend, i);
  actions_.push(QlinkActionKind::Kick, i);
  next_upgrade_ = now + upgrade_interval();
}

// --- Standby search ------------------------------------------------------------

void Qlink::start_search(LinkTime now) {
  for (auto& p : paths_) p.in_search = false;
  search_ = Search{};
  search_->started = now;
  search_->last_opened = now;
  search_->after_promotion = had_current_;
  open_next(now, false);
}

bool Qlink::given_up(LinkTime now, const QlinkPath& p) const {
  if (p.state != QlinkPathState::Candidate || p.timing.last_receive) return false;
  if (p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p) + 2s) return true;
  bool any_received = std::ranges::any_of(search_->paths, [&](auto j) { return paths_[j].timing.last_receive.has_value(); });
  return !any_received && p.confirmed_at && now >= *p.confirmed_at + 700ms;
}

bool Qlink::open_next(LinkTime now, bool force) {
  if (!search_) return false;
  auto candidate = find_candidate(now, Mode::Search);
  if (!candidate) return false;
  std::optional<std::uint8_t> gave_up;
  for (auto j : search_->paths)
    if (given_up(now, paths_[j])) {
      gave_up = j;
      break;
    }
  if (search_->paths.size() >= 2 && !gave_up && !force) return false;
  if (gave_up) fail_path(now, *gave_up);
  if (!search_) return false;
  search_->paths.push_back(*candidate);
  search_->last_opened = now;
  open_path(now, *candidate);
  return true;
}

void Qlink::search_upkeep(LinkTime now) {
  if (!search_) return;
  bool is_alive = session_.alive(now);
  if (!is_alive)
    for (auto j : std::vector<std::uint8_t>(search_->paths))
      if (stream_road(paths_[j].kind) && !paths_[j].road_confirmed) close_path(now, j);
  for (auto j : std::vector<std::uint8_t>(search_->paths)) {
    if (!search_) return;
    QlinkPath& p = paths_[j];
    if (p.state != QlinkPathState::Candidate || !p.timing.awaiting_since) continue;
    if (now < *p.timing.awaiting_since + answer_timeout(p)) continue;
    if (!challenge_outstanding(p) && challenges_.enabled() && challenges_.budget() &&
        !(p.kind == RoadKind::Udp && udp_policed(now)))
      challenge(now, j, ChallengeKind::Data);
    else if (paths_.size() > 1 && now >= *p.timing.awaiting_since + answer_timeout(p) + 2s)
      fail_path(now, j);
  }
  if (!search_) return;
  if (search_->paths.empty() && is_alive && !exhaustion_.on && !find_candidate(now, Mode::Search)) {
    exhaust(now, ExhaustReason::AllFailed);
    return;
  }
  bool pair = false;
  if (search_->paths.size() == 1) {
    auto next = find_candidate(now, Mode::Search);
    const QlinkPath& only = paths_[search_->paths[0]];
    pair = next && only.kind == RoadKind::Udp && paths_[*next].kind == RoadKind::Udp &&
           only.family != paths_[*next].family;
  }
  if (now >= search_->last_opened + (pair ? LinkTime(250ms) : LinkTime(700ms))) open_next(now, false);
  if (!search_) return;
  for (auto j : search_->paths) {
    QlinkPath& p = paths_[j];
    if (stream_road(p.kind) && p.state == QlinkPathState::Candidate && !p.upgrade_tried && !p.timing.last_receive &&
        !p.timing.first_challenge && challenges_.enabled() && challenges_.budget())
      challenge(now, j, ChallengeKind::Confirm);
  }
  choose_duplicate(now);
  if (search_->budget_started && now >= *search_->budget_started + kSearchBudget && !exhaustion_.on) {
    if (open_next(now, true)) search_->budget_started = now;
    else exhaust(now, ExhaustReason::Budget);
  }
}

std::optional<std::uint8_t> Qlink::best_search_path() const {
  std::optional<std::uint8_t> best;
  if (!search_) return best;
  for (auto j : search_->paths) {
    const QlinkPath& p = paths_[j];
    if (p.state != QlinkPathState::Candidate || p.upgrade_tried) continue;
    if (!best || better(p, paths_[*best])) best = j;
  }
  return best;
}

// The path waits for an answer that may still come: a challenge is
// outstanding, or what it was sent has not outlived its answer timeout.
bool Qlink::waiting_on(LinkTime now, const QlinkPath& p) const {
  return challenge_outstanding(p) || (p.timing.awaiting_since && now < *p.timing.awaiting_since + answer_timeout(p));
}

// While the best search path waits, traffic also goes to one other
// candidate for 2 s, so a working road behind a silent one shows itself.
void Qlink::choose_duplicate(LinkTime now) {
  if (!search_ || current_) return;
  auto best = best_search_path();
  if (!best || !waiting_on(now, paths_[*best])) return;
  if (search_->duplicate && now < search_->duplicate->second) return;
  search_->duplicate.reset();
  for (auto j : search_->paths) {
    const QlinkPath& p = paths_[j];
    if (j == *best || p.state != QlinkPathState::Candidate) continue;
    if (p.timing.awaiting_since && now >= *p.timing.awaiting_since + answer_timeout(p)) continue;
    search_->duplicate = std::pair{j, now + kDuplicateWindow};
    return;
  }
}

void Qlink::search_receive(LinkTime now, std::uint8_t i, QlinkReceive kind) {
  if (!search_ || std::ranges::find(search_->paths, i) == search_->paths.end()) return;
  QlinkPath& p = paths_[i];
  bool counts = (kind == QlinkReceive::Data || kind == QlinkReceive::Transport) &&
                after_or_at(p.timing.last_send, search_->started);
  if (exhaustion_.on && kind != QlinkReceive::Data) counts = false;
  if (kind == QlinkReceive::ChallengeAnswer && !exhaustion_.on) {
    for (auto j : search_->paths) {
      const QlinkPath& u = paths_[j];
      if (u.kind == RoadKind::Udp && u.timing.handshake_answered && !u.timing.last_data && u.timing.last_challenge) {
        counts = true;
        break;
      }
    }
  }
  if (!counts) return;
  if (p.kind == RoadKind::Udp && udp_policed(now) &&
      std::ranges::any_of(paths_, [](const auto& q) { return q.kind != RoadKind::Udp && q.live(); }))
    return;
  bool untried_other = std::ranges::any_of(search_->paths, [&](auto j) {
    return j != i && paths_[j].live() && !paths_[j].upgrade_tried;
  });
  if (p.upgrade_tried && untried_other) {
    if (!search_->watch || search_->watch->first != i) {
      search_->watch = std::pair{i, now};
      return;
    }
    if (now - search_->watch->second < slow_timeout(p)) return;
  }
  promote(now, i);
}

// --- Switch and repair -----------------------------------------------------------

bool Qlink::pick_candidate(LinkTime now) {
  auto c = find_candidate(now, Mode::Repair);
  if (!c) return false;
  switch_ = Switch{*c, now, Stage::Probing, now, false, std::nullopt};
  QlinkPath& p = paths_[*c];
  if (p.state == QlinkPathState::Draining) {
    p.in_search = true;
    p.state = QlinkPathState::Candidate;
    if (p.road_confirmed) switch_confirmed(now);
  } else {
    open_path(now, *c);
  }
  return true;
}

void Qlink::switch_confirmed(LinkTime now) {
  QlinkPath& p = paths_[switch_->path];
  if (!session_.valid()) {
    actions_.push(QlinkActionKind::Resend, switch_->path);
    return;
  }
  if (!challenges_.enabled()) {
    enter_validating(now);
    return;
  }
  challenge(now, switch_->path, ChallengeKind::Data);
  switch_->stage = Stage::Confirming;
  switch_->deadline = now + std::max<LinkTime>(answer_timeout(p), 1s);
}

void Qlink::enter_validating(LinkTime now) {
  switch_->stage = Stage::Validating;
  switch_->deadline = now + kValidating;
  paths_[switch_->path].promoted_at = now;
  if (current_) actions_.push(QlinkActionKind::Duplicate, switch_->path, 0, 0, 0, switch_->deadline);
}

void Qlink::abort_switch(LinkTime now) {
  if (!switch_) return;
  std::uint8_t cand = switch_->path;
  switch_.reset();
  if (current_ != cand) close_path(now, cand);
}

void Qlink::switch_upkeep(LinkTime now) {
  if (!switch_) return;
  QlinkPath& p = paths_[switch_->path];
  if (!session_.valid()) {
    if (switch_->stage != Stage::Probing) {
      switch_->stage = Stage::Probing;
      actions_.push(QlinkActionKind::Resend, switch_->path);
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
        if (p.upgrade_tried) udp_.verdict(now, actions_);
        p.upgrade_tried = true;
        p.backoff = static_cast<std::uint8_t>(std::min(1u << std::min<unsigned>(p.exponent, 4), 8u));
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
        udp_.memorise(p);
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

void Qlink::start_repair(LinkTime now, bool force) {
  if (repair_) return;
  if (!session_.alive(now)) {
    if (!current_) pending_.repair = true;
    return;
  }
  abort_switch(now);
  for (auto& p : paths_) p.in_search = false;
  repair_ = Repair{now, std::nullopt, std::nullopt, exhaustion_.on};
  if (current_ && stream_road(paths_[*current_].kind) && !force) {
    repair_->current_deadline = now + answer_timeout(paths_[*current_]);
    return;
  }
  if (!pick_candidate(now) && !current_) exhaust(now, ExhaustReason::AllFailed);
}

void Qlink::repair_upkeep(LinkTime now) {
  if (!repair_) return;
  if (repair_->current_deadline && now >= *repair_->current_deadline) {
    repair_->current_deadline.reset();
    if (!pick_candidate(now) && !current_) {
      exhaust(now, ExhaustReason::AllFailed);
      return;
    }
  }
  if (!repair_ || now - repair_->started <= kRepairBudget || switch_) return;
  if (repair_->was_exhausted && !exhaustion_.on) {
    end_repair();
    return;
  }
  if (session_.alive(now) && pick_candidate(now)) repair_->started = now;
  else exhaust(now, ExhaustReason::Budget);
}

bool Qlink::revert_applies(LinkTime now) const {
  if (!revert_ || !current_ || now - revert_->at > kRevertWindow) return false;
  const QlinkPath& cur = paths_[*current_];
  const QlinkPath& prev = paths_[revert_->previous];
  if (!cur.timing.awaiting_since || now - *cur.timing.awaiting_since <= slow_timeout(cur)) return false;
  return prev.state == QlinkPathState::Draining && !prev.upgrade_tried &&
         (after_or_at(prev.timing.last_receive, revert_->at) || prev.answer_copy);
}

void Qlink::do_revert(LinkTime now) {
  std::uint8_t prev = revert_->previous;
  std::uint8_t cur = *current_;
  revert_.reset();
  switch_.reset();
  repair_.reset();
  exhaustion_.on = false;
  demote(now, cur);
  paths_[prev].state = QlinkPathState::Current;
  paths_[prev].promoted_at = now;
  current_ = prev;
  actions_.push(QlinkActionKind::Current, prev);
  actions_.push(QlinkActionKind::Resend, prev);
  actions_.push(QlinkActionKind::Kick, prev);
}

void Qlink::exhaust(LinkTime now, ExhaustReason reason) {
  abort_switch(now);
  unsigned tried = (search_ ? search_->paths.size() : 0) + (current_ ? 1 : 0);
  unsigned failed = static_cast<unsigned>(std::ranges::count_if(paths_, [](const auto& p) {
                      return p.state == QlinkPathState::Failed;
                    })) + (current_ ? 1 : 0);
  if (!exhaustion_.on)
    actions_.push(QlinkActionKind::Exhausted, 0, static_cast<std::uint8_t>(reason),
                 static_cast<std::uint8_t>(std::min(tried, 255u)), static_cast<std::uint8_t>(std::min(failed, 255u)));
  exhaustion_.on = true;
  exhaustion_.at = now;
  repair_.reset();
  keepalive_.reset();
  if (search_) {
    search_->started = now;
    search_->budget_started.reset();
  }
}

void Qlink::current_failed(LinkTime now) {
  if (revert_applies(now)) {
    do_revert(now);
    return;
  }
  QlinkPath& cur = paths_[*current_];
  if (cur.kind == RoadKind::Udp) {
    udp_.memorise(cur);
    udp_.note_lost();
  }
  start_repair(now, true);
}

void Qlink::upgrade_upkeep(LinkTime now) {
  if (now < next_upgrade_ || !current_ || repair_ || switch_ || search_ || exhaustion_.on || keepalive_.pending() ||
      !challenges_.enabled())
    return;
  next_upgrade_ = now + upgrade_interval();
  auto last_activity = session_.last_activity();
  if (!last_activity || now - *last_activity > 1s) return;
  auto c = find_candidate(now, Mode::Upgrade, paths_[*current_].kind);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    QlinkPath& p = paths_[i];
    if (!p.upgrade_tried) continue;
    if (c == i) {
      p.exponent = static_cast<std::uint8_t>(std::min(p.exponent + 1, 255));
      p.backoff = static_cast<std::uint8_t>(std::min(1u << std::min<unsigned>(p.exponent, 4), 8u));
    } else if (p.backoff > 0) {
      --p.backoff;
    }
  }
  if (!c) return;
  switch_ = Switch{*c, now, Stage::Probing, now, true, std::nullopt};
  open_path(now, *c);
}

// --- Operations ---------------------------------------------------------------------

void Qlink::tick(LinkTime now) {
  if (down_) return;
  if (last_tick_ && now - *last_tick_ > kIdle)
    for (auto& p : paths_) p.lossy = false;
  last_tick_ = now;
  session_.track_rekey(now);
  udp_.expire(now);

  for (std::size_t i = 0; i < paths_.size(); ++i) {
    QlinkPath& p = paths_[i];
    auto idx = static_cast<std::uint8_t>(i);
    if (p.state == QlinkPathState::Opening && now - p.state_time >= kOpeningTimeout) {
      if (udp_policed(now) && stream_road(p.kind) && p.in_search) close_path(now, idx);
      else fail_path(now, idx);
      continue;
    }
    if (p.state != QlinkPathState::Draining) continue;
    if (p.answer_deadline && now >= *p.answer_deadline) {
      p.answer_deadline.reset();
      if (session_.valid() && session_.alive(now) && challenges_.enabled() && !udp_policed(now))
        challenge(now, idx, ChallengeKind::Data);
    }
    if (p.kind == RoadKind::Udp && challenge_outstanding(p) &&
        now - *p.timing.last_challenge >= std::max<LinkTime>(answer_timeout(p), 1s)) {
      udp_.memorise(p);
      udp_.note_lost();
      // A twin that left its challenge unanswered shows its family not carried.
      if (p.twin) {
        udp_.family_result(idx, p, false, actions_);
        p.twin = false;
      }
      close_path(now, idx);
      continue;
    }
    if (now >= p.state_time) close_path(now, idx);
  }

  search_upkeep(now);

  if (keepalive_.expire(now, current_ ? &paths_[*current_] : nullptr) && current_) current_failed(now);
  switch_upkeep(now);
  repair_upkeep(now);
  if (revert_ && (now - revert_->at > kRevertWindow || paths_[revert_->previous].state != QlinkPathState::Draining))
    revert_.reset();
  else if (revert_applies(now))
    do_revert(now);
  challenges_.expire(now);
  if (current_ && !repair_ && !exhaustion_.on && (!switch_ || switch_->stage == Stage::Validating))
    keepalive_.upkeep(now, *current_, paths_[*current_], session_.alive(now), challenges_, actions_);
  if (pending_.repair_on_session_loss && session_.alive(now)) {
    pending_.repair_on_session_loss = false;
    start_repair(now, false);
  }
  if (auto mark = session_.rekey_due(now))
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      QlinkPath& p = paths_[i];
      if ((p.state == QlinkPathState::Draining || p.state == QlinkPathState::Candidate) && p.road_confirmed &&
          p.rekey_resend_mark != mark) {
        p.rekey_resend_mark = mark;
        actions_.push(QlinkActionKind::Resend, static_cast<std::uint8_t>(i));
        break;
      }
    }
  upgrade_upkeep(now);
}

void Qlink::on_receive(LinkTime now, std::size_t index, QlinkReceive kind, LinkWhen rtt_sample) {
  if (index >= paths_.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = paths_[i];
  if (kind == QlinkReceive::Ledger && current_ != i) {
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
    session_.data_received(now);
    keepalive_.data_received();
  }
  if (kind == QlinkReceive::HandshakeResponse) p.timing.handshake_answered = true;
  if (current_ == i) keepalive_.answered();

  if (exhaustion_.on && kind == QlinkReceive::Data && (!current_ || current_ == i) &&
      after_or_at(p.timing.last_send, *exhaustion_.at) && (!p.lossy || p.loss <= 0.5)) {
    exhaustion_.on = false;
    if (search_) search_->budget_started.reset();
    for (auto& q : paths_)
      if (q.state == QlinkPathState::Failed) q.state = QlinkPathState::Idle;
  }

  if (switch_ && switch_->path == i) {
    bool transport = kind == QlinkReceive::Data || kind == QlinkReceive::Transport;
    if (kind == QlinkReceive::ChallengeAnswer && switch_->stage == Stage::Confirming) {
      enter_validating(now);
    } else if (transport && after_or_at(p.timing.last_send, switch_->started)) {
      if (!current_) {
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
  } else {
    search_receive(now, i, kind);
  }

  if (repair_ && current_ == i) {
    if (kind == QlinkReceive::Data && after_or_at(p.reconnected_at, repair_->started)) {
      end_repair();
    } else if (!repair_->watch) {
      repair_->watch = now;
    } else if (now - *repair_->watch >= slow_timeout(p) && !switch_) {
      end_repair();
    }
  }
  tick(now);
}

void Qlink::on_path_confirm(LinkTime now, std::size_t index) {
  if (index >= paths_.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = paths_[i];
  if (p.live()) {
    p.road_confirmed = true;
    if (p.state == QlinkPathState::Opening) {
      p.state = QlinkPathState::Candidate;
      p.confirmed_at = now;
      if (switch_ && switch_->path == i) switch_confirmed(now);
      else if (p.in_search) actions_.push(QlinkActionKind::Resend, i);
    }
  }
  tick(now);
}

void Qlink::record_path_event(LinkTime now, std::size_t index) {
  if (index >= paths_.size()) return;
  fail_path(now, static_cast<std::uint8_t>(index));
  tick(now);
}

void Qlink::road_up(LinkTime now, std::size_t index) {
  if (index >= paths_.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = paths_[i];
  if (p.live()) {
    p.reconnected_at = now;
    loss_.road_renewed(i);
    p.upgrade_tried = false;
    p.backoff = 0;
    p.exponent = 0;
    p.lossy = false;
    if (current_ == i) {
      p.promoted_at = now;
      actions_.push(QlinkActionKind::Resend, i);
      actions_.push(QlinkActionKind::Kick, i);
    }
  }
  tick(now);
}

void Qlink::on_session_activity(LinkTime now) {
  session_.activity(now);
  if (down_) return;
  if (pending_.standby_restart) {
    pending_.standby_restart = false;
    start_search(now);
  }
  if (pending_.repair) {
    pending_.repair = false;
    if (!current_ && !search_) start_search(now);
    else start_repair(now, false);
  }
  if (exhaustion_.on && (!exhaustion_.last_retry || now - *exhaustion_.last_retry >= 1s)) {
    exhaustion_.last_retry = now;
    if (search_) {
      if (!open_next(now, true) && search_ && search_->paths.empty()) start_search(now);
    } else if (current_) {
      start_repair(now, true);
    } else {
      start_search(now);
    }
  }
  tick(now);
}

void Qlink::update_link_flags(bool session_valid, bool handshake_outstanding) {
  if (session_.update(session_valid, handshake_outstanding) && current_) pending_.repair_on_session_loss = true;
}

void Qlink::set_challenges_enabled(LinkTime now, bool enabled) {
  if (!challenges_.set_enabled(enabled)) return;
  keepalive_.reset();
  tick(now);
}

QlinkSendChoice Qlink::peek_send_paths(LinkTime now) const {
  QlinkSendChoice c;
  if (current_) {
    c.primary = current_;
  } else if (switch_ && paths_[switch_->path].state == QlinkPathState::Candidate) {
    c.primary = switch_->path;
  } else {
    c.primary = best_search_path();
  }
  if (current_ && switch_ && switch_->stage == Stage::Validating && now < switch_->deadline &&
      switch_->path != *current_)
    c.duplicate = switch_->path;
  if (!current_ && search_ && search_->duplicate && c.primary) {
    auto [dup, until] = *search_->duplicate;
    auto best = best_search_path();
    if (dup != *c.primary && paths_[dup].state == QlinkPathState::Candidate && now < until && best &&
        waiting_on(now, paths_[*best]))
      c.duplicate = dup;
  }
  return c;
}

QlinkSendChoice Qlink::choose_send_paths(LinkTime now, std::uint8_t send_class, bool counts_as_activity) {
  QlinkSendChoice c = peek_send_paths(now);
  if (send_class == 3 || (send_class == 2 && counts_as_activity)) {
    on_session_activity(now);
    if (search_ && !search_->budget_started && !exhaustion_.on) search_->budget_started = now;
    for (auto i : {c.primary, c.duplicate}) {
      if (!i) continue;
      paths_[*i].timing.last_send = now;
      // Data expects answers too: a path that stops answering shows it.
      if (!paths_[*i].timing.awaiting_since) paths_[*i].timing.awaiting_since = now;
    }
  }
  if (send_class == 0 && c.primary && (!current_ || !session_.valid())) {
    QlinkPath& p = paths_[*c.primary];
    p.timing.last_send = now;
    if (!p.timing.awaiting_since) p.timing.awaiting_since = now;
  }
  return c;
}

void Qlink::record_sent(LinkTime now, const QlinkSendChoice& choice, std::uint32_t packets) {
  loss_.record_sent(now, choice, packets);
}

void Qlink::on_ledger(LinkTime now, const QlinkLedger& l) {
  auto reading = loss_.read(now, l, paths_);
  if (!reading.fresh) return;
  if (reading.judged) {
    QlinkPath& p = paths_[*reading.judged];
    if (p.lossy) {
      p.upgrade_tried = true;
      p.backoff = backoff_rounds(p.exponent);
      if (current_ == reading.judged && !repair_ && !exhaustion_.on && session_.alive(now)) {
        if (revert_applies(now)) {
          do_revert(now);
        } else {
          udp_.memorise(p);
          if (p.kind == RoadKind::Udp) udp_.note_lost();
          start_repair(now, true);
        }
      }
    } else {
      p.upgrade_tried = false;
      p.backoff = 0;
      exhaustion_.on = false;
      if (repair_ && current_ == reading.judged && !switch_) end_repair();
    }
  }
  tick(now);
}

void Qlink::restart(LinkTime now, const QlinkRestart& o) {
  pending_.repair_on_session_loss = false;
  pending_.repair = false;
  udp_.restart(o);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    QlinkPath& p = paths_[i];
    if (p.live()) actions_.push(QlinkActionKind::Close, static_cast<std::uint8_t>(i));
    QlinkPath fresh;
    fresh.id = p.id;
    fresh.kind = p.kind;
    fresh.family = p.family;
    fresh.address = p.address;
    p = fresh;
  }
  loss_.mix();
  current_.reset();
  search_.reset();
  switch_.reset();
  repair_.reset();
  revert_.reset();
  keepalive_.reset();
  exhaustion_.on = false;
  pending_.standby_restart = down_ || !session_.alive(now);
  if (!pending_.standby_restart) start_search(now);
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
  LinkWhen best;
  if (down_) return best;
  auto consider = [&](LinkWhen t) {
    if (t && (!best || *t < *best)) best = std::max(*t, now);
  };
  for (const auto& p : paths_) {
    if (p.state == QlinkPathState::Opening) consider(p.state_time + kOpeningTimeout);
    if (p.state == QlinkPathState::Draining) {
      consider(p.state_time);
      consider(p.answer_deadline);
    }
    if (p.in_search && p.timing.awaiting_since) consider(*p.timing.awaiting_since + answer_timeout(p));
  }
  if (search_) {
    if (search_->budget_started) consider(*search_->budget_started + kSearchBudget);
    if (search_->duplicate) consider(search_->duplicate->second);
    consider(search_->last_opened + 250ms);
  }
  consider(keepalive_.deadline());
  if (switch_) consider(switch_->deadline);
  if (repair_) {
    consider(repair_->current_deadline);
    consider(repair_->started + kRepairBudget);
  }
  if (revert_) consider(revert_->at + kRevertWindow);
  consider(session_.deadline());
  if (current_ && paths_[*current_].timing.awaiting_since)
    consider(*paths_[*current_].timing.awaiting_since + answer_timeout(paths_[*current_]));
  consider(challenges_.deadline());
  consider(next_upgrade_);
  return best;
}

QlinkSnapshot Qlink::snapshot(LinkTime now) const {
  QlinkSnapshot s;
  for (const auto& p : paths_) s.paths.push_back({path_state_name(p.state), p.id, p.kind});
  if (current_) s.current = paths_[*current_].kind;
  s.exhausted = exhaustion_.on;
  s.down = down_;
  s.repairing = !exhaustion_.on && (repair_.has_value() || (search_ && search_->after_promotion));
  s.idle = session_.idle(now);
  s.counters = counters_;
  return s;
}

std::optional<std::uint8_t> Qlink::path_of_id(std::uint64_t id) const {
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i].id == id) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

}  // namespace qorv::quantum::device
