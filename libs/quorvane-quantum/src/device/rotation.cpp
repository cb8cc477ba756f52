/*
 * Picks ports and runs the port-rotation state machine. Free functions choose ports from
 * configured bands, consulting a dial memory of good and bad ports, and record outcomes into that
 * memory. PortRotation is driven by rotation_step on each tick and by event calls for datagrams,
 * handshake responses, dial starts and failures. Each call builds a Step over the record and
 * inputs and returns the actions it queued. Rotation moves from Dialing to Settled, then through
 * Validating and Provisional back to Settled. It turns Off with a reason when policy, relay,
 * budget or readiness forbid rotating.
 */
#include "quorvane-quantum/device/rotation.hpp"

#include <algorithm>

namespace qorv::quantum::device {

using namespace std::chrono_literals;

namespace {

// port_acceptable never chooses this port.
constexpr std::uint16_t kWellKnownPort = 51820;
// A good port stays recent for 30 days after the day it was recorded.
constexpr std::uint32_t kGoodPortDays = 30;

bool in_bands(const PortSet& bands, std::uint16_t port) {
  // Each band includes both of its ends.
  for (auto [lo, hi] : bands.intervals)
    if (port >= lo && port <= hi) return true;
  return false;
}

// Band sizes counted without PortSet's merge: the band list keeps its order.
std::uint64_t band_total(const PortSet& bands) {
  std::uint64_t n = 0;
  // Sizes are counted in 64 bits, so the band 0 to 65535 counts as 65536 without wrapping.
  for (auto [lo, hi] : bands.intervals) n += std::uint64_t{hi} - lo + 1;
  return n;
}

// Maps an index across the bands in list order. With 10000-14999 followed by 25000-29999, index
// 5000 lands on 25000.
std::uint16_t band_port_at(const PortSet& bands, std::uint64_t index) {
  for (auto [lo, hi] : bands.intervals) {
    std::uint64_t size = std::uint64_t{hi} - lo + 1;
    if (index < size) return static_cast<std::uint16_t>(lo + index);
    index -= size;
  }
  // An index past every band yields 0, which is below 1024 and so never acceptable.
  return 0;
}

bool good_recent(const DialMemory::Item& g, std::uint32_t today) {
  // A port recorded on day 10 stays recent through day 40.
  return std::uint64_t{g.day} + kGoodPortDays >= today;
}

}  // namespace

const PortSet& default_port_bands() {
  static const PortSet bands = *parse_port_set("10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999");
  return bands;
}

bool port_avoided(const DialMemory& memory, std::uint16_t port, std::uint32_t today) {
  // A bad entry's day is the last day, inclusive, on which the port is avoided.
  return std::ranges::any_of(memory.bad, [&](const auto& b) { return b.port == port && b.day >= today; });
}

bool port_acceptable(const PortChoice& c, std::uint16_t port) {
  // Rejects ports below 1024, the fixed port, the home port and the port in use. It also rejects
  // ports outside the bands and avoided ports, and with no bands nothing is acceptable.
  if (port < 1024 || port == kWellKnownPort || port == c.home_port) return false;
  if (c.port_in_use && port == *c.port_in_use) return false;
  if (!c.bands || !in_bands(*c.bands, port)) return false;
  return !(c.memory && port_avoided(*c.memory, port, c.today));
}

std::optional<std::uint16_t> pick_random_port(const PortChoice& c, const RotationRandom& random) {
  if (!c.bands) return std::nullopt;
  std::uint64_t n = band_total(*c.bands);
  if (n == 0) return std::nullopt;
  // Sixteen random draws come first. A full scan from a random start follows, visiting each index
  // once, so a port is returned whenever any is acceptable.
  for (int i = 0; i < 16; ++i) {
    std::uint16_t port = band_port_at(*c.bands, random() % n);
    if (port_acceptable(c, port)) return port;
  }
  std::uint64_t start = random();
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint16_t port = band_port_at(*c.bands, (start + k) % n);
    if (port_acceptable(c, port)) return port;
  }
  return std::nullopt;
}

