// A peer's keypair set: eight transport-session slots, filled by the low
// bits of each session's local index, and which of them sends.
//
// Sessions are shared pointers so that senders may seal on a session outside
// the owning peer's mutex; everything else here runs under that mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quorvane-quantum/noise/clock.hpp"
#include "quorvane-quantum/noise/session.hpp"

namespace qorv::quantum {

class SessionSet {
 public:
  static constexpr std::size_t kSlots = 8;

  // The session in a slot (`slot` below kSlots), empty when none.
  const std::shared_ptr<TransportSession>& in_slot(std::size_t slot) const { return slots_[slot]; }
  static std::size_t slot_of(std::uint32_t local_index) { return local_index % kSlots; }
  // The session that holds `local_index`, if any.
  std::shared_ptr<TransportSession> by_index(std::uint32_t local_index) const {
    const auto& s = slots_[slot_of(local_index)];
    return s && s->local_index() == local_index ? s : nullptr;
  }

  std::optional<std::size_t> current_slot() const { return current_; }
  std::shared_ptr<TransportSession> current() const { return current_ ? slots_[*current_] : nullptr; }
  void set_current(std::size_t slot) { current_ = slot; }

  // Puts a session into its slot. A responder's session that replaces the
  // current one leaves no session current: it is not confirmed yet and
  // must not take over sending by accident.
  void install(std::shared_ptr<TransportSession> s, bool initiator) {
    const std::size_t slot = slot_of(s->local_index());
    if (current_ && *current_ == slot && slots_[slot] && !initiator) current_.reset();
    slots_[slot] = std::move(s);
  }
  // Drops the session in `slot`.
  void drop(std::size_t slot) {
    slots_[slot].reset();
    if (current_ && *current_ == slot) current_.reset();
  }
  void clear() {
    for (auto& s : slots_) s.reset();
    current_.reset();
  }

  // Serial numbers tell sessions apart across slot reuse.
  std::uint64_t next_serial() { return ++serial_; }

  auto begin() const { return slots_.begin(); }
  auto end() const { return slots_.end(); }

 private:
  std::array<std::shared_ptr<TransportSession>, kSlots> slots_{};
  std::optional<std::size_t> current_;
  std::uint64_t serial_ = 0;
};

}  // namespace qorv::quantum
