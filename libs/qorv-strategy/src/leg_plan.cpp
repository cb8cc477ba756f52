/*
 * Implements RoundTrips and LegPlan::step. For every event but stop, a step samples round trips,
 * checks the active leg's health (probe, hold or replace), then settles the standby's outcome. It
 * then collects the slots those checks closed as busy, applies the event's rules and updates what
 * is shown. The helpers share active_, standby_, watch_ and pace_, so their order matters: health
 * may replace the active leg before standby_check looks at the standby, and the dial rules run
 * only while no leg is active. stop closes every slot and resets the plan, keeping only max_idle_.
 */
#include "qorv-strategy/leg_plan.hpp"

#include <algorithm>
#include <limits>

namespace qorv::strategy {
namespace {

constexpr std::uint32_t kMinLegTimeout = 350;
constexpr std::uint32_t kMaxLegTimeout = 3000;
// A held active leg is replaced once it has been bad for this long.
constexpr std::uint32_t kUnhealthyLimit = 3000;
// Standby dials made for an unhealthy leg are spaced at least this far apart.
constexpr std::uint32_t kStandbySpacing = 5000;
constexpr std::uint32_t kStaleDial = 7999;  // a dial older than this is given up
constexpr std::uint32_t kDialSpacing = 1000;
constexpr std::uint32_t kFreshRx = 1000;  // a redial is ignored while the active leg answered this recently
// The initial dialing phase, counted from trying_since, in which dials are only spaced and capped
// in flight.
constexpr std::uint32_t kTryingPhase = 30000;
constexpr std::uint32_t kMaxInFlight = 3;
// After the trying phase, this many dead dials makes the plan give up.
constexpr std::uint32_t kDeadToFail = 3;

// A time later than now gives 0, not a wrapped difference.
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

// Quiet time is measured from the last receive, else from the connect time, else from the dial
// start.
std::uint32_t reference_time(const SlotView& v) { return v.last_rx.value_or(v.live_since.value_or(v.started)); }

// A leg that had been quiet for a whole leg timeout before the datagram went
// out gets at least a second: its far end may be waking up.
std::uint32_t suspect_grace(std::uint32_t t, const SlotView& a) {
  // With no datagram unanswered, the grace is the plain leg timeout.
  if (!a.unanswered) return t;
  std::uint32_t r = reference_time(a);
  // Example: timeout 350, last receive at 1000, datagram sent at 1400. The quiet gap of 400 is at
  // least 350, so the grace is raised to 1000.
  return age(*a.unanswered, r) >= t ? std::max<std::uint32_t>(t, 1000) : t;
}

// extra is 1 for an abortive close and 0 for a plain one.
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

// A sample is taken for each live leg that now has no unanswered datagram but was pending at the
// previous step. For example, pending at 1000 and answered at 1120 gives 120, and 2 * 120 clamps
// up to a 350 ms timeout.
void RoundTrips::sample(std::span<const SlotView> views, std::optional<std::uint32_t> active,
                        std::optional<std::uint32_t> suspect_since) {
  for (const auto& v : views) {
    if (v.cls != SlotClass::live || v.unanswered || !v.last_rx) continue;
    auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& e) { return e.id == v.id; });
    // A receive older than the pending datagram is not its answer.
    if (p == pending_.end() || *v.last_rx < p->at) continue;
    std::uint32_t ref = p->at;
    // For the suspect active leg, an answer after the probe is timed from the probe, not from the
    // first unanswered datagram.
    if (active == v.id && suspect_since && *v.last_rx >= *suspect_since) ref = *suspect_since;
    samples_[next_] = *v.last_rx - ref;
    next_ = (next_ + 1) % samples_.size();
    count_ = std::min<std::uint32_t>(count_ + 1, samples_.size());
  }
  // The pending list is rebuilt from this step's unanswered datagrams, at most four of them, in
  // view order.
  pending_.clear();
  for (const auto& v : views)
    if (v.unanswered && pending_.size() < 4) pending_.push_back({v.id, *v.unanswered});

  if (count_ == 0) {
    leg_timeout_ = kMinLegTimeout;
  } else {
    // The minimum is taken over the filled part of the 16-entry ring, and it is doubled in 64 bits
    // before clamping.
    std::uint64_t m = *std::min_element(samples_.begin(), samples_.begin() + count_);
    leg_timeout_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(2 * m, kMinLegTimeout, kMaxLegTimeout));
  }
}

