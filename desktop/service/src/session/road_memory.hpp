// What the session remembers of the roads of the network it runs on: how
// long the engine's multipath link found UDP policed there, or that it had
// to move to a stream road, so that the next attach goes to the carrier
// road first instead of waiting for UDP to fail again.
//
// The memory here lives as long as the process and knows one network (the
// current one); the carrier memory that keys it by network and keeps it on
// disk replaces it behind the same two calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "qorv-core/clock.hpp"

namespace qorv::service::session {

class RoadMemory {
 public:
  explicit RoadMemory(const core::Clock& clock) : clock_(clock) {}
  // The road driver's thread: the link found UDP policed for `seconds`.
  void mark_udp_policed(std::uint64_t seconds);
  // The road driver's thread: the link now sends on a road of this kind. A
  // stream road means UDP did not get through: held for an hour, as the
  // link's own first hold.
  void note_current(bool stream_road);
  // At attach: the policed hold still left, if any.
  std::optional<std::chrono::nanoseconds> udp_policed_left() const;

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<core::MonoTime> policed_until_;
};

}  // namespace qorv::service::session
