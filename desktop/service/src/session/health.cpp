/*
 * Turns the session peer's counters into a health verdict and decides what is shown. health_inputs
 * copies a PeerStatus into HealthInputs. weigh_over_windows then replaces the loss totals with
 * their growth over the far end's last few ledgers, using the two LossWindows in HealthTrack;
 * until it runs, the *_in_window fields stay zero. health_verdict computes the idle flags in
 * derive and walks first_rule, whose checks run in priority order so the first match wins.
 * probe_outcome follows the probe counters across passes in a ProbeBook, and hysteresis_candidate
 * and phase_for_verdict turn each pass's state into the shown state and the session phase.
 */
#include "session/health.hpp"

#include <limits>

namespace qorv::service::session {

namespace {

using R = proto::ReasonCode;
using u128 = unsigned __int128;

// Idle times are in milliseconds; "recent" means at most 5 s.
constexpr std::uint64_t kRecentMs = 5000;
// At least 5001 is the same as more than 5000: a send or a gap is "ahead" only past the recent
// window.
constexpr std::uint64_t kAheadMs = 5001;
// An idle time of at least 120001 ms (more than 120 s) counts as stale.
constexpr std::uint64_t kStaleMs = 120001;

// Subtraction that stops at zero instead of wrapping, so 3 − 5 gives 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// a × k ≥ b, without overflow (a product beyond 64 bits counts as greater).
bool times_at_least(std::uint64_t a, std::uint64_t k, std::uint64_t b) { return static_cast<u128>(a) * k >= b; }

// The loss share of rules 6 to 8 and 14: at least one in twenty missing.
bool loss_over_5_percent(const HealthInputs& in) {
  // This needs at least 100 expected packets. For example, expected 200 and received 190 gives 10
  // × 20 = 200 ≥ 200, which counts as loss; received 191 gives 180, which does not. Once
  // weigh_over_windows has run, these are the counts over the window.
  return in.expected >= 100 && times_at_least(minus(in.expected, in.received), 20, in.expected);
}

// Per-pass flags derived from the idle timers. tx_ahead means we have sent more recently than we
// have received. peer_rx_known means this pass may weigh the far end's received count.
struct Flags {
  bool tx_ahead = false;
  bool sending_unanswered = false;
  bool peer_rx_known = false;
  bool rx_recent = false;
};

// There are three cases. If we are receiving, never sent, or sent long ago, the far end's count is
// trusted whenever it is present. If we sent 5–120 s ago, gap is how much longer ago we last
// received than last sent. For example, rx_idle 20000 and tx_idle 6000 give a gap of 14000, which
// makes us ahead. Every other case counts as sending now.
Flags derive(const HealthInputs& in) {
  Flags f;
  f.rx_recent = receiving_lately(in);
  const bool inits = in.inits != 0;
  // Case 3: we are sending right now, or there is nothing received at all.
  auto sending_now = [&](bool with_peer_rx) {
    f.tx_ahead = true;
    f.peer_rx_known = with_peer_rx;
    // If nothing was ever received, the sending is unanswered. Otherwise it is unanswered when at
    // least 100 packets left since the far end's last ledger, or, without that evidence, when
    // handshake initiations are going out.
    if (!in.rx_idle)
      f.sending_unanswered = true;
    else if (with_peer_rx && minus(in.tx, in.tx_at_ledger) >= 100)
      f.sending_unanswered = true;
    else
      f.sending_unanswered = inits;
  };
  // Past the stale line, or with tx_idle unknown, tx_ahead stays false.
  if (f.rx_recent || !in.tx_idle || *in.tx_idle >= kStaleMs) {
    f.peer_rx_known = in.peer_rx.has_value();
  } else if (in.rx_idle && *in.tx_idle >= kAheadMs) {
    const std::uint64_t gap = minus(*in.rx_idle, *in.tx_idle);
    // Without a far-end count, only initiations can make a send ahead by 5 s unanswered.
    if (!in.peer_rx) {
      f.tx_ahead = gap >= kAheadMs;
      f.sending_unanswered = inits && gap >= kAheadMs;
    } else if (gap <= kRecentMs) {
      f.peer_rx_known = true;
    } else {
      sending_now(true);
    }
  } else {
    sending_now(in.peer_rx.has_value());
  }
  return f;
}

// Builds a verdict that carries one sentence. The locus numbers follow the header: 0 local, 1
// uplink, 2 first leg, 3 between entry and exit, 4 exit, 5 unknown.
Verdict make(HealthState state, Locus locus, Confidence c, const char* sentence) {
  Verdict v;
  v.state = state;
  v.locus = locus;
  v.confidence = c;
  v.reasons.emplace_back(sentence);
  return v;
}

// Each check returns, so the order of the checks is the priority order.
Verdict first_rule(const HealthInputs& in, const Flags& f) {
  if (!in.underlay_up)
    return make(R::NetUnderlayDown, 0, Confidence::Local,
                "the local network is down; nothing further out is decidable");
  // peer_inits holds a value only when a ledger reported it. Here that ledger says the far end saw
  // none of our nonzero initiations.
  if (in.inits != 0 && in.peer_inits && *in.peer_inits == 0)
    return make(R::NetBlockedAtHandshake, 1, Confidence::Corroborated,
                "we are initiating and the far end received zero initiations");
  // 16 or more initiations with no handshake known within 180000 ms (180 s).
  if (in.inits >= 16 && !(in.hs_known && in.hs_age_ms <= 180000))
    return make(R::NetBlockedAtHandshake, 5, Confidence::Local,
                "no handshake completed inside the rekey deadline while we keep initiating");
  const bool not_receiving = !f.rx_recent;
  // When not receiving and the far end has no initiation count, the threshold is 16 initiations
  // after a handshake has ever completed, or 2 before one has.
  if (not_receiving && in.inits >= (in.hs_known ? 16u : 2u) && !in.peer_inits)
    return make(R::NetBlockedAtHandshake, 5, Confidence::Local,
                "initiating with no reply and no ledger to say where it stops");
  // A mean of 1–499 wire bytes per received data packet, over at least 20 such packets.
  if (in.mean_rx && *in.mean_rx >= 1 && *in.mean_rx <= 499 && in.rx_data >= 20) {
    // Small packets that once arrived say nothing of a far end that now
    // answers nothing at all. One that sends ledgers would still get them
    // (small packets) through a path that drops only large ones, so with a
    // ledger and nothing arriving the path carries nothing: that is for
    // the rules below.
    if (f.sending_unanswered && !in.peer_rx) {
      // A device MTU of at most 1280, unless the ladder found a ceiling, points to blocking rather
      // than a size blackhole.
      const bool small_device =
          in.device_mtu && *in.device_mtu <= 1280 && in.ladder.kind != LadderReading::Kind::Limited;
      return make(small_device ? R::NetBlockedAfterHandshake : R::NetMtuBlackhole, 5, Confidence::Local,
                  "only small packets arrive; large ones are being dropped silently");
    }
    if (!f.sending_unanswered && loss_over_5_percent(in)) {
      switch (in.ladder.kind) {
        case LadderReading::Kind::NoLimit:
          return make(R::NetDegraded, 5, Confidence::Confirmed,
                      "full-size packets pass the MTU ladder, so the loss is rate-driven: a shaper or policer, not "
                      "an MTU blackhole");
        case LadderReading::Kind::Unknown: {
          Verdict v = make(R::NetDegraded, 5, Confidence::Local,
                           "small packets arrive while a large fraction is lost: an MTU blackhole or a rate limiter, "
                           "and passive evidence cannot say which");
          v.mtu_suspect = true;
          return v;
        }
        case LadderReading::Kind::Limited:
          return make(R::NetMtuBlackhole, 5, Confidence::Confirmed,
                      "an MTU ladder found a hard size ceiling on this path");
      }
    }
  }
  // Only an explicit false counts; an unknown egress (nullopt) falls through.
  if (in.exit_egress_ok == false)
    return make(R::NetExitUnreachable, 4, Confidence::Corroborated,
                "the chain reaches the exit, but the exit cannot reach the internet");

  if (!not_receiving) {
    // The uplink and chain loss rules weigh what we sent and what the far
    // end says it received over its last few ledgers. The one for an exit
    // gone quiet reads the totals: it asks how far our data count at the
    // entry's latest ledger has run past the one at the exit's latest, a
    // gap that the exit's next ledger closes, so nothing from the past stays
    // in it.
    const std::uint64_t L = in.sent_in_window;
    const std::uint64_t P = in.peer_rx_in_window;
    if (f.peer_rx_known && in.exit_rx) {
      // At least one fifth of what we sent is missing at the entry. For example, L = 200 and P =
      // 160 gives 40 × 5 = 200 ≥ 200.
      if (L >= 100 && times_at_least(minus(L, P), 5, L))
        return make(R::NetDegraded, 2, Confidence::Corroborated,
                    "loss on the first leg: the entry received far less than we sent");
      if (in.tx_at_ledger >= 100 && in.tx_data_at_ledger >= 100 &&
          times_at_least(minus(in.tx_data_at_ledger, in.tx_data_at_exit), 5, in.tx_data_at_ledger))
        return make(R::NetDegraded, 3, Confidence::Corroborated,
                    "the entry is still reporting and the exit has gone quiet: the loss is between them");
      const std::uint64_t X = in.exit_sent_in_window, E = in.exit_rx_in_window;
      if (L >= 100 && X >= 100) {
        // This compares the exit's loss share (X−E)/X with the entry's (L−P)/L by
        // cross-multiplying in 128 bits. It fires when the exit's share is higher by at least 20
        // points. For example, L=100, P=100, X=100, E=70 gives diff 3000, and 3000 × 5 = 15000 ≥
        // 10000 = whole.
        const u128 lost_at_exit = static_cast<u128>(L) * (X - std::min(X, E));
        const u128 lost_at_entry = static_cast<u128>(minus(L, P)) * X;
        const u128 diff = lost_at_exit > lost_at_entry ? lost_at_exit - lost_at_entry : 0;
        const u128 whole = static_cast<u128>(L) * X;
        // A diff whose ×5 would overflow counts as passing.
        if (diff > std::numeric_limits<u128>::max() / 5 || diff * 5 >= whole)
          return make(R::NetDegraded, 3, Confidence::Corroborated,
                      "the entry received what we sent but the exit did not: the loss is between them");
      }
    }
    if (f.peer_rx_known && !in.exit_rx && L >= 100 && L > P && times_at_least(L - P, 5, L))
      return make(R::NetDegraded, 5, Confidence::Corroborated,
                  "the far end received materially less than we sent: uplink loss");
    if (loss_over_5_percent(in))
      return make(R::NetDegraded, 5, Confidence::Local, "loss inferred from counter gaps at this end only");
    return make(R::NetWorking, 5, Confidence::Local, "data is flowing in both directions");
  }

  // The far end's count is exactly zero (not merely absent) while our packet count is nonzero.
  if (in.tx != 0 && f.peer_rx_known && in.peer_rx == 0u)
    return make(R::NetBlockedAfterHandshake, 1, Confidence::Corroborated,
                "the far end received none of what we sent: the uplink is blocked");
  if (in.peer_egress_ok == false)
    return make(R::NetExitUnreachable, 4, Confidence::Corroborated, "the far end reports its own egress is down");
  if (f.sending_unanswered)
    return make(R::NetBlockedAfterHandshake, 5, Confidence::Local, "we are sending and nothing is coming back");
  if (in.probe == ProbeOutcome::Answered) {
    Verdict v = make(R::NetIdle, 5, Confidence::Confirmed,
                     "a liveness probe answered while the application is idle: confirmed quiet, not broken");
    // After an answer, probing goes on only while we are still sending ahead after a handshake.
    v.wants_probe = in.hs_known && f.tx_ahead;
    return v;
  }
  if (in.probe == ProbeOutcome::NoAnswer) {
    Verdict v = make(R::NetBlockedAfterHandshake, 5, Confidence::Confirmed,
                     "the application is idle and a liveness probe got no answer: the path is not carrying anything, "
                     "not merely quiet");
    v.wants_probe = in.hs_known;
    return v;
  }
  Verdict v = f.tx_ahead
                  ? make(R::NetIdle, 5, Confidence::Local,
                         "we are sending and nothing is coming back, and nothing corroborates that as a fault: only a "
                         "liveness probe can separate a quiet application from a path that has stopped carrying")
                  : make(R::NetIdle, 5, Confidence::Local,
                         "no data either way: the application is quiet, which is not a fault");
  // A probe is wanted only after a handshake. If something arrived within 120 s, we probe when we
  // are sending ahead. Otherwise we probe when we sent within 120 s without being ahead.
  if (in.hs_known) {
    if (in.rx_idle && *in.rx_idle < kStaleMs)
      v.wants_probe = f.tx_ahead;
    else
      v.wants_probe = in.tx_idle && *in.tx_idle < kStaleMs && !f.tx_ahead;
  }
  return v;
}

}  // namespace

// An unknown rx_idle counts as not receiving.
bool receiving_lately(const HealthInputs& in) { return in.rx_idle && *in.rx_idle <= kRecentMs; }

bool health_is_bad(HealthState state) {
  // This relies on the reason-code order: every value from NetDegraded upward is bad.
  return static_cast<std::uint8_t>(state) >= static_cast<std::uint8_t>(R::NetDegraded);
}

// For example, "limited:+1400" gives Limited 1400, and "limited:70000" gives Unknown. More than
// five digits is rejected before any arithmetic, which keeps value well inside 32 bits.
LadderReading read_ladder(const std::optional<std::string>& text) {
  LadderReading r;
  if (!text) return r;
  if (*text == "nolimit") {
    r.kind = LadderReading::Kind::NoLimit;
    return r;
  }
  constexpr std::string_view kLimited = "limited:";
  if (!text->starts_with(kLimited)) return r;
  std::string_view digits = std::string_view(*text).substr(kLimited.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return r;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return r;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xffff) return r;
  r.kind = LadderReading::Kind::Limited;
  r.mtu = static_cast<std::uint16_t>(value);
  return r;
}

HealthInputs health_inputs(const quantum::device::PeerStatus& p, std::optional<std::uint64_t> device_mtu,
                           bool underlay_up, std::optional<ProbeOutcome> probe, std::int64_t now_unix) {
  HealthInputs in;
  in.rx_idle = p.rx_idle_ms;
  in.tx_idle = p.tx_idle_ms;
  in.inits = p.handshake_inits_sent.value_or(0);
  in.peer_inits = p.peer_handshake_inits_received;
  // A last handshake of zero seconds means none. A negative clock counts as 0, and a handshake
  // later than now gives age 0. For example, a handshake at 1000 s read at 1030 s gives 30000 ms.
  // Seconds too large for milliseconds give the maximum.
  if (p.last_handshake && p.last_handshake->sec != 0) {
    in.hs_known = true;
    const std::uint64_t now = now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix);
    const std::uint64_t age_s = minus(now, p.last_handshake->sec);
    in.hs_age_ms = age_s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : age_s * 1000;
  }
  in.tx = p.tx_packets.value_or(0);
  in.tx_at_ledger = p.tx_packets_at_last_ledger.value_or(0);
  in.peer_rx = p.peer_packets_received_from_us;
  in.exit_rx = p.exit_packets_received_from_us;
  in.tx_data_at_ledger = p.tx_data_packets_at_last_ledger.value_or(0);
  in.tx_data_at_exit = p.tx_data_packets_at_exit_ledger.value_or(0);
  in.expected = p.packets_expected.value_or(0);
  in.received = p.packets_received.value_or(0);
  in.rx_data = p.rx_data_packets.value_or(0);
  // For example, 30000 bytes over 100 packets gives 300. A zero or absent packet count leaves
  // mean_rx unset.
  if (p.rx_data_wire_bytes && p.rx_data_packets && *p.rx_data_packets != 0) {
    const std::uint64_t mean = *p.rx_data_wire_bytes / *p.rx_data_packets;
    if (mean <= std::numeric_limits<std::uint32_t>::max()) in.mean_rx = static_cast<std::uint32_t>(mean);
  }
  in.peer_egress_ok = p.peer_egress_ok;
  in.exit_egress_ok = p.exit_egress_ok;
  in.ladder = read_ladder(p.mtu_ladder);
  in.parked = p.rotation_state == "off:home_only";
  in.rescues = p.rotation_rescues.value_or(0);
  in.device_mtu = device_mtu;
  in.underlay_up = underlay_up;
  in.probe = probe;
  return in;
}

