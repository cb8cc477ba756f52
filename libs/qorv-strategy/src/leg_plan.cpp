#include "qorv-strategy/leg_plan.hpp"

#include <algorithm>
#include <limits>

namespace qorv::strategy {
namespace {

constexpr std::uint32_t kMinLegTimeout = 350;
constexpr std::uint32_t kMaxLegTimeout = 3000;
constexpr std::uint32_t kUnhealthyLimit = 3000;
constexpr std::uint32_t kStandbySpacing = 5000;
constexpr std::uint32_t kStaleDial = 7999;  // a dial older than this is given up
constexpr std::uint32_t kDialSpacing = 1000;
constexpr std::uint32_t kFreshRx = 1000;  // a redial is ignored while the active leg answered this recently
constexpr std::uint32_t kTryingPhase = 30000;
constexpr std::uint32_t kMaxInFlight = 3;
constexpr std::uint32_t kDeadToFail = 3;

std::uint32_t age(std::uint32_t now, std::uint32_t t) { return now >= t ? now - t : 0; }

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

const SlotView* find(std::span<const SlotView> views, std::optional<std::uint32_t> id) {
  if (!id) return nullptr;
  for (const auto& v : views)
    if (v.id == *id) return &v;
  return nullptr;
}

std::uint32_t reference_time(const SlotView& v) { return v.last_rx.value_or(v.live_since.value_or(v.started)); }

// A leg that had been quiet for a whole leg timeout before the datagram went
// out gets at least a second: its far end may be waking up.
std::uint32_t suspect_grace(std::uint32_t t, const SlotView& a) {
  if (!a.unanswered) return t;
  std::uint32_t r = reference_time(a);
  return age(*a.unanswered, r) >= t ? std::max<std::uint32_t>(t, 1000) : t;
}

LegAction close(std::uint32_t id, bool abortive) { return {LegActionKind::close, id, abortive ? 1u : 0u}; }

// Spreads the back-off delays of shims that lost their legs together.
std::uint32_t mix32(std::uint32_t x) {
  x += 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x21F0AAADu;
  x ^= x >> 15;
  x *= 0x735A2D97u;
  x ^= x >> 15;
  return x;
}

}  // namespace

std::vector<LegAction> LegPlan::step(PlanEvent event, std::uint32_t now, std::span<const SlotView> views) {
  Actions out;
  if (event == PlanEvent::stop) {
    for (const auto& v : views) out.push_back(close(v.id, v.cls != SlotClass::dead));
    *this = LegPlan(max_idle_);
    return out;
  }

  // Round-trip samples: a leg that answered since the datagram we saw
  // unanswered at the last step.
  for (const auto& v : views) {
    if (v.cls != SlotClass::live || v.unanswered || !v.last_rx) continue;
    auto p = std::find_if(pending_tx_.begin(), pending_tx_.end(), [&](const Pending& e) { return e.id == v.id; });
    if (p == pending_tx_.end() || *v.last_rx < p->at) continue;
    std::uint32_t ref = p->at;
    if (active_ == v.id && suspect_since_ && *v.last_rx >= *suspect_since_) ref = *suspect_since_;
    rtt_[rtt_next_] = *v.last_rx - ref;
    rtt_next_ = (rtt_next_ + 1) % rtt_.size();
    rtt_count_ = std::min<std::uint32_t>(rtt_count_ + 1, rtt_.size());
  }
  pending_tx_.clear();
  for (const auto& v : views)
    if (v.unanswered && pending_tx_.size() < 4) pending_tx_.push_back({v.id, *v.unanswered});

  if (rtt_count_ == 0) {
    leg_timeout_ = kMinLegTimeout;
  } else {
    std::uint64_t m = *std::min_element(rtt_.begin(), rtt_.begin() + rtt_count_);
    leg_timeout_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(2 * m, kMinLegTimeout, kMaxLegTimeout));
  }

  health(now, views, out);
  standby_check(now, views, out);

  std::vector<std::uint32_t> busy;
  for (const auto& a : out)
    if (a.kind == LegActionKind::close && busy.size() < 4) busy.push_back(a.arg);

