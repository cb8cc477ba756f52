// A peer tunnel's keypair set: which session is installed where, which one
// sends, and which may carry user data under the post-quantum mode.
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace {
constexpr const char* kSessionsTarget = "qorv::net::noise";
}  // namespace

// The established time is read before s is moved from. The timers are then reset as for a fresh
// handshake.
void PeerSessions::install_session(std::shared_ptr<TransportSession> s, bool initiator) {
  PeerTunnel& t = tunnel();
  const Instant now = s->established();
  sessions_.install(std::move(s), initiator);
  t.timers_.session_established = now;
  t.timers_.session_initiator = initiator;
  t.timers_.last_handshake_wall = wall_now(*t.clock_);
  t.timers_.not_before.reset();
  t.timers_.dormancy_count = 0;
}

// Control and Empty sessions never carry data and PostQuantum always does. A Static session
// carries data when the mode is off, under Respond only after its first authenticated receive, and
// never under Require.
bool PeerSessions::usable_for_data(const TransportSession& s) const {
  switch (s.tag()) {
    case PskTag::Control: return false;
    case PskTag::PostQuantum: return true;
    case PskTag::Static:
      switch (tunnel().pq_mode_) {
        case PqMode::Off: return true;
        case PqMode::Respond: return s.data_received.load(std::memory_order_relaxed);
        case PqMode::Require: return false;
      }
      return false;
    case PskTag::Empty: return false;
  }
  return false;
}

bool PeerSessions::can_send() const {
  auto s = current_session();
  return s && s->can_send();
}

bool PeerSessions::usable_for_data() const {
  auto s = current_session();
  return s && usable_for_data(*s);
}

// Switches when there is no current session or the fresh one is newer. On a tie it switches unless
// a static session would replace a control or post-quantum one. An older session wins only if it
// is post-quantum and the current one may not carry data.
void PeerSessions::choose_current(std::size_t slot) {
  if (sessions_.current_slot() == slot) return;
  const auto& fresh = sessions_.in_slot(slot);
  if (!fresh) return;
  auto cur = current_session();
  bool take = false;
  if (!cur) {
    take = true;
  } else if (fresh->established() > cur->established()) {
    take = true;
  } else if (fresh->established() == cur->established()) {
    take = !(fresh->tag() == PskTag::Static && (cur->tag() == PskTag::Control || cur->tag() == PskTag::PostQuantum));
  } else {
    take = !usable_for_data(*cur) && fresh->tag() == PskTag::PostQuantum;
  }
  if (!take) return;
  sessions_.set_current(slot);
  QORV_DEBUG(kSessionsTarget, "Switched to new session", {"peer", tunnel().label_}, {"index", fresh->local_index()});
}

// Drops each slot older than max_age, the current slot included.
void PeerSessions::expire_sessions(std::chrono::nanoseconds max_age) {
  const PeerTunnel& t = tunnel();
  Instant now = boot_now(*t.clock_);
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    const auto& s = sessions_.in_slot(i);
    if (s && now - s->established() > max_age) {
      QORV_DEBUG(kSessionsTarget, "Session expired", {"peer", t.label_}, {"index", s->local_index()});
      sessions_.drop(i);
    }
  }
}

}  // namespace qorv::quantum