std::vector<LegAction> LegPlan::step(PlanEvent event, std::uint32_t now, std::span<const SlotView> views) {
  if (event == PlanEvent::stop) return stop(views);
  Actions out;
  round_trips_.sample(views, active_, watch_.suspect_since);
  health(now, views, out);
  standby_check(now, views, out);
  // The slots this step already closes; the event's rules leave them be.
  std::vector<std::uint32_t> busy;
  // busy holds at most four ids, taken from the closes that health and standby_check just emitted.
  for (const auto& a : out)
    if (a.kind == LegActionKind::close && busy.size() < 4) busy.push_back(a.arg);
  on_event(event, now, views, busy, out);
  show(views, out);
  return out;
}

LegPlan::Actions LegPlan::stop(std::span<const SlotView> views) {
  Actions out;
  // Dead slots get a plain close; dialing and live slots are closed abortively.
  for (const auto& v : views) out.push_back(close(v.id, v.cls != SlotClass::dead));
  *this = LegPlan(max_idle_);
  return out;
}

void LegPlan::on_event(PlanEvent event, std::uint32_t now, std::span<const SlotView> views,
                       std::vector<std::uint32_t>& busy, Actions& out) {
  switch (event) {
    // A tick runs the dial rules only while no leg is active and a connection is wanted.
    case PlanEvent::tick:
      if (!active_ && wanted_) rules(now, views, busy, out);
      break;
    case PlanEvent::path_change:
      // A path change clears the dead count and the failed state, then aborts each dialing slot
      // not already closed and counts each one dead.
      pace_.dead_count = 0;
      pace_.failed = false;
      for (const auto& v : views) {
        // This loop also aborts a standby still dialing, which is why standby_ is dropped below.
        if (v.cls != SlotClass::dialing || std::find(busy.begin(), busy.end(), v.id) != busy.end()) continue;
        out.push_back(close(v.id, true));
        ++pace_.dead_count;
        if (standby_ == v.id) standby_.reset();
        if (busy.size() < 4) busy.push_back(v.id);
      }
      // A kept active leg gets a fresh standby on the new path.
      if (active_ && !standby_) standby_dial(now, views, out);
      if (!active_ && wanted_) {
        pace_.start_trying(now);
        rules(now, views, busy, out);
      }
      break;
    case PlanEvent::redial:
      if (active_) {
        const SlotView* a = find(views, active_);
        // A redial is ignored while the active leg answered within the last second. Otherwise the
        // plan is wanted again and dials a standby if it has none.
        if (a && a->last_rx && age(now, *a->last_rx) <= kFreshRx) break;
        wanted_ = true;
        pace_.failed = false;
        if (!standby_) standby_dial(now, views, out);
      } else {
        wanted_ = true;
        pace_.failed = false;
        pace_.dead_count = 0;
        pace_.start_trying(now);
        rules(now, views, busy, out);
      }
      break;
    case PlanEvent::demand:
      // Demand only starts dialing from an idle plan. A failed plan stays failed until a redial or
      // a path change.
      if (wanted_ || pace_.failed || active_) break;
      wanted_ = true;
      pace_.dead_count = 0;
      pace_.start_trying(now);
      rules(now, views, busy, out);
      break;
    case PlanEvent::stop:
      break;
  }
}

void LegPlan::show(std::span<const SlotView> views, const Actions& out) {
  const SlotView* a = find(views, active_);
  // Dialing shows true while any slot dials or while this step emits a dial.
  shown_.dialing =
      std::any_of(views.begin(), views.end(), [](const SlotView& v) { return v.cls == SlotClass::dialing; }) ||
      std::any_of(out.begin(), out.end(), [](const LegAction& x) {
        return x.kind == LegActionKind::dial || x.kind == LegActionKind::dial_remembered;
      });
  shown_.watch_active = watch_.unhealthy || (a && a->unanswered);
  shown_.active_rx = a ? a->last_rx : std::nullopt;
  const std::uint32_t timeout = round_trips_.leg_timeout();
  // Example: a datagram left unanswered at 5000 with a 350 ms timeout asks for a check at 5350.
  // While suspect, the check is at the probe time plus the grace.
  if (watch_.unhealthy || !a) {
    shown_.check.reset();
  } else if (watch_.suspect_since) {
    shown_.check = sat_add(*watch_.suspect_since, suspect_grace(timeout, *a));
  } else if (a->unanswered) {
    shown_.check = sat_add(*a->unanswered, timeout);
  } else {
    shown_.check.reset();
  }
}

