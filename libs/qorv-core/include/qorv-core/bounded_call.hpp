// A call on a thread of its own that the caller waits for only so long:
//
//   auto r = qorv::core::call_within<int>("qorv-resolve", [] { return 42; }, 2s);
//   if (!r) { /* BoundedCallError::timed_out or spawn_failed */ }
//
// A thread that outlives the wait is not waited for; its result is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qorv-core/thread.hpp"

namespace qorv::core {

enum class BoundedCallError : std::uint8_t { spawn_failed, timed_out };

template <typename T>
std::expected<T, BoundedCallError> call_within(std::string name, std::function<T()> fn, std::chrono::milliseconds budget) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto slot = std::make_shared<Slot>();
  auto spawned = spawn(std::move(name), [slot, fn = std::move(fn)] {
    auto r = fn();
    std::lock_guard l(slot->mu);
    slot->result.emplace(std::move(r));
    slot->cv.notify_all();
  });
  if (!spawned) return std::unexpected(BoundedCallError::spawn_failed);
  spawned->detach();
  std::unique_lock l(slot->mu);
  if (!slot->cv.wait_for(l, budget, [&] { return slot->result.has_value(); }))
    return std::unexpected(BoundedCallError::timed_out);
  return std::move(*slot->result);
}

}  // namespace qorv::core