std::uint16_t pick_remembered_port(const PortChoice& c) {
  // Missing memory behaves like an empty one.
  static const DialMemory empty;
  const DialMemory& m = c.memory ? *c.memory : empty;
  // Home wins unless avoided. Otherwise the first recent, unavoided good port inside the bands is
  // chosen, and failing that, home anyway.
  if (!port_avoided(m, c.home_port, c.today)) return c.home_port;
  for (const auto& g : m.good)
    if (good_recent(g, c.today) && !port_avoided(m, g.port, c.today) && c.bands && in_bands(*c.bands, g.port))
      return g.port;
  return c.home_port;
}

std::optional<std::uint16_t> pick_port(const PortChoice& c, PortPickMode mode, const RotationRandom& random) {
  switch (mode) {
    case PortPickMode::Remembered: return pick_remembered_port(c);
    case PortPickMode::Random: return pick_random_port(c, random);
    case PortPickMode::KnownPort:
    case PortPickMode::KnownOrRandom: {
      // Both modes first try a recent, unavoided good port inside the bands that is not in use,
      // then home if home is not in use. After that, KnownOrRandom tries a random port while
      // KnownPort gives up.
      if (c.memory)
        for (const auto& g : c.memory->good)
          if (good_recent(g, c.today) && !port_avoided(*c.memory, g.port, c.today) && c.bands &&
              in_bands(*c.bands, g.port) && (!c.port_in_use || g.port != *c.port_in_use))
            return g.port;
      if (!c.port_in_use || c.home_port != *c.port_in_use) return c.home_port;
      if (mode == PortPickMode::KnownOrRandom) return pick_random_port(c, random);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void note_port_failed(DialMemory& m, std::uint16_t port, std::uint16_t home_port, std::uint32_t today) {
  auto it = std::ranges::find_if(m.bad, [&](const auto& b) { return b.port == port; });
  // A port already avoided as of today is avoided for 7 more days; otherwise through tomorrow.
  std::uint32_t until = (it != m.bad.end() && it->day >= today) ? today + 7 : today + 1;
  if (it != m.bad.end()) {
    it->day = until;
  } else if (m.bad.size() < 6) {
    m.bad.push_back({port, until});
  } else {
    *std::ranges::min_element(m.bad, {}, &DialMemory::Item::day) = {port, until};
  }
  std::erase_if(m.good, [&](const auto& g) { return g.port == port; });
  // Home failures stop here and never count toward the hold.
  if (port == home_port) return;
  // Only today's failures of distinct ports are kept. Once three are recorded, every further
  // non-home failure today sets the hold through today + 3.
  std::erase_if(m.failures, [&](const auto& f) { return f.day != today; });
  if (std::ranges::none_of(m.failures, [&](const auto& f) { return f.port == port; }) && m.failures.size() < 3)
    m.failures.push_back({port, today});
  if (m.failures.size() == 3) m.hold_day = today + 3;
}

void note_port_used(DialMemory& m, std::uint16_t port, std::uint32_t today) {
  // Good memory keeps at most two ports: the one just used, then the first other recent one.
  std::optional<DialMemory::Item> previous;
  for (const auto& g : m.good)
    if (g.port != port && good_recent(g, today)) {
      previous = g;
      break;
    }
  m.good.clear();
  m.good.push_back({port, today});
  if (previous) m.good.push_back(*previous);
  std::erase_if(m.bad, [&](const auto& b) { return b.port == port; });
}

// A hold_day of 0 means no hold; otherwise the hold lasts through that day.
bool dial_hold_active(const DialMemory& m, std::uint32_t today) { return m.hold_day != 0 && m.hold_day >= today; }

// --- The record -------------------------------------------------------------

std::string_view rotation_state_name(const RotationState& state) {
  // One overload per state alternative. Off states are named by using their reason's numeric value
  // as an index into names.
  struct Names {
    std::string_view operator()(const RotationOffState& s) const {
      static constexpr std::string_view names[] = {"off:policy", "off:veto",      "off:relay", "off:exit_not_ready",
                                                   "off:plain",  "off:home_only", "off:budget"};
      return names[static_cast<std::size_t>(s.reason)];
    }
    std::string_view operator()(const RotationDialing&) const { return "dialing"; }
    std::string_view operator()(const RotationSettled&) const { return "settled"; }
    std::string_view operator()(const RotationValidating&) const { return "validating"; }
    std::string_view operator()(const RotationProvisional&) const { return "provisional"; }
  };
  return std::visit(Names{}, state);
}

PortRotation make_rotation(std::uint16_t home_port, bool rescue) {
  PortRotation r;
  r.home_port = home_port;
  r.rescue = rescue;
  return r;
}

// Only Settled is saved. Byte 0 marks the record and byte 1 says whether a next time follows.
// Bytes 2 and 3 hold the home port big-endian, byte 4 the rung, and bytes 8 to 15 the next time's
// count big-endian; the rest stay zero.
std::optional<std::array<std::uint8_t, 16>> save_settled(const PortRotation& r) {
  const auto* settled = std::get_if<RotationSettled>(&r.state);
  if (!settled) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  out[0] = 1;
  out[1] = settled->next ? 1 : 0;
  out[2] = static_cast<std::uint8_t>(r.home_port >> 8);
  out[3] = static_cast<std::uint8_t>(r.home_port);
  out[4] = r.rung;
  const auto next = static_cast<std::uint64_t>(settled->next.value_or(Instant{}).count());
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(next >> (56 - 8 * i));
  return out;
}

bool restore_settled(PortRotation& r, const std::array<std::uint8_t, 16>& saved) {
  // The record is refused unless it is marked and saved for the same home port. Restoring leaves
  // the state alone; the saved time becomes next_override, which the next scheduled rotation uses
  // once.
  if (saved[0] != 1) return false;
  const auto home = static_cast<std::uint16_t>((saved[2] << 8) | saved[3]);
  if (home != r.home_port) return false;
  r.rung = saved[4];
  if (saved[1] & 1) {
    std::uint64_t next = 0;
    for (int i = 0; i < 8; ++i) next = (next << 8) | saved[8 + i];
    r.next_override = Instant(static_cast<Instant::rep>(next));
  }
  return true;
}

bool rotation_busy(const PortRotation& r) {
  // Busy in any transient state, or while a home dial is pending.
  return std::holds_alternative<RotationDialing>(r.state) || std::holds_alternative<RotationValidating>(r.state) ||
         std::holds_alternative<RotationProvisional>(r.state) || r.pending_home.has_value();
}

namespace {

// Two recorded rotations within 10 min exhaust the budget, which then keeps rotation off for 30
// min.
constexpr Instant kBudgetWindow = 600s;
constexpr Instant kBudgetOff = 1800s;
// A clock jump starts a 10 s cooldown, a provisional state is judged after 10 s, and a failed home
// validation waits 60 s.
constexpr Instant kCooldown = 10s;
constexpr Instant kProvisional = 10s;
constexpr Instant kHomeRetry = 60s;

// One decision's working set: the record, the facts and the actions queued.
struct Step {
  PortRotation& r;
  const RotationInputs& in;
  const RotationRandom& random;
  // Actions are queued in order and returned to the caller.
  std::vector<RotationAction> acts;

  Instant now() const { return in.now; }
  void act(RotationActionKind kind, std::uint16_t port = 0, std::uint32_t a = 0, std::uint32_t b = 0) {
    acts.push_back({kind, port, a, b, false});
  }
  void off(RotationOff reason) { r.state = RotationOffState{reason}; }
  bool cooldown() const { return r.cooldown_until && now() < *r.cooldown_until; }
  bool initiation_outstanding() const { return in.initiation_age.has_value(); }

  // Uniform in [i/2, 3i/2) ms, so 60000 ms gives 30 s to just under 90 s. No interval gives 0.
  Instant jittered() const {
    std::uint64_t i = in.interval_ms.value_or(0);
    if (i == 0) return 0s;
    return std::chrono::milliseconds(i / 2 + random() % i);
  }
  Instant next_rotation_time() {
    // A restored next time is used once and then cleared.
    if (r.next_override) {
      Instant t = *r.next_override;
      r.next_override.reset();
      return t;
    }
    return now() + jittered();
  }
  void settle_after_miss() {
    // After a miss, the next try comes a quarter of a jittered interval later.
    if (in.interval_ms) r.state = RotationSettled{now() + jittered() / 4};
    else r.state = RotationSettled{};
  }

  bool budget_exhausted() const {
    // Both remembered rotations falling within the last 10 min means the budget is spent.
    return r.recent[0] && r.recent[1] && now() - *r.recent[0] < kBudgetWindow && now() - *r.recent[1] < kBudgetWindow;
  }
  void enter_budget_off() {
    r.budget_off_until = now() + kBudgetOff;
    off(RotationOff::Budget);
  }
  void record_rotation() {
    // Fills an empty slot first, otherwise overwrites the older of the two.
    auto& slot = !r.recent[0]   ? r.recent[0]
                 : !r.recent[1] ? r.recent[1]
                 : (*r.recent[0] <= *r.recent[1] ? r.recent[0] : r.recent[1]);
    slot = now();
  }

  bool rescue_due() const {
    // A rescue needs an invalid session, at least two initiations, a current initiation at least 5
    // s old, and more than 29 s since the last rescue.
    return !in.session_valid && in.initiations_since_handshake >= 2 && in.initiation_age && *in.initiation_age >= 5s &&
           (!r.rescue_time || now() - *r.rescue_time > 29s);
  }

  bool stall() const {
    // An outstanding initiation is never a stall.
    if (initiation_outstanding()) return false;
    Instant rtt = in.rtt.value_or(0s);
    Instant silent = std::max(4 * rtt, Instant(12s));
    bool unanswered = !in.current_answer_age || *in.current_answer_age >= silent;
    // Sending in the last second with no answer for max(4 × rtt, 12 s) is a stall even on home.
    // For example, an rtt of 5 s needs 20 s of silence.
    if (in.data_sent_age && *in.data_sent_age <= 1s && unanswered) return true;
    if (in.port_in_use == r.home_port || cooldown()) return false;
    // Off home and outside cooldown, there must be no receive for 170 s and for 25 s + max(2 ×
    // rtt, 5 s), with answers equally old. An rtt of 100 ms gives 30 s, so the 170 s limit
    // decides.
    Instant quiet = 25s + std::max(2 * rtt, Instant(5s));
    return in.receive_age && *in.receive_age >= 170s && *in.receive_age >= quiet &&
           (!in.current_answer_age || *in.current_answer_age >= quiet);
  }

  PortChoice choice() const {
    PortChoice c = in.ports;
    c.home_port = r.home_port;
    // The in-use port is excluded only while a current flow exists.
    if (in.has_current_flow) c.port_in_use = in.port_in_use;
    else c.port_in_use.reset();
    return c;
  }

  void go_home(RotationOff reason) {
    // Only one home dial runs per dial cycle; rotation_start_dial clears the flag.
    if (r.home_dial_started) return;
    r.home_dial_started = true;
    r.pending_home = reason;
    r.pending_home_attempts = 0;
    act(RotationActionKind::DialHome, r.home_port);
  }

  void start_validation(RotationMode mode, std::uint16_t port) {
    RotationValidation v;
    v.started = now();
    v.candidate_id = random();
    v.current_id = random();
    // Forces the two probe ids apart so that current and candidate answers can be told apart.
    if (v.current_id == v.candidate_id) v.current_id = ~v.candidate_id;
    v.new_port = port;
    v.old_port = in.port_in_use;
    v.mode = mode;
    r.state = RotationValidating{v};
    act(RotationActionKind::OpenCandidate, port, v.current_id, v.candidate_id);
  }

  void start_rescue() {
    // A rescue that would be the third within 10 min turns rotation off for the budget instead.
    if (budget_exhausted()) {
      enter_budget_off();
      return;
    }
    // With a schedule only known ports are used; without one, a random port is the last resort.
    // With no port, the state is left unchanged.
    auto port = pick_port(choice(), in.interval_ms ? PortPickMode::KnownPort : PortPickMode::KnownOrRandom, random);
    if (!port) return;
    record_rotation();
    start_validation(RotationMode::Rescue, *port);
  }

  void settled_or_off(bool with_interval_deadline) {
    if (in.interval_ms) r.state = RotationSettled{with_interval_deadline ? std::optional(next_rotation_time()) : std::nullopt};
    else if (in.obfuscation_required) r.state = RotationSettled{};
    else off(RotationOff::Policy);
  }

  void verdict(const RotationProvisional& p, bool retiring_answered) {
    const RotationValidation& v = p.v;
    switch (v.mode) {
      case RotationMode::Scheduled:
        // An answer on the old port, or a cooldown, makes this an ordinary rotation. Otherwise it
        // counts as a rescue, subject to the budget, and the old port is reported failed.
        if (p.old_port_answered || retiring_answered || cooldown()) {
          ++r.rotations_ok;
          break;
        }
        if (budget_exhausted()) {
          enter_budget_off();
          return;
        }
        record_rotation();
        ++r.rotation_rescues;
        act(RotationActionKind::PortFailed, v.old_port);
        break;
      case RotationMode::Rescue:
        ++r.rotation_rescues;
        if (!p.old_port_answered && !cooldown()) act(RotationActionKind::PortFailed, v.old_port);
        break;
      case RotationMode::Home:
        // A completed move home turns rotation off by policy and records no port.
        off(RotationOff::Policy);
        return;
    }
    // The new port is reported as worked unless it is home.
    if (v.new_port != r.home_port) act(RotationActionKind::PortWorked, v.new_port);
    settled_or_off(true);
  }

  void complete_dial(const RotationDialing& d) {
    bool chosen_answered = d.port && std::ranges::find(in.answered_ports, *d.port) != in.answered_ports.end();
    // A second-rung dial that ended on a different port than chosen, with no answer on the chosen
    // port, reports it failed. This needs peer signals, under 5 s since the dial started, and no
    // cooldown.
    if (d.attempt == 2 && d.port && *d.port != in.port_in_use && !chosen_answered && in.peer_signals &&
        now() - d.started < 5s && !cooldown())
      act(RotationActionKind::PortFailed, *d.port);
    r.state = RotationSettled{};
    if (in.peer_signals && in.inner_frames_both && in.port_in_use != r.home_port)
      act(RotationActionKind::PortWorked, in.port_in_use);
    if (in.interval_ms) r.state = RotationSettled{next_rotation_time()};
    // A ready session on a schedule probes the current path with a random id.
    if (in.session_valid && in.peer_signals && in.inner_frames_both && in.interval_ms)
      act(RotationActionKind::ProbeCurrent, 0, random());
  }

  void off_or_settled();
  void validating(RotationValidating& s);
};

void Step::off_or_settled() {
  // While a home dial is pending nothing else runs. Once attempts reach 2 and the initiation is 5
  // s old, the dial is dropped and its reason becomes the off reason.
  if (r.pending_home) {
    if (r.pending_home_attempts >= 2 && in.initiation_age && *in.initiation_age >= 5s) {
      off(*r.pending_home);
      r.pending_home.reset();
      act(RotationActionKind::DropHomeDial);
    }
    return;
  }
  bool home = in.port_in_use == r.home_port;
  if (in.session_valid && in.allowed && in.peer_signals && in.inner_frames_both) {
    auto* off_state = std::get_if<RotationOffState>(&r.state);
    // Budget off holds until its end time, even while everything else is ready.
    bool budget_off = off_state && off_state->reason == RotationOff::Budget && r.budget_off_until &&
                      now() < *r.budget_off_until;
    if (!in.interval_ms) {
      if (!in.obfuscation_required) {
        off(RotationOff::Policy);
        return;
      }
      if (!budget_off) r.state = RotationSettled{};
      if (stall()) start_rescue();
      return;
    }
    auto* settled = std::get_if<RotationSettled>(&r.state);
    bool home_only = off_state && off_state->reason == RotationOff::HomeOnly && in.hold_active && home;
    // Starts a schedule unless held home, budget off, or a deadline is already set.
    if (!home_only && !budget_off && !(settled && settled->next)) r.state = RotationSettled{next_rotation_time()};
    // An active hold while on home keeps rotation off as HomeOnly.
    if (in.hold_active && home) {
      off(RotationOff::HomeOnly);
      return;
    }
    if (budget_off) return;
    if (stall()) {
      start_rescue();
      return;
    }
    settled = std::get_if<RotationSettled>(&r.state);
    // A scheduled rotation runs only once the deadline has passed, with something received in the
    // last minute and no cooldown. Without a free port it retries after a quarter interval.
    if (settled && settled->next && *settled->next <= now() && in.receive_age && *in.receive_age <= 60s &&
        !cooldown()) {
      if (auto port = pick_port(choice(), PortPickMode::Random, random)) start_validation(RotationMode::Scheduled, *port);
      else settled->next = now() + jittered() / 4;
    }
    return;
  }
  if (in.session_valid && in.allowed) {
    // Allowed but not fully ready, rotation goes off with a reason. It heads home when off home
    // and no initiation is pending.
    RotationOff reason = in.inner_frames_both ? RotationOff::ExitNotReady : RotationOff::Plain;
    off(reason);
    if (!home && !initiation_outstanding()) go_home(reason);
    return;
  }
  // Valid but not allowed means off by policy. It returns home by validation when the flow is
  // ready, otherwise by a dial, and never before home_retry_after.
  if (in.session_valid) {
    off(RotationOff::Policy);
    if (!home && !initiation_outstanding() && (!r.home_retry_after || now() >= *r.home_retry_after)) {
      if (in.peer_signals && in.inner_frames_both) start_validation(RotationMode::Home, r.home_port);
      else go_home(RotationOff::Policy);
    }
    return;
  }
  // With an invalid session, only a due rescue acts, by queuing BackHome.
  if (rescue_due()) {
    r.rescue = true;
    r.rescue_time = now();
    act(RotationActionKind::BackHome);
  }
}

void Step::validating(RotationValidating& s) {
  RotationValidation& v = s.v;
  // The probe window is 3 × rtt kept within 800 ms to 3 s, or 3 s when unknown. An rtt of 100 ms
  // gives 800 ms: a resend at 800 ms, extension at 1.6 s and judgement on the tick after that.
  Instant window = in.rtt ? std::clamp(3 * *in.rtt, Instant(800ms), Instant(3s)) : Instant(3s);
  Instant age = now() - v.started;
  if (v.extended) {
    act(RotationActionKind::DropCandidate, v.new_port);
    if (v.mode == RotationMode::Home) {
      ++r.rotations_failed;
      r.home_retry_after = now() + kHomeRetry;
      off(RotationOff::Policy);
      return;
    }
    // The new port is blamed only when the current path answered and no cooldown applies.
    if (!cooldown() && v.current_answered) {
      ++r.rotations_failed;
      act(RotationActionKind::PortFailed, v.new_port);
    } else {
      ++r.rotations_inconclusive;
    }
    settle_after_miss();
    return;
  }
  if (age >= 2 * window) {
    v.extended = true;
  } else if (age >= window && !v.resent) {
    v.resent = true;
    // The final field says whether the current path still owes an answer.
    RotationAction probe{RotationActionKind::ProbeAgain, v.new_port, v.current_id, v.candidate_id,
                         !v.current_answered};
    acts.push_back(probe);
  }
}

}  // namespace

std::vector<RotationAction> rotation_step(PortRotation& r, const RotationInputs& in, const RotationRandom& random) {
  Step s{r, in, random, {}};
  if (r.last_boot && r.last_mono) {
    // A gap of more than 1 s between how far the two clocks advanced since the last step starts a
    // 10 s cooldown.
    Instant boot = in.now - *r.last_boot, mono = in.mono_now - *r.last_mono;
    Instant gap = boot > mono ? boot - mono : mono - boot;
    if (gap > 1s) r.cooldown_until = in.now + kCooldown;
  }
  r.last_boot = in.now;
  r.last_mono = in.mono_now;

  // A veto turns rotation off with no actions and leaves any candidate or home dial untouched.
  if (in.vetoed) {
    s.off(RotationOff::Veto);
    return s.acts;
  }
  // With a relay in use, any candidate and pending home dial are dropped once; later steps stay
  // off quietly.
  if (in.relay_in_use) {
    auto* off = std::get_if<RotationOffState>(&r.state);
    if (off && off->reason == RotationOff::Relay) return s.acts;
    if (auto* v = std::get_if<RotationValidating>(&r.state)) s.act(RotationActionKind::DropCandidate, v->v.new_port);
    if (r.pending_home) {
      r.pending_home.reset();
      s.act(RotationActionKind::DropHomeDial);
    }
    s.off(RotationOff::Relay);
    return s.acts;
  }
  // Without a current flow, the pending home dial is forgotten. With a schedule the state settles
  // with no deadline, noting a rescue if one is due.
  if (!in.has_current_flow) {
    r.pending_home.reset();
    r.pending_home_attempts = 0;
    if (!in.interval_ms) {
      if (r.rescue) r.state = RotationSettled{};
      else s.off(RotationOff::Policy);
      return s.acts;
    }
    if (s.rescue_due()) {
      r.rescue = true;
      r.rescue_time = in.now;
    }
    r.state = RotationSettled{};
    return s.acts;
  }
  if (std::holds_alternative<RotationOffState>(r.state) || std::holds_alternative<RotationSettled>(r.state)) {
    s.off_or_settled();
  } else if (auto* d = std::get_if<RotationDialing>(&r.state)) {
    if (in.session_valid && !in.initiation_age) {
      s.complete_dial(*d);
    } else if (d->attempt == 1 && in.now - d->started >= 700ms) {
      std::uint16_t port = pick_remembered_port(s.choice());
      r.rung = 2;
      r.state = RotationDialing{in.now, d->port, 2};
      s.act(RotationActionKind::Rung, port);
    }
  } else if (auto* v = std::get_if<RotationValidating>(&r.state)) {
    s.validating(*v);
  } else if (auto* p = std::get_if<RotationProvisional>(&r.state)) {
    if (in.now - p->started >= kProvisional) {
      // Copied first because verdict replaces the state that p points into.
      RotationProvisional copy = *p;
      s.verdict(copy, false);
    }
  }
  return s.acts;
}

std::vector<RotationAction> rotation_on_flow_datagram(PortRotation& r, const RotationInputs& in, FlowSlot slot,
                                                      std::uint16_t retiring_port,
                                                      std::optional<std::uint32_t> answer_id,
                                                      const RotationRandom& random) {
  Step s{r, in, random, {}};
  if (auto* v = std::get_if<RotationValidating>(&r.state)) {
    // An answer carrying candidate_id promotes provisionally. An answer carrying current_id only
    // notes that the current path answered.
    if (slot == FlowSlot::Candidate && answer_id == v->v.candidate_id) {
      RotationProvisional p{in.now, v->v, v->v.current_answered, false};
      r.state = p;
      s.act(RotationActionKind::Promote, p.v.new_port);
    } else if (slot == FlowSlot::Current && answer_id == v->v.current_id) {
      v->v.current_answered = true;
    }
  } else if (auto* p = std::get_if<RotationProvisional>(&r.state)) {
    if (slot == FlowSlot::Retiring && retiring_port == p->v.old_port && answer_id == p->v.current_id)
      p->old_port_answered = true;
    // Any candidate or retiring datagram settles the verdict at once.
    if (slot == FlowSlot::Candidate || slot == FlowSlot::Retiring) {
      RotationProvisional copy = *p;
      copy.verdict = true;
      s.verdict(copy, slot == FlowSlot::Retiring && retiring_port == copy.v.old_port);
    }
  }
  return s.acts;
}

std::vector<RotationAction> rotation_on_handshake_response(PortRotation& r, const RotationInputs& in,
                                                           bool via_candidate, const RotationRandom& random) {
  Step s{r, in, random, {}};
  // A handshake through the candidate completes a pending home dial by promoting home and taking
  // its reason as the off state.
  if (via_candidate) {
    if (r.pending_home) {
      s.act(RotationActionKind::Promote, r.home_port);
      s.off(*r.pending_home);
      r.pending_home.reset();
    }
    return s.acts;
  }
  if (auto* d = std::get_if<RotationDialing>(&r.state)) {
    // Copied because complete_dial replaces the state d points into.
    RotationDialing copy = *d;
    s.complete_dial(copy);
  }
  return s.acts;
}

bool rotation_dial_due(const PortRotation& r, const RotationInputs& in) {
  // A dial is due only with a rescue pending, dialing allowed and no current flow.
  return r.rescue && in.allowed && !in.has_current_flow;
}

DialChoice rotation_start_dial(PortRotation& r, const RotationInputs& in, const RotationRandom& random) {
  Step s{r, in, random, {}};
  PortChoice c = s.choice();
  DialChoice choice;
  // No bands means home on rung 2, and an active hold means a remembered port on rung 2. Otherwise
  // it tries the first recent good port if acceptable on half of the draws, then a random port on
  // rung 1, then a remembered port on rung 2.
  if (!c.bands) {
    choice = {r.home_port, 2};
  } else if (in.hold_active) {
    choice = {pick_remembered_port(c), 2};
  } else {
    std::optional<std::uint16_t> good;
    if (c.memory)
      for (const auto& g : c.memory->good)
        if (good_recent(g, c.today) && !port_avoided(*c.memory, g.port, c.today)) {
          good = g.port;
          break;
        }
    if (good && port_acceptable(c, *good) && (random() & 1)) choice = {*good, 1};
    else if (auto port = pick_random_port(c, random)) choice = {*port, 1};
    else choice = {pick_remembered_port(c), 2};
  }
  // Any rung other than 1 is stored as attempt 2.
  r.state = RotationDialing{in.now, choice.port, static_cast<std::uint8_t>(choice.rung == 1 ? 1 : 2)};
  r.rung = choice.rung;
  // Starting a dial clears the rescue and home-dial flags, and rescue_time restarts the 29 s
  // spacing between rescues.
  r.rescue = false;
  r.home_dial_started = false;
  r.pending_home.reset();
  r.rescue_time = in.now;
  return choice;
}

// A flow that could not even be opened (no route while the uplink is down)
// leaves the peer on the listener; the next initiation dials again instead
// of the peer staying there for good.
void rotation_dial_failed(PortRotation& r) {
  r.state = RotationSettled{};
  r.rescue = true;
}

void rotation_flows_dropped(PortRotation& r) {
  // Losing the flows marks a rescue and forgets any pending home dial.
  r.rescue = true;
  r.pending_home.reset();
}

void rotation_open_failed(PortRotation& r, const RotationInputs& in, const RotationRandom& random) {
  Step s{r, in, random, {}};
  r.pending_home.reset();
  auto* v = std::get_if<RotationValidating>(&r.state);
  // A failed open of a home validation delays home retries by 60 s; any other failure settles with
  // a short retry.
  if (v && v->v.mode == RotationMode::Home) {
    r.home_retry_after = in.now + kHomeRetry;
    s.off(RotationOff::Policy);
    return;
  }
  s.settle_after_miss();
}

std::uint8_t rotation_flags(const PortRotation* r, const RotationFlagInputs& in) {
  // The first bit depends only on allowed or ready. With flows, the next bit depends on the port
  // in use. Without flows, an allowed rescue sets 0x0C, and otherwise the endpoint port decides.
  std::uint8_t bits = (in.allowed || in.ready) ? 0x04 : 0;
  if (!r) return bits;
  if (in.has_flows) {
    if (in.port_in_use && *in.port_in_use != r->home_port) bits |= 0x08;
  } else if (in.allowed && r->rescue) {
    bits |= 0x0C;
  } else if (in.endpoint_port != r->home_port) {
    bits |= 0x08;
  }
  return bits;
}

}  // namespace qorv::quantum::device
