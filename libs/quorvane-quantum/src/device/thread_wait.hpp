// Waiting for another data-path thread: a short poll, then a futex sleep
// that the other side wakes only when someone sleeps. Unlike
// std::atomic::wait, the poll never yields the core (a sched_yield per
// wait, several per batch, showed in the profiles as system time), and a
// notify with no sleeper costs no system call.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace qorv::quantum::device::detail {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Returns once `value` differs from `seen` (it may have changed already):
// `spins` polls, then sleeps counted in `sleepers`.
inline void wait_change(std::atomic<std::uint32_t>& value, std::atomic<std::uint32_t>& sleepers, std::uint32_t seen,
                        int spins) {
  for (int i = 0; i < spins; ++i) {
    if (value.load(std::memory_order_acquire) != seen) return;
    relax();
  }
  // Announced before the last look, so a change made meanwhile is either
  // seen here or wakes the futex.
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (value.load(std::memory_order_seq_cst) == seen) futex_wait(value, seen);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// After a change of `value` made with seq_cst order: wakes its sleepers, if
// any.
inline void notify_change(std::atomic<std::uint32_t>& value, std::atomic<std::uint32_t>& sleepers) {
  if (sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(value, INT_MAX);
}

}  // namespace qorv::quantum::device::detail
