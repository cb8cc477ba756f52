// A peer tunnel's keypair set: which session is installed where, which one
// sends, and which may carry user data under the post-quantum mode.
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/noise/handshake.hpp"

namespace qorv::quantum {

namespace {
constexpr const char* kSessionsTarget = "qorv::net::noise";
}  // namespace

void PeerTunnel::install_session(std::shared_ptr<TransportSession> s, bool initiator) {
  const Instant now = s->established();
  sessions_.install(std::move(s), initiator);
  timers_.session_established = now;
  timers_.session_initiator = initiator;
  timers_.last_handshake_wall = wall_now(*clock_);
  timers_.not_before.reset();
  timers_.dormancy_count = 0;
}

bool PeerTunnel::usable_for_data(const TransportSession& s) const {
  switch (s.tag()) {
    case PskTag::Control: return false;
    case PskTag::PostQuantum: return true;
    case PskTag::Static:
      switch (pq_mode_) {
        case PqMode::Off: return true;
        case PqMode::Respond: return s.data_received.load(std::memory_order_relaxed);
        case PqMode::Require: return false;
      }
      return false;
    case PskTag::Empty: return false;
  }
  return false;
}

std::shared_ptr<TransportSession> PeerTunnel::current_session() const { return sessions_.current(); }

bool PeerTunnel::can_send() const {
  auto s = current_session();
  return s && s->can_send();
}

bool PeerTunnel::usable_for_data() const {
  auto s = current_session();
  return s && usable_for_data(*s);
}

void PeerTunnel::choose_current(std::size_t slot) {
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
  QORV_DEBUG(kSessionsTarget, "Switched to new session", {"peer", label_}, {"index", fresh->local_index()});
}

void PeerTunnel::expire() {
  expire_initiations();
  sessions_.clear();
  queue_.clear();
}

void PeerTunnel::expire_sessions(std::chrono::nanoseconds max_age) {
  Instant now = boot_now(*clock_);
  for (std::size_t i = 0; i < kSessionSlots; ++i) {
    const auto& s = sessions_.in_slot(i);
    if (s && now - s->established() > max_age) {
      QORV_DEBUG(kSessionsTarget, "Session expired", {"peer", label_}, {"index", s->local_index()});
      sessions_.drop(i);
    }
  }
}

}  // namespace qorv::quantum