void LegPlan::health(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  // An active leg missing from the views is dropped without a close.
  if (!active_) return;
  const SlotView* a = find(views, active_);
  if (!a) {
    active_.reset();
    watch_.calm();
    return;
  }
  const std::uint32_t timeout = round_trips_.leg_timeout();
  // An answer at or after the probe ends suspicion before any verdict is drawn.
  if (watch_.suspect_since && a->last_rx && *a->last_rx >= *watch_.suspect_since) watch_.suspect_since.reset();
  const bool suspect_pending = watch_.suspect_since.has_value();
  bool bad = false;
  // While unhealthy, the leg stays bad as long as any datagram is unanswered. While suspect, it
  // turns bad when the probe goes unanswered for the grace.
  if (watch_.unhealthy) {
    bad = a->unanswered.has_value();
  } else if (watch_.suspect_since) {
    bad = age(now, *watch_.suspect_since) >= suspect_grace(timeout, *a);
  }
  // The active leg is replaced when it is dead, bad for kUnhealthyLimit, or idle past max_idle_.
  bool replace = a->cls == SlotClass::dead;
  if (bad) {
    if (!watch_.unhealthy_since) watch_.unhealthy_since = now;
    replace = replace || age(now, *watch_.unhealthy_since) >= kUnhealthyLimit;
  } else {
    watch_.unhealthy_since.reset();
  }
  if (max_idle_ && age(now, reference_time(*a)) >= *max_idle_) replace = true;
  if (replace) {
    replace_active(now, views, out);
    return;
  }

  // Only the first bad step holds sending. Later bad steps just wait for recovery or replacement.
  if (bad) {
    if (watch_.unhealthy) return;
    watch_.unhealthy = true;
    out.push_back({LegActionKind::hold, 0, 0});
    // The standby dial here waits kStandbySpacing after the previous standby dial.
    if (!standby_ && (!watch_.last_standby_dial || age(now, *watch_.last_standby_dial) >= kStandbySpacing))
      standby_dial(now, views, out);
  } else if (watch_.unhealthy) {
    // Recovery resumes sending: the promote kind also releases a hold.
    out.push_back({LegActionKind::promote, *active_, 0});
    watch_.unhealthy = false;
  } else if (!suspect_pending && a->unanswered && age(now, *a->unanswered) >= timeout) {
    // The probe is sent once a datagram has waited a full leg timeout with no probe still pending.
    out.push_back({LegActionKind::probe, *active_, 0});
    watch_.suspect_since = now;
  }
}

void LegPlan::replace_active(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* s = find(views, standby_);
  // A live standby takes over at once, and the old leg is aborted.
  if (s && s->cls == SlotClass::live) {
    out.push_back({LegActionKind::promote, *standby_, 0});
    out.push_back({LegActionKind::connected, *standby_, 0});
    out.push_back(close(*active_, true));
    active_ = standby_;
    standby_.reset();
  } else {
    // Without a live standby, dialing restarts. An existing trying_since is kept, so the 30 s
    // phase is not extended.
    out.push_back(close(*active_, true));
    active_.reset();
    if (!pace_.trying_since) pace_.trying_since = now;
    pace_.backoff_count = 0;
    pace_.dead_count = 0;
    // A standby still dialing counts as the last dial.
    pace_.last_dial = standby_ ? std::optional<std::uint32_t>(now) : std::nullopt;
  }
  watch_.calm();
}

// A standby that dials past kStaleDial is aborted and a dead standby is closed plainly; both add
// to dead_count.
void LegPlan::standby_check(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* s = find(views, standby_);
  if (!s) return;
  switch (s->cls) {
    case SlotClass::dialing:
      if (age(now, s->started) <= kStaleDial) return;
      out.push_back(close(s->id, true));
      standby_.reset();
      ++pace_.dead_count;
      return;
    case SlotClass::dead:
      out.push_back(close(s->id, false));
      standby_.reset();
      ++pace_.dead_count;
      return;
    case SlotClass::live: {
      if (!active_) return;  // the rules promote it
      const SlotView* a = find(views, active_);
      // The active leg's last receive is compared with the standby's dial start.
      if (a && a->last_rx && *a->last_rx >= s->started) {
        // The active leg answered after the standby was dialed: keep it.
        out.push_back(close(s->id, false));
        if (watch_.unhealthy) {
          out.push_back({LegActionKind::promote, *active_, 0});
          watch_.unhealthy = false;
        }
      } else {
        // The standby replaces an active leg that stayed silent since the standby was dialed.
        out.push_back({LegActionKind::promote, s->id, 0});
        out.push_back({LegActionKind::connected, s->id, 0});
        out.push_back(close(*active_, true));
        active_ = s->id;
        watch_.calm();
      }
      standby_.reset();
      return;
    }
  }
}

// Slot ids come from the same counter that DialPace::dial uses, so standby and pace dials get
// distinct ids.
void LegPlan::standby_dial(std::uint32_t now, std::span<const SlotView> views, Actions& out) {
  const SlotView* a = find(views, active_);
  ++pace_.next_id;
  // The standby reuses the active leg's remembered remote when it has one.
  if (a && a->remembered) {
    out.push_back({LegActionKind::dial_remembered, *a->remembered, pace_.next_id});
  } else {
    out.push_back({LegActionKind::dial, 0, pace_.next_id});
  }
  standby_ = pace_.next_id;
  watch_.last_standby_dial = now;
}

