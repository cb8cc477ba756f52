// Packets a peer holds until a session can carry them: at most 256, in the
// order they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qorv::quantum {

class PacketQueue {
 public:
  static constexpr std::size_t kMax = 256;

  // false when the queue is full.
  bool push(std::span<const std::uint8_t> packet) {
    if (packets_.size() >= kMax) return false;
    packets_.emplace_back(packet.begin(), packet.end());
    return true;
  }
  // The oldest packet, taken out (the queue must not be empty).
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }
  // Puts a taken packet back in front when there is room.
  void put_back(std::vector<std::uint8_t> packet) {
    if (packets_.size() <= kMax - 1) packets_.push_front(std::move(packet));
  }
  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  void clear() { packets_.clear(); }

 private:
  std::deque<std::vector<std::uint8_t>> packets_;
};

}  // namespace qorv::quantum
