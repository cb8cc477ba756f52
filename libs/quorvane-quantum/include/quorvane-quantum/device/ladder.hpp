// The MTU ladder: padded probes of a ladder of sizes, three of each, that
// the peer echoes; the sizes whose probes all came back decide how large an
// inner packet may be. A size found twice, ten minutes apart, becomes the
// device's applied MTU. Every peer function is called with the peer locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quorvane-quantum/device/peer.hpp"
#include "quorvane-quantum/device/timers.hpp"

namespace qorv::quantum::device {

// The device's applied MTU and the candidate that leads to it.
class AppliedMtu {
 public:
  struct Applied {
    std::uint16_t size = 0;
    Key32 peer{};
  };
  // A peer's ladder settled at `size` at `now`.
  void settled(std::uint16_t size, const Key32& peer, Instant now);
  std::optional<Applied> applied() const;
  std::optional<std::uint16_t> candidate() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint16_t, Instant>> candidate_;
  std::optional<Applied> applied_;
};

// Starts the ladder from `size` (a running ladder is left alone).
void start_ladder(Peer& peer, std::uint16_t size);
// The timer pass's step; `settled` is told of a result in state Limited.
void ladder_tick(const Device& device, Peer& peer, const TimerSend& send, AppliedMtu& applied);
// A probe reply: true when it matched a probe still waiting for one.
bool ladder_ack(Peer& peer, std::uint32_t id);
void reset_ladder(Peer& peer);
// "running", "limited:1340", ...; empty while not started.
std::string ladder_state_name(const MtuLadder& ladder);

}  // namespace qorv::quantum::device
