/*
 * QlinkSession tracks session validity, activity and any outstanding rekey handshake.
 * QlinkKeepalive decides when the current path gets a challenge. Each challenge it sends arms a
 * deadline, and expire() clears that deadline once reached and picks the next challenge kind. The
 * kind is Confirm when the current path carried no data in the last 11 s.
 */
#include <algorithm>

#include "qlink_timing.hpp"
#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

using namespace qlink_timing;

bool QlinkSession::alive(LinkTime now) const { return last_activity_ && now - *last_activity_ <= kAlive; }

// Idle when no activity was ever recorded, or when more than 5 s have passed since the last.
bool QlinkSession::idle(LinkTime now) const { return !last_idle_activity_ || now - *last_idle_activity_ > kIdle; }

bool QlinkSession::update(bool valid, bool handshake_outstanding) {
  // Reads the stored validity and rekey timer before overwriting them. A loss is reported only
  // when the session turns invalid while a rekey had already begun.
  bool lost = valid_ && !valid && rekey_since_;
  valid_ = valid;
  handshake_outstanding_ = handshake_outstanding;
  return lost;
}

void QlinkSession::track_rekey(LinkTime now) {
  if (valid_ && handshake_outstanding_) {
    if (!rekey_since_) rekey_since_ = now;
  } else {
    rekey_since_.reset();
  }
}

LinkWhen QlinkSession::rekey_due(LinkTime now) const {
  // Once 10 s have passed, returns the time the rekey began rather than now.
  if (rekey_since_ && now - *rekey_since_ >= kRekeyResend) return rekey_since_;
  return std::nullopt;
}

LinkWhen QlinkSession::deadline() const {
  if (rekey_since_) return *rekey_since_ + kRekeyResend;
  return std::nullopt;
}

bool QlinkKeepalive::expire(LinkTime now, const QlinkPath* current) {
  if (!deadline_ || now < *deadline_) return false;
  deadline_.reset();
  // Quiet needs a current path with no data in 11 s. With no current path, the kind falls back to
  // Data.
  bool quiet = current && !(current->timing.last_data && now - *current->timing.last_data <= 11s);
  needs_confirm_ = quiet;
  if (quiet) needs_confirm_at_ = now;
  kind_ = quiet ? ChallengeKind::Confirm : ChallengeKind::Data;
  return true;
}

void QlinkKeepalive::upkeep(LinkTime now, std::uint8_t path, QlinkPath& cur, bool alive, QlinkChallenges& challenges,
                            QlinkActionQueue& actions) {
  // Nothing new is sent while an earlier challenge's deadline is still pending.
  if (deadline_) return;
  if (cur.state != QlinkPathState::Current || !cur.timing.awaiting_since) return;
  LinkTime due = answer_timeout(cur);
  // With challenges off and no data in 12 s, the wait before acting is at least 12 s.
  if (!challenges.enabled() && !(cur.timing.last_data && now - *cur.timing.last_data <= 12s))
    due = std::max<LinkTime>(due, 12s);
  if (now - *cur.timing.awaiting_since < due || !alive) return;
  if (needs_confirm_) {
    // After Confirm was chosen, the next challenge waits 12 s from the later of that choice and
    // the last challenge.
    LinkTime from = std::max(needs_confirm_at_.value_or(0s), cur.timing.last_challenge.value_or(0s));
    if (now < from + 12s) return;
  }
  if (!challenges.enabled() || !challenges.budget()) return;
  challenges.send(now, path, cur, kind_, actions);
  // A path that has answered before gets at least 1 s before the keepalive expires.
  deadline_ = now + (cur.timing.last_answer ? std::max<LinkTime>(answer_timeout(cur), 1s) : answer_timeout(cur));
}

}  // namespace qorv::quantum::device
