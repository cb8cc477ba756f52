/*
 * Coalesces wakeups: only the call that turns pending_ from false to true runs the waker, under
 * mu_.
 */
#include "qorv-core/wake.hpp"

namespace qorv::core {

void WakeSignal::wake() {
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard l(mu_);
  if (waker_) waker_();
}

void WakeSignal::set_waker(std::function<void()> waker) {
  std::lock_guard l(mu_);
  waker_ = std::move(waker);
}

}  // namespace qorv::core
