/*
 * Qlink tracks one peer's candidate roads and decides which one carries traffic and which, if any,
 * gets duplicates. Each event entry point updates the shared parts_ bundle (path table, session
 * tracker, UDP policy, challenge budget, keepalive, action queue), passes it to ladder_, and then
 * calls tick. tick clears stale loss marks, advances rekey and UDP timers, and lets the ladder
 * act. Requests to the outside leave as actions queued in parts_.actions, which a driver drains
 * afterwards. While down_ is set, tick returns at once and next_deadline considers no path.
 * snapshot and lines turn the state into key/value text.
 */
#include "quorvane-quantum/device/qlink.hpp"

#include <algorithm>

#include "qlink_timing.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;



// None, and any value outside the listed cases, falls through to "none".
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

// Tcp, Cdn and Meet are opened and closed through external road requests rather than being
// confirmed on the spot.
bool stream_road(RoadKind kind) { return kind == RoadKind::Tcp || kind == RoadKind::Cdn || kind == RoadKind::Meet; }

std::string_view path_state_name(QlinkPathState state) {
  // Indexed by the enum's numeric value, so the enumerators must run idle, opening, candidate,
  // current, draining, failed from zero.
  static constexpr std::string_view names[] = {"idle", "opening", "candidate", "current", "draining", "failed"};
  return names[static_cast<std::size_t>(state)];
}

// Flags come first, then one qlink_road entry per path as kind:state (a UDP path in candidate
// state gives "udp:candidate"), then the counters in a fixed order.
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

// The path table holds at most kMaxPaths roads; the ladder starts at time zero because LinkTime
// counts from the link's own epoch.
Qlink::Qlink(const std::vector<QlinkRoadSpec>& roads, const QlinkOptions& options)
    : parts_{QlinkPathTable(roads, kMaxPaths), {}, QlinkUdpPolicy(options), QlinkChallenges(options.challenges_enabled),
             {}, {}},
      ladder_(options.seed) {
  ladder_.start(parts_, 0s);
}

void Qlink::tick(LinkTime now) {
  // A downed link freezes loss marks, timers and the ladder until down_ is cleared.
  if (down_) return;
  // After an idle gap old losses no longer say anything about a road.
  if (last_tick_ && now - *last_tick_ > kIdle)
    for (auto& p : parts_.paths.all()) p.lossy = false;
  // The first tick has no earlier time to compare against, so it never clears loss marks.
  last_tick_ = now;
  // Session and UDP timers advance before the ladder runs, so it sees their expiry in this same
  // tick.
  parts_.session.track_rekey(now);
  parts_.udp.expire(now);
  ladder_.tick(parts_, now);
}

void Qlink::on_receive(LinkTime now, std::size_t index, QlinkReceive kind, LinkWhen rtt_sample) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  // A ledger on a non-current path only proves the path is alive: it refreshes receive and answer
  // times but feeds neither RTT nor the ladder.
  if (kind == QlinkReceive::Ledger && !parts_.paths.is_current(i)) {
    p.timing.last_receive = now;
    p.timing.last_answer = now;
    tick(now);
    return;
  }
  p.timing.last_receive = now;
  // Handshake responses and challenge answers leave last_answer untouched; every other kind
  // refreshes it.
  if (kind != QlinkReceive::HandshakeResponse && kind != QlinkReceive::ChallengeAnswer) p.timing.last_answer = now;
  if (kind == QlinkReceive::Data) p.timing.last_data = now;
  LinkWhen sample = rtt_sample;
  // Without a measured sample, the RTT is the wait since the first unanswered send: awaiting since
  // 2.10 s and answered at 2.14 s gives 40 ms.
  if (!sample && p.timing.awaiting_since) sample = now - *p.timing.awaiting_since;
  if (sample && (!p.timing.min_rtt || *sample < *p.timing.min_rtt)) p.timing.min_rtt = sample;
  // Any reply clears the wait, so the next send starts a fresh answer timer.
  p.timing.awaiting_since.reset();
  if (kind == QlinkReceive::Data) {
    parts_.session.data_received(now);
    parts_.keepalive.data_received();
  }
  if (kind == QlinkReceive::HandshakeResponse) p.timing.handshake_answered = true;
  // Keepalive only counts replies on the current path.
  if (parts_.paths.is_current(i)) parts_.keepalive.answered();
  ladder_.receive(parts_, now, i, kind);
  tick(now);
}

void Qlink::on_path_confirm(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  // Only live paths are confirmed. A path already past Opening just gets road_confirmed set, with
  // no new confirmed_at and no ladder notice.
  if (p.live()) {
    p.road_confirmed = true;
    if (p.state == QlinkPathState::Opening) {
      p.state = QlinkPathState::Candidate;
      p.confirmed_at = now;
      ladder_.confirmed(parts_.probing(), now, i);
    }
  }
  tick(now);
}

void Qlink::record_path_event(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  ladder_.fail_path(parts_, now, static_cast<std::uint8_t>(index));
  tick(now);
}