Verdict health_verdict(const HealthInputs& in) {
  Verdict v = first_rule(in, derive(in));
  // Notes follow the verdict's sentence. The rescue note goes only on a working verdict.
  if (in.rescues != 0 && v.state == R::NetWorking)
    v.reasons.emplace_back("a port change restored traffic: this network interferes with specific ports");
  if (in.parked)
    v.reasons.emplace_back(
        "rotation parked on the home port: several dial ports failed on this network while one worked");
  return v;
}

// The book is called once per pass. The first call records a baseline. A rise in sent marks a
// probe outstanding, keyed to the answered count of the previous pass. While it is outstanding,
// any rise in answered gives Answered on each later pass. Otherwise the third pass without a rise
// gives NoAnswer. For example: baseline, send, wait 1, wait 2, then NoAnswer.
std::optional<ProbeOutcome> probe_outcome(ProbeBook& b, std::uint64_t sent, std::uint64_t answered) {
  if ((b.baseline_set && sent < b.tx_base) || answered < b.rx_base) {
    // The engine's counters went back: it was restarted.
    b = ProbeBook{true, sent, answered, 0, false, 0};
    return std::nullopt;
  }
  const std::uint64_t previous_rx = b.rx_base;
  b.rx_base = answered;
  if (!b.baseline_set) {
    b.baseline_set = true;
    b.tx_base = sent;
    return std::nullopt;
  }
  if (sent > b.tx_base) {
    b.tx_base = sent;
    b.rx_at_send = previous_rx;
    b.outstanding = true;
    b.waits = 0;
    return std::nullopt;
  }
  if (!b.outstanding) return std::nullopt;
  if (answered > b.rx_at_send) return ProbeOutcome::Answered;
  // waits stops at 255 so it cannot wrap back below 3.
  if (b.waits < 255) ++b.waits;
  return b.waits < 3 ? std::nullopt : std::optional(ProbeOutcome::NoAnswer);
}

