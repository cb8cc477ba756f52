/*
 * Runs the periodic timer pass for one peer, deciding in a fixed order whether to expire the
 * connection, retry or give up a pending handshake, start a new handshake, or send a keepalive.
 * All decisions read and update the PeerTimers stamps, flags and tallies, and one-shot flags such
 * as want_handshake and want_keepalive are cleared when they fire. A handshake attempt that runs
 * out of time clears the peer; a peer that was also silent throughout grows a dormancy back-off
 * that holds off later rekeys. Separately, ledger_due paces ledger messages with random jitter
 * drawn from a per-peer xorshift state.
 */
#include "quorvane-quantum/noise/timers.hpp"

#include <algorithm>
#include <limits>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::quantum {

using namespace timer;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

constexpr const char* kTarget = "qorv::net::noise";

std::int64_t ms(nanoseconds d) { return duration_cast<std::chrono::milliseconds>(d).count(); }

// Both initiation slots Expired, sessions and queue dropped, and no attempt
// running, so the next initiation starts a fresh attempt.
TunnResult clear_peer(PeerTunnel& t) {
  t.expire();
  t.timers().attempt_started.reset();
  return TunnResult::err(TunnelError::ConnectionExpired);
}

// An empty initiation means nothing has to be sent this pass, which is reported as done rather
// than as an error. The caller's flag is set only when a message is actually written.
TunnResult forced_initiation(PeerTunnel& t, std::span<std::uint8_t> out, bool* initiation) {
  auto msg = t.handshake().write_initiation(out, true);
  if (!msg) return TunnResult::err(msg.error());
  if (msg->empty()) return TunnResult::done();
  if (initiation) *initiation = true;
  return TunnResult::write(*msg, false);
}

// Dormancy back-off after the n-th give-up in a row (n >= 2):
// 90 s x 2^(n-1), at most 450 s.
nanoseconds dormancy_backoff(std::uint32_t n) {
  // The shift is capped at 8, so the factor never exceeds 256 and the shift cannot overflow;
  // kDormancyCap then bounds the result. For example, n 3 gives shift 2, four steps, then the cap
  // is applied.
  std::uint32_t shift = std::min<std::uint32_t>(n - 1, 8);
  return std::min<nanoseconds>(kDormancyStep * (1u << shift), kDormancyCap);
}

}  // namespace

bool handshake_in_flight(const PeerTunnel& t) {
  return t.handshake().state() == HandshakeState::InitSent || t.handshake().state() == HandshakeState::InitSentPq;
}