void Qlink::road_up(LinkTime now, std::size_t index) {
  if (index >= parts_.paths.size()) return;
  auto i = static_cast<std::uint8_t>(index);
  QlinkPath& p = parts_.paths[i];
  // A renewed road starts clean: loss history, backoff, upgrade attempt and lossy mark are all
  // reset.
  if (p.live()) {
    p.reconnected_at = now;
    loss_.road_renewed(i);
    p.upgrade_tried = false;
    p.backoff = 0;
    p.exponent = 0;
    p.lossy = false;
    if (parts_.paths.is_current(i)) {
      p.promoted_at = now;
      // In the device driver, Resend acts when the session cannot send or a handshake is underway,
      // and Kick acts when the session can send. With a tunnel present, at least one of them
      // sends.
      parts_.actions.push(QlinkActionKind::Resend, i);
      parts_.actions.push(QlinkActionKind::Kick, i);
    }
  }
  tick(now);
}

void Qlink::on_session_activity(LinkTime now) {
  // Activity is recorded even while down, but the ladder hears of it only when the link is up.
  parts_.session.activity(now);
  if (down_) return;
  ladder_.session_activity(parts_, now);
  tick(now);
}

void Qlink::update_link_flags(bool session_valid, bool handshake_outstanding) {
  // The ladder learns of a lost session only when update reports a change and a current path
  // exists.
  if (parts_.session.update(session_valid, handshake_outstanding) && parts_.paths.current()) ladder_.session_lost();
}

void Qlink::set_challenges_enabled(LinkTime now, bool enabled) {
  if (!parts_.challenges.set_enabled(enabled)) return;
  parts_.keepalive.reset();
  tick(now);
}

QlinkSendChoice Qlink::peek_send_paths(LinkTime now) const {
  return ladder_.send_choice(parts_.paths, parts_.udp, now);
}

QlinkSendChoice Qlink::choose_send_paths(LinkTime now, std::uint8_t send_class, bool counts_as_activity) {
  QlinkSendChoice c = peek_send_paths(now);
  // Class 3, or class 2 marked as activity, is session traffic. Both chosen paths get a send time
  // and start waiting for an answer if they are not already waiting.
  if (send_class == 3 || (send_class == 2 && counts_as_activity)) {
    on_session_activity(now);
    ladder_.data_sent(now);
    for (auto i : {c.primary, c.duplicate}) {
      if (!i) continue;
      QlinkPath& p = parts_.paths[*i];
      p.timing.last_send = now;
      // Data expects answers too: a path that stops answering shows it.
      if (!p.timing.awaiting_since) p.timing.awaiting_since = now;
    }
  }
  // Class 0 traffic arms the answer timer only on the primary, and only while there is no current
  // path or no valid session.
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
  // A reading that isn't fresh is dropped entirely, including the tick.
  if (!reading.fresh) return;
  if (reading.judged) ladder_.judged(parts_, now, *reading.judged);
  tick(now);
}

void Qlink::restart(LinkTime now, const QlinkRestart& o) {
  parts_.udp.restart(o);
  // Paths are reset, queueing their own actions, before the ladder restarts; down_ is passed to
  // the ladder.
  parts_.paths.reset_all(parts_.actions);
  loss_.mix();
  parts_.keepalive.reset();
  ladder_.restart(parts_, now, down_);
  tick(now);
}

void Qlink::link_down(LinkTime now) {
  if (down_) return;
  // One last tick runs pending timers before the link freezes.
  tick(now);
  down_ = true;
}

void Qlink::link_up(LinkTime now) {
  if (!down_) return;
  down_ = false;
  // Coming back restarts every path with default restart options instead of resuming the old
  // state.
  restart(now, QlinkRestart{});
}

LinkWhen Qlink::next_deadline(LinkTime now) const {
  QlinkEarliest e{now, std::nullopt};
  if (down_) return e.best;
  for (const auto& p : parts_.paths.all()) {
    // An opening path times out kOpeningTimeout after entering that state: opened at 3 s, it is
    // due at 3 s + kOpeningTimeout.
    if (p.state == QlinkPathState::Opening) e.consider(p.state_time + kOpeningTimeout);
    if (p.state == QlinkPathState::Draining) {
      e.consider(p.state_time);
      e.consider(p.answer_deadline);
    }
    // Searching paths, and the current path below, wake when their oldest unanswered send exceeds
    // answer_timeout.
    if (p.in_search && p.timing.awaiting_since) e.consider(*p.timing.awaiting_since + answer_timeout(p));
  }
  if (auto c = parts_.paths.current(); c && parts_.paths[*c].timing.awaiting_since)
    e.consider(*parts_.paths[*c].timing.awaiting_since + answer_timeout(parts_.paths[*c]));
  e.consider(parts_.keepalive.deadline());
  e.consider(parts_.session.deadline());
  e.consider(parts_.challenges.deadline());
  ladder_.deadlines(e);
  return e.best;
}

QlinkSnapshot Qlink::snapshot(LinkTime now) const {
  QlinkSnapshot s;
  for (const auto& p : parts_.paths.all()) s.paths.push_back({path_state_name(p.state), p.id, p.kind});
  if (auto c = parts_.paths.current()) s.current = parts_.paths[*c].kind;
  s.exhausted = ladder_.exhausted();
  s.down = down_;
  s.repairing = ladder_.repairing();
  s.idle = parts_.session.idle(now);
  s.counters = counters_;
  return s;
}

}  // namespace qorv::quantum::device