  switch (event) {
    case PlanEvent::tick:
      if (!active_ && wanted_) rules(now, views, busy, out);
      break;
    case PlanEvent::path_change:
      dead_count_ = 0;
      failed_ = false;
      for (const auto& v : views) {
        if (v.cls != SlotClass::dialing || std::find(busy.begin(), busy.end(), v.id) != busy.end()) continue;
        out.push_back(close(v.id, true));
        ++dead_count_;
        if (standby_ == v.id) standby_.reset();
        if (busy.size() < 4) busy.push_back(v.id);
      }
      if (active_ && !standby_) standby_dial(now, views, out);
      if (!active_ && wanted_) {
        start_trying(now);
        rules(now, views, busy, out);
      }
      break;
    case PlanEvent::redial:
      if (active_) {
        const SlotView* a = find(views, active_);
        if (a && a->last_rx && age(now, *a->last_rx) <= kFreshRx) break;
        wanted_ = true;
        failed_ = false;
        if (!standby_) standby_dial(now, views, out);
      } else {
        wanted_ = true;
        failed_ = false;
        dead_count_ = 0;
        start_trying(now);
        rules(now, views, busy, out);
      }
      break;
    case PlanEvent::demand:
      if (wanted_ || failed_ || active_) break;
      wanted_ = true;
      dead_count_ = 0;
      start_trying(now);
      rules(now, views, busy, out);
      break;
    case PlanEvent::stop:
      break;
  }

  const SlotView* a = find(views, active_);
  dialing_ = std::any_of(views.begin(), views.end(), [](const SlotView& v) { return v.cls == SlotClass::dialing; }) ||
             std::any_of(out.begin(), out.end(), [](const LegAction& x) {
               return x.kind == LegActionKind::dial || x.kind == LegActionKind::dial_remembered;
             });
  watch_active_ = unhealthy_ || (a && a->unanswered);
  active_rx_ = a ? a->last_rx : std::nullopt;
  if (unhealthy_ || !a) {
    check_.reset();
  } else if (suspect_since_) {
    check_ = sat_add(*suspect_since_, suspect_grace(leg_timeout_, *a));
  } else if (a->unanswered) {
    check_ = sat_add(*a->unanswered, leg_timeout_);
  } else {
    check_.reset();
  }
  return out;
}

void LegPlan::health(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  if (!active_) return;
  const SlotView* a = find(views, active_);
  if (!a) {
    active_.reset();
    unhealthy_ = false;
    unhealthy_since_.reset();
    suspect_since_.reset();
    return;
  }
  if (suspect_since_ && a->last_rx && *a->last_rx >= *suspect_since_) suspect_since_.reset();
  const bool suspect_pending = suspect_since_.has_value();
  bool bad = false;
  if (unhealthy_) {
    bad = a->unanswered.has_value();
  } else if (suspect_since_) {
    bad = age(now, *suspect_since_) >= suspect_grace(leg_timeout_, *a);
  }
  bool replace = a->cls == SlotClass::dead;
  if (bad) {
    if (!unhealthy_since_) unhealthy_since_ = now;
    replace = replace || age(now, *unhealthy_since_) >= kUnhealthyLimit;
  } else {
    unhealthy_since_.reset();
  }
  if (max_idle_ && age(now, reference_time(*a)) >= *max_idle_) replace = true;
  if (replace) {
    replace_active(now, views, out);
    return;
  }

  if (bad) {
    if (unhealthy_) return;
    unhealthy_ = true;
    out.push_back({LegActionKind::hold, 0, 0});
    if (!standby_ && (!last_standby_dial_ || age(now, *last_standby_dial_) >= kStandbySpacing))
      standby_dial(now, views, out);
  } else if (unhealthy_) {
    out.push_back({LegActionKind::promote, *active_, 0});
    unhealthy_ = false;
  } else if (!suspect_pending && a->unanswered && age(now, *a->unanswered) >= leg_timeout_) {
    out.push_back({LegActionKind::probe, *active_, 0});
    suspect_since_ = now;
  }
}

void LegPlan::replace_active(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* s = find(views, standby_);
  if (s && s->cls == SlotClass::live) {
    out.push_back({LegActionKind::promote, *standby_, 0});
    out.push_back({LegActionKind::connected, *standby_, 0});
    out.push_back(close(*active_, true));
    active_ = standby_;
    standby_.reset();
  } else {
    out.push_back(close(*active_, true));
    active_.reset();
    if (!trying_since_) trying_since_ = now;
    backoff_count_ = 0;
    dead_count_ = 0;
    // A standby still dialing counts as the last dial.
    last_dial_ = standby_ ? std::optional<std::uint32_t>(now) : std::nullopt;
  }
  unhealthy_ = false;
  unhealthy_since_.reset();
  suspect_since_.reset();
}