namespace {

// The handshake attempt ran out of time: the peer is cleared, and a peer
// that stayed silent through it backs off as dormant.
TunnResult give_up_attempt(PeerTunnel& t, Instant now, nanoseconds silence) {
  PeerTimers& tm = t.timers();
  const std::string& peer = t.label();
  // The peer was heard within the attempt period, so it is reachable and not dormant: the streak
  // resets and no back-off is set.
  if (silence < kRekeyAttemptTime) {
    tm.dormancy_count = 0;
    tm.not_before.reset();
    QORV_INFO(kTarget, "Connection expired (handshake retries exhausted)", {"peer", peer},
              {"reason", "rekey_attempt_time"});
    return clear_peer(t);
  }
  // Saturates instead of wrapping, so a very long streak stays dormant and never falls back to
  // count 1.
  if (tm.dormancy_count != std::numeric_limits<std::uint32_t>::max()) ++tm.dormancy_count;
  const std::uint32_t n = tm.dormancy_count;
  // The first silent give-up clears the peer without back-off; dormancy starts from the second in
  // a row.
  if (n == 1) {
    QORV_INFO(kTarget, "Connection expired (handshake retries exhausted)", {"peer", peer},
              {"reason", "rekey_attempt_time"});
    return clear_peer(t);
  }
  const nanoseconds backoff = dormancy_backoff(n);
  tm.not_before = now + backoff;
  QORV_INFO(kTarget, "Connection expired (dormant peer, backed-off attempt)", {"peer", peer},
            {"reason", "rekey_attempt_time"}, {"give_ups", n}, {"backoff_ms", ms(backoff)});
  // Counted once per streak, when the peer first turns dormant.
  if (n == 2) {
    ++tm.tally.dormant_transitions;
    QORV_INFO(kTarget, "Peer dormant (long-offline) \u2014 backing off rekey attempts", {"peer", peer});
  }
  return clear_peer(t);
}

// A handshake of this side is outstanding: give up, retry, or wait.
TunnResult attempt_step(PeerTunnel& t, Instant now, nanoseconds silence, std::span<std::uint8_t> out,
                        bool* initiation) {
  PeerTimers& tm = t.timers();
  // Falls back to last_handshake_started when no explicit attempt start was recorded.
  const Instant started = tm.attempt_started.value_or(tm.last_handshake_started);
  if (now - started >= kRekeyAttemptTime) return give_up_attempt(t, now, silence);
  if (now - tm.last_initiation_sent >= kRekeyTimeout + t.handshake().retry_jitter()) {
    QORV_DEBUG(kTarget, "Handshake did not complete after 5 seconds (+jitter), retrying", {"peer", t.label()},
               {"reason", "rekey_timeout"}, {"jitter_ms", ms(t.handshake().retry_jitter())});
    return forced_initiation(t, out, initiation);
  }
  return TunnResult::done();
}

// Why a session's age asks for a new handshake (nullptr: it does not).
// `responder_rekey` tells that the responder asks, which is spaced apart.
const char* age_rekey_reason(PeerTunnel& t, Instant now, nanoseconds session_age, bool& responder_rekey) {
  PeerTimers& tm = t.timers();
  const std::string& peer = t.label();
  responder_rekey = false;
  const bool sent_since = tm.last_data_sent > tm.session_established;
  const bool received_since = tm.last_data_received > tm.session_established;
  if (tm.session_initiator) {
    if (sent_since && session_age >= kRekeyAfterTime) {
      const char* reason = "rekey_after_time_on_send";
      QORV_DEBUG(kTarget, "Refreshing handshake (rekey_after_time)", {"peer", peer}, {"reason", reason});
      return reason;
    }
    // The threshold lets a rekey finish, taking a keepalive period plus a retry timeout, before
    // the session reaches the reject age.
    if (received_since && session_age >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      const char* reason = "reject_after_time_on_receive";
      QORV_DEBUG(kTarget, "Refreshing handshake (reject_after_time)", {"peer", peer}, {"reason", reason});
      return reason;
    }
    return nullptr;
  }
  if (!received_since || session_age < kRekeyAfterTime) return nullptr;
  const char* why = nullptr;
  // A responder rekeys an aged session only if data arrived recently, or if packets are queued on
  // a session still younger than the reject age.
  if (now - tm.last_data_received < kRecentData)
    why = "responder_rekey_on_aging_session";
  else if (session_age < kRejectAfterTime && t.queue().queued_packets() > 0)
    why = "responder_rekey_on_halfopen_session";
  if (!why) return nullptr;
  // Suppressed rekeys do not update last_responder_rekey; only a rekey that is actually started
  // does, in rekey_reason.
  if (tm.last_responder_rekey && now - *tm.last_responder_rekey < kResponderRekeySpacing) {
    ++tm.tally.responder_rekeys_suppressed;
    QORV_DEBUG(kTarget, "Responder rekey suppressed (spacing floor)", {"peer", peer},
               {"reason", "responder_rekey_suppressed"});
    return nullptr;
  }
  responder_rekey = true;
  return why;
}

// No handshake in flight and no dormancy holding back: why this pass starts
// one (nullptr: it does not).
const char* rekey_reason(PeerTunnel& t, Instant now, nanoseconds session_age, nanoseconds silence) {
  PeerTimers& tm = t.timers();
  const std::string& peer = t.label();
  bool responder_rekey = false;
  // Only the age-based reason can be deferred below; the keepalive-timeout and message-count
  // reasons are added afterwards and are never deferred.
  const char* reason = age_rekey_reason(t, now, session_age, responder_rekey);

  // Crossed recovery: when both sides would start a handshake at once,
  // the side with the lower static key goes first.
  if (reason && !(t.handshake().own_public() < t.handshake().peer_public()) && tm.last_initiation_received &&
      duration_cast<std::chrono::seconds>(now - *tm.last_initiation_received) < kCrossedInitWindow) {
    ++tm.tally.crossed_init_deferrals;
    QORV_DEBUG(kTarget, "Deferring recovery INIT to designated (lower-pubkey) peer", {"peer", peer},
               {"reason", "crossed_init_deferred"}, {"wanted", reason});
    reason = nullptr;
    responder_rekey = false;
  }
  if (responder_rekey) {
    tm.last_responder_rekey = now;
    ++tm.tally.responder_rekeys;
    QORV_DEBUG(kTarget, "Responder refreshing handshake (aging session)", {"peer", peer}, {"reason", reason});
  }

  // We sent data but have heard nothing since, for a keepalive period plus a retry timeout.
  // Clearing want_handshake makes this fire once until the flag is set again.
  if (tm.last_packet_received < tm.last_data_sent && silence >= kKeepaliveTimeout + kRekeyTimeout &&
      tm.want_handshake) {
    tm.want_handshake = false;
    if (!reason) {
      reason = "keepalive_plus_rekey_timeout";
      QORV_DEBUG(kTarget, "Retrying handshake (keepalive+rekey timeout)", {"peer", peer}, {"reason", reason});
    }
  }

  // Fires once per session, keyed by its serial, so a session held at the ceiling does not restart
  // handshakes on every pass.
  if (auto s = t.sessions().current_session();
      s && s->sending_counter() >= TransportSession::kRekeyAfterMessages && tm.message_rekey_session != s->serial()) {
    tm.message_rekey_session = s->serial();
    ++tm.tally.message_count_rekeys;
    reason = "rekey_after_messages";
    QORV_DEBUG(kTarget, "Refreshing handshake (message-count ceiling)", {"peer", peer}, {"reason", reason});
  }
  return reason;
}

// Whether this pass owes the peer a keepalive.
bool keepalive_due(PeerTunnel& t, Instant now, const TickOptions& options) {
  PeerTimers& tm = t.timers();
  const std::string& peer = t.label();
  // The passive keepalive answers received data that we have not answered with any packet for a
  // keepalive period; want_keepalive limits it to one per arming.
  bool keepalive = false;
  if (tm.last_data_received > tm.last_packet_sent && now - tm.last_packet_sent >= kKeepaliveTimeout &&
      tm.want_keepalive) {
    tm.want_keepalive = false;
    keepalive = true;
    QORV_DEBUG(kTarget, "Sending keepalive packet", {"peer", peer}, {"reason", "keepalive_timeout"});
  }
  if (options.persistent_keepalive > 0 &&
      now - tm.last_persistent_keepalive >= std::chrono::seconds(options.persistent_keepalive)) {
    tm.last_persistent_keepalive = now;
    keepalive = true;
    QORV_DEBUG(kTarget, "Sending persistent keepalive packet", {"peer", peer}, {"reason", "persistent_keepalive"});
  }
  if (options.own_mapping_keepalive) {
    auto s = t.sessions().current_session();
    // Limited to a current session younger than the reject age, and sent only after
    // kOwnMappingKeepalive with no packet out.
    if (s && now - s->established() < kRejectAfterTime && now - tm.last_packet_sent >= kOwnMappingKeepalive) {
      keepalive = true;
      QORV_DEBUG(kTarget, "Sending keepalive packet", {"peer", peer}, {"reason", "own_mapping_keepalive"});
    }
  }
  return keepalive;
}

}  // namespace

