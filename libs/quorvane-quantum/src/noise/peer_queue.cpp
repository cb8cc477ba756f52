// A peer tunnel's queued packets, released on a session that may carry them.
#include <vector>

#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

TunnResult PeerQueue::next_queued(std::span<std::uint8_t> out) {
  PeerTunnel& t = tunnel();
  if (t.pq_mode() != PqMode::Off) {
    if (auto m = t.post_quantum().pq_step(out)) return TunnResult::write(*m, false);
  }
  if (queue_.empty()) return TunnResult::done();
  if (t.sessions().can_send() && !t.sessions().usable_for_data()) return TunnResult::done();
  std::vector<std::uint8_t> packet = queue_.take();
  auto msg = t.sending().encapsulate(packet, out);
  if (!msg) {
    queue_.put_back(std::move(packet));
    return TunnResult::done();
  }
  return TunnResult::write(*msg, false);
}

}  // namespace qorv::quantum