// The first ledger of a silence is kept only once, so a long silence keeps its start. Back in
// receipt, the unchanged ledger still gives zeros, and only a newer one opens the window. Each
// pushed entry is at least its predecessor in all four counts, so the differences below cannot
// wrap.
LossWindow::Counts LossWindow::over_window(Counts latest, bool receiving) {
  if (!receiving) {
    if (!before_silence_) before_silence_ = latest;
    at_ledger_.clear();
    return {};
  }
  if (before_silence_) {
    if (latest == *before_silence_) return {};
    before_silence_.reset();
  }
  if (!at_ledger_.empty()) {
    const Counts& last = at_ledger_.back();
    // A count that went back: an end's counters started again.
    if (latest.expected < last.expected || latest.received < last.received || latest.sent < last.sent ||
        latest.peer_received < last.peer_received)
      at_ledger_.clear();
  }
  // The counts move only with the far end's ledgers: new counts are a new
  // ledger.
  if (at_ledger_.empty() || latest != at_ledger_.back()) {
    at_ledger_.push_back(latest);
    // The window holds at most four ledgers, and the oldest is dropped. For example, expected 100,
    // 150, 220 gives a growth of 120.
    if (at_ledger_.size() > kLedgers) at_ledger_.erase(at_ledger_.begin());
  }
  if (at_ledger_.size() < 2) return {};
  const Counts& first = at_ledger_.front();
  const Counts& last = at_ledger_.back();
  return {last.expected - first.expected, last.received - first.received, last.sent - first.sent,
          last.peer_received - first.peer_received};
}