TunnResult tick_peer(PeerTunnel& t, std::span<std::uint8_t> out, const TickOptions& options, bool* initiation) {
  if (initiation) *initiation = false;
  const Instant now = t.now();
  PeerTimers& tm = t.timers();

  // Old sessions are dropped before any check, so the current-session lookups below only see live
  // ones.
  t.sessions().expire_sessions(kRejectAfterTime);
  if (t.handshake().state() == HandshakeState::Expired) return TunnResult::err(TunnelError::ConnectionExpired);

  const CookieState& cookie = t.handshake().cookie_state();
  if (cookie.cookie && now - cookie.received >= kCookieLifetime) t.handshake().drop_cookie();

  const nanoseconds session_age = now - tm.session_established;
  const nanoseconds silence = now - tm.last_packet_received;
  // Both must hold: an old session that still carries traffic, or a new session, keeps the
  // connection.
  if (session_age >= kConnectionExpiry && silence >= kConnectionExpiry) {
    QORV_INFO(kTarget, "Connection expired (no traffic in 540s)", {"peer", t.label()},
              {"reason", "reject_after_time_x3"}, {"session_age_ms", ms(session_age)}, {"silence_ms", ms(silence)});
    return clear_peer(t);
  }

  // While our handshake is pending, no new rekey or keepalive is considered in this pass.
  if (handshake_in_flight(t)) return attempt_step(t, now, silence, out, initiation);

  // Dormancy blocks only the rekey path. rekey_reason is not called then, so its flag clearing and
  // tallies also wait; keepalives still go out.
  const bool dormant = tm.not_before && *tm.not_before > now;
  if (!dormant && rekey_reason(t, now, session_age, silence)) return forced_initiation(t, out, initiation);

  if (keepalive_due(t, now, options)) {
    if (auto msg = t.sending().encapsulate({}, out)) return TunnResult::write(*msg, false);
  }
  return TunnResult::done();
}