// dial_count feeds the jitter; backoff_count grows only for back-off dials and selects the next
// delay.
LegAction LegPlan::DialPace::dial(std::uint32_t now, bool backoff) {
  ++next_id;
  last_dial = now;
  ++dial_count;
  if (backoff) ++backoff_count;
  return {LegActionKind::dial, 0, next_id};
}

// In the first 30 s, a dial goes out whenever fewer than three are in flight and a second has
// passed since the last one. After that, three dead dials set failed; otherwise there is one dial
// at a time with back-off.
void LegPlan::DialPace::next(std::uint32_t now, std::uint32_t in_flight, Actions& out) {
  if (failed) return;
  const bool room = in_flight < kMaxInFlight;
  const bool spaced = !last_dial || age(now, *last_dial) >= kDialSpacing;
  // The first call starts the trying phase itself.
  if (!trying_since) {
    trying_since = now;
    if (room && spaced) out.push_back(dial(now, false));
  } else if (age(now, *trying_since) < kTryingPhase) {
    if (room && spaced) out.push_back(dial(now, false));
  } else if (dead_count >= kDeadToFail) {
    // Once failed, later calls do nothing until the flag is cleared elsewhere.
    failed = true;
  } else if (!last_dial) {
    // No dial since the trying phase was (re)started: dial at once when nothing is in flight.
    if (in_flight == 0) out.push_back(dial(now, true));
  } else {
    // Delays by backoff_count: 0 gives 2 s, 1 gives 4 s, 2 gives 8 s, 3 gives 16 s, and any later
    // count gives 30 s.
    static constexpr std::array<std::int64_t, 4> delays{2000, 4000, 8000, 16000};
    std::int64_t d = backoff_count < delays.size() ? delays[backoff_count] : 30000;
    // The spread lies in -250..250 per mille, so the delay moves by up to 25%. For example, 4000
    // with a spread of 100 becomes 4400.
    std::int64_t spread = static_cast<std::int64_t>(mix32(dial_count ^ mix32(now)) % 501) - 250;
    d += spread * d / 1000;
    if (in_flight == 0 && age(now, *last_dial) >= std::max<std::int64_t>(d, 0)) out.push_back(dial(now, true));
  }
}

// The first live slot becomes the active leg (the others that still dial
// or live are closed); until one is live, stale dials are closed and
// counted dead, and the pace says whether to dial again.
void LegPlan::rules(std::uint32_t now, std::span<const SlotView> views, std::vector<std::uint32_t>& busy,
                    Actions& out) {
  // Slots closed earlier in this step are neither counted in flight nor closed again.
  auto is_busy = [&](std::uint32_t id) { return std::find(busy.begin(), busy.end(), id) != busy.end(); };
  std::vector<std::uint32_t> closed;  // closed by this walk; never closed twice
  std::uint32_t in_flight = 0;
  for (const auto& v : views) {
    if (is_busy(v.id)) continue;
    // The first live slot that is not busy ends the walk at once; take_live also resets the dead
    // count gathered so far.
    if (v.cls == SlotClass::live) return take_live(v, views, busy, closed, out);
    if (v.cls == SlotClass::dead) {
      out.push_back(close(v.id, false));
    } else if (age(now, v.started) <= kStaleDial) {
      // A dial no older than kStaleDial counts as in flight.
      ++in_flight;
      continue;
    } else {
      out.push_back(close(v.id, true));
    }
    closed.push_back(v.id);
    ++pace_.dead_count;
  }
  // The pace is consulted only when no live slot was found.
  pace_.next(now, in_flight, out);
}

// Promotes the live slot and plainly closes every other slot that is not dead, not busy and not
// already closed by the walk. It then clears the standby, the pace and any pending suspicion.
void LegPlan::take_live(const SlotView& live, std::span<const SlotView> views, const std::vector<std::uint32_t>& busy,
                        const std::vector<std::uint32_t>& closed, Actions& out) {
  const auto listed = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  out.push_back({LegActionKind::promote, live.id, 0});
  out.push_back({LegActionKind::connected, live.id, 0});
  for (const auto& w : views) {
    if (w.id == live.id || w.cls == SlotClass::dead || listed(busy, w.id) || listed(closed, w.id)) continue;
    out.push_back(close(w.id, false));
  }
  active_ = live.id;
  standby_.reset();
  pace_.trying_since.reset();
  pace_.last_dial.reset();
  watch_.suspect_since.reset();
  pace_.failed = false;
  pace_.backoff_count = 0;
  pace_.dead_count = 0;
}

}  // namespace qorv::strategy
