// A peer tunnel's assembly: its parts made from one configuration, and what
// touches all of them at once.
#include "quorvane-quantum/noise/peer_tunnel.hpp"

#include "quorvane-log/log.hpp"

namespace qorv::quantum {

// Every timer starts at creation, so elapsed-time checks count from construction and not from the
// clock's zero.
PeerTunnel::PeerTunnel(PeerTunnelConfig config)
    : PeerHandshake(config),
      PeerExtensions(config),
      PeerPq(std::move(config.pq_shared)),
      clock_(config.clock ? std::move(config.clock) : system_clock()),
      label_("peer(" + log::key_for_log(config.peer_public) + ")"),
      pq_mode_(config.pq_mode),
      strictness_(config.strictness) {
  hs_.wall_at_creation = wall_now(*clock_);
  hs_.boot_at_creation = boot_now(*clock_);
  Instant now = hs_.boot_at_creation;
  timers_.created = now;
  timers_.session_established = now;
  timers_.last_handshake_started = now;
  timers_.last_initiation_sent = now;
  timers_.last_packet_received = now;
  timers_.last_packet_sent = now;
  timers_.last_data_received = now;
  timers_.last_data_sent = now;
  timers_.last_persistent_keepalive = now;
  cookie_.received = now;
}

void PeerTunnel::expire() {
  expire_initiations();
  sessions_.clear();
  queue_.clear();
}

}  // namespace qorv::quantum