// An absent far-end or exit count enters as 0. The exit window fills only its sent and
// peer_received fields. Overwriting in.expected and in.received makes the inbound loss rule read
// the window, and while it holds fewer than two ledgers they are 0, below its 100 minimum.
void weigh_over_windows(HealthTrack& track, HealthInputs& in) {
  const bool receiving = receiving_lately(in);
  const auto direct =
      track.loss.over_window({in.expected, in.received, in.tx_at_ledger, in.peer_rx.value_or(0)}, receiving);
  in.expected = direct.expected;
  in.received = direct.received;
  in.sent_in_window = direct.sent;
  in.peer_rx_in_window = direct.peer_received;
  const auto exit = track.exit_loss.over_window({0, 0, in.tx_data_at_exit, in.exit_rx.value_or(0)}, receiving);
  in.exit_sent_in_window = exit.sent;
  in.exit_rx_in_window = exit.peer_received;
}

// t.bad is the shown side, and t.count counts consecutive passes that disagree with it, stopping
// at 255. For example, Degraded three times shows Working, Working, then Degraded. While shown
// bad, a good pass keeps showing the last bad state until five good passes agree.
HealthState hysteresis_candidate(HealthTrack& t, HealthState state) {
  const bool input = health_is_bad(state);
  if (input == t.bad) {
    t.count = 0;
  } else {
    if (t.count < 255) ++t.count;
    if (t.count >= (t.bad ? 5 : 3)) {
      t.bad = input;
      t.count = 0;
    }
  }
  if (input) {
    t.last_bad = state;
    // While the shown side is still good, every bad input shows as NetWorking, even after an idle
    // pass.
    return t.bad ? state : R::NetWorking;
  }
  return t.bad ? t.last_bad.value_or(state) : state;
}

// NetUnderlayDown and every other code outside the eight health states give no phase.
std::optional<PhaseFromVerdict> phase_for_verdict(HealthState candidate) {
  switch (candidate) {
    case R::NetWorking:
    case R::NetIdle: return PhaseFromVerdict{PhaseFromVerdict::Kind::Connected, candidate};
    case R::NetDegraded:
    case R::NetExitUnreachable: return PhaseFromVerdict{PhaseFromVerdict::Kind::Degraded, candidate};
    case R::NetBlockedAtHandshake:
    case R::NetBlockedAfterHandshake:
    case R::NetMtuBlackhole: return PhaseFromVerdict{PhaseFromVerdict::Kind::Blocked, candidate};
    default: return std::nullopt;
  }
}

}  // namespace qorv::service::session