void LegPlan::standby_check(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* s = find(views, standby_);
  if (!s) return;
  switch (s->cls) {
    case SlotClass::dialing:
      if (age(now, s->started) <= kStaleDial) return;
      out.push_back(close(s->id, true));
      standby_.reset();
      ++dead_count_;
      return;
    case SlotClass::dead:
      out.push_back(close(s->id, false));
      standby_.reset();
      ++dead_count_;
      return;
    case SlotClass::live: {
      if (!active_) return;  // the rules promote it
      const SlotView* a = find(views, active_);
      if (a && a->last_rx && *a->last_rx >= s->started) {
        // The active leg answered after the standby was dialed: keep it.
        out.push_back(close(s->id, false));
        if (unhealthy_) {
          out.push_back({LegActionKind::promote, *active_, 0});
          unhealthy_ = false;
        }
      } else {
        out.push_back({LegActionKind::promote, s->id, 0});
        out.push_back({LegActionKind::connected, s->id, 0});
        out.push_back(close(*active_, true));
        active_ = s->id;
        unhealthy_ = false;
        unhealthy_since_.reset();
        suspect_since_.reset();
      }
      standby_.reset();
      return;
    }
  }
}

void LegPlan::standby_dial(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* a = find(views, active_);
  ++next_id_;
  if (a && a->remembered) {
    out.push_back({LegActionKind::dial_remembered, *a->remembered, next_id_});
  } else {
    out.push_back({LegActionKind::dial, 0, next_id_});
  }
  standby_ = next_id_;
  last_standby_dial_ = now;
}

void LegPlan::start_trying(std::uint32_t now) {
  trying_since_ = now;
  last_dial_.reset();
  backoff_count_ = 0;
}

void LegPlan::dial(std::uint32_t now, bool backoff, Actions& out) {
  ++next_id_;
  out.push_back({LegActionKind::dial, 0, next_id_});
  last_dial_ = now;
  ++dial_count_;
  if (backoff) ++backoff_count_;
}

void LegPlan::rules(std::uint32_t now, std::span<const SlotView> views, std::vector<std::uint32_t>& busy,
                    Actions& out) {
  auto is_busy = [&](std::uint32_t id) { return std::find(busy.begin(), busy.end(), id) != busy.end(); };
  std::vector<std::uint32_t> closed;  // closed by this walk; never closed twice
  std::uint32_t j = dead_count_;
  std::uint32_t in_flight = 0;
  for (const auto& v : views) {
    if (is_busy(v.id)) continue;
    if (v.cls == SlotClass::live) {
      out.push_back({LegActionKind::promote, v.id, 0});
      out.push_back({LegActionKind::connected, v.id, 0});
      for (const auto& w : views) {
        if (w.id == v.id || w.cls == SlotClass::dead || is_busy(w.id) ||
            std::find(closed.begin(), closed.end(), w.id) != closed.end())
          continue;
        out.push_back(close(w.id, false));
      }
      active_ = v.id;
      standby_.reset();
      trying_since_.reset();
      last_dial_.reset();
      suspect_since_.reset();
      failed_ = false;
      backoff_count_ = 0;
      dead_count_ = 0;
      return;
    }
    if (v.cls == SlotClass::dead) {
      out.push_back(close(v.id, false));
    } else if (age(now, v.started) <= kStaleDial) {
      ++in_flight;
      continue;
    } else {
      out.push_back(close(v.id, true));
    }
    closed.push_back(v.id);
    dead_count_ = ++j;
  }
  if (failed_) return;

  const bool room = in_flight < kMaxInFlight;
  const bool spaced = !last_dial_ || age(now, *last_dial_) >= kDialSpacing;
  if (!trying_since_) {
    trying_since_ = now;
    if (room && spaced) dial(now, false, out);
  } else if (age(now, *trying_since_) < kTryingPhase) {
    if (room && spaced) dial(now, false, out);
  } else if (j >= kDeadToFail) {
    failed_ = true;
  } else if (!last_dial_) {
    if (in_flight == 0) dial(now, true, out);
  } else {
    static constexpr std::array<std::int64_t, 4> delays{2000, 4000, 8000, 16000};
    std::int64_t d = backoff_count_ < delays.size() ? delays[backoff_count_] : 30000;
    std::int64_t spread = static_cast<std::int64_t>(mix32(dial_count_ ^ mix32(now)) % 501) - 250;
    d += spread * d / 1000;
    if (in_flight == 0 && age(now, *last_dial_) >= std::max<std::int64_t>(d, 0)) dial(now, true, out);
  }
}

}  // namespace qorv::strategy