// Xorshift64 step with shifts 13, 7 and 17, returning the upper 32 bits. A zero state stays zero
// forever, which is why ledger_due never seeds with zero.
std::uint32_t ledger_pacing_next(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<std::uint32_t>(x >> 32);
}

bool ledger_due(PeerTunnel& t, const LedgerPeer& peer) {
  const Instant now = t.now();
  PeerTimers& tm = t.timers();

  // A responder waits for the initiator's first ledger before it sends its
  // own, but not for ever.
  if (!peer.mesh && !peer.ledger_received && !tm.session_initiator) {
    // With a usable session, the hold-off is set once and then expires. With no session and no
    // handshake of ours pending, nothing is sent; a pending handshake falls through to normal
    // pacing.
    if (t.sessions().can_send()) {
      if (!tm.ledger_holdoff) tm.ledger_holdoff = now + kLedgerResponderHoldOff;
      if (now < *tm.ledger_holdoff) return false;
    } else if (!handshake_in_flight(t)) {
      return false;
    }
  }

  // Data stamps still at the creation time mean no data went that way yet.
  const bool received_any = tm.last_data_received > tm.created;
  const bool sent_any = tm.last_data_sent > tm.created;
  // A peer that has not yet sent or received data either way counts as busy, so it gets the
  // shorter spacing.
  const bool busy = !received_any || !sent_any || now - tm.last_data_received < kRecentData ||
                    now - tm.last_data_sent < kRecentData;

  if (tm.ledger_pacing_state == 0) {
    tm.ledger_pacing_state = crypto::random_u64();
    if (tm.ledger_pacing_state == 0) tm.ledger_pacing_state = kLedgerSeedFallback;
  }
  // The draw falls in [0, half), so the next ledger lands between half a spacing and a full
  // spacing from now.
  auto draw = [&](nanoseconds spacing) {
    const auto half = static_cast<std::uint64_t>(spacing.count() / 2);
    return nanoseconds(static_cast<std::int64_t>(ledger_pacing_next(tm.ledger_pacing_state) % half));
  };

  if (tm.next_ledger && *tm.next_ledger > now) {
    // When traffic turns busy, a deadline set under the idle spacing is pulled in to the busy
    // spacing; deadlines already closer are left alone.
    if (busy && *tm.next_ledger - now > kLedgerBusySpacing)
      tm.next_ledger = now + (nanoseconds(kLedgerBusySpacing) - draw(kLedgerBusySpacing));
    return false;
  }
  const nanoseconds spacing = busy ? nanoseconds(kLedgerBusySpacing) : nanoseconds(kLedgerIdleSpacing);
  tm.next_ledger = now + (spacing - draw(spacing));
  return true;
}

}  // namespace qorv::quantum
