// The core's own time: the host's (boot) times handed in, never going back
// even when the host's clock does, and the offset to Unix time for what is
// saved and for report days.
#pragma once

#include <cstdint>

#include "qorv-core/clock.hpp"

namespace qorv::access {

class CoreTime {
 public:
  explicit CoreTime(std::int64_t built_at) : last_(built_at) {}

  // Host time into core time, which never goes back.
  std::int64_t advance(std::int64_t host_ms) {
    const std::int64_t c = core::saturating_add(host_ms, offset_);
    if (c < last_) {
      offset_ = core::saturating_sub(last_, host_ms);
      return last_;
    }
    last_ = c;
    return c;
  }
  std::int64_t now() const { return last_; }
  std::int64_t from_host(std::int64_t host_ms) const { return core::saturating_add(host_ms, offset_); }
  std::int64_t to_host(std::int64_t at) const { return core::saturating_sub(at, offset_); }

  // Unix ms minus core time.
  std::int64_t wall_offset() const { return wall_offset_; }
  void set_wall_offset(std::int64_t offset) { wall_offset_ = offset; }
  std::int64_t wall(std::int64_t at) const { return core::saturating_add(at, wall_offset_); }

 private:
  std::int64_t offset_ = 0;
  std::int64_t last_ = 0;
  std::int64_t wall_offset_ = 0;
};

}  // namespace qorv::access
