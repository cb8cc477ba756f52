// A peer tunnel's packets waiting for a session that may carry them, and
// their release once one exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvane-quantum/noise/packet_queue.hpp"
#include "quorvane-quantum/noise/result.hpp"

namespace qorv::quantum {

class PeerTunnel;

class PeerQueue {
 public:
  static constexpr std::size_t kMaxQueued = PacketQueue::kMax;

  // Queues a packet until a usable session exists (at most 256; false when full).
  bool queue_packet(std::span<const std::uint8_t> packet) { return queue_.push(packet); }
  std::size_t queued_packets() const { return queue_.size(); }
  // The next queued packet encapsulated on a usable session, or Done. A
  // post-quantum step due goes first.
  TunnResult next_queued(std::span<std::uint8_t> out);

 private:
  friend class PeerTunnel;

  PeerTunnel& tunnel();

  PacketQueue queue_;
};

}  // namespace qorv::quantum
