// A work-pending signal between producers on any thread and one consumer:
// the first wake() after the consumer cleared the flag calls the waker once;
// further wakes before the next clear() cost an atomic exchange only, so a
// burst of events costs one wake message.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace qorv::core {

class WakeSignal {
 public:
  void wake();
  // The consumer took the pending work; the next wake calls the waker again.
  void clear() { pending_.store(false, std::memory_order_release); }
  bool pending() const { return pending_.load(std::memory_order_acquire); }
  // Installs (or with an empty function removes) the waker.
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::function<void()> waker_;
};

}  // namespace qorv::core
