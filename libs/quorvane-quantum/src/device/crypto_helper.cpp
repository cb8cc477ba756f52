#include "quorvane-quantum/device/crypto_helper.hpp"

#include <linux/futex.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device {

namespace {
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls before sleeping (a pause is some 20 ns): batches of one busy flow
// follow each other within tens of microseconds, and a sleep and a wake-up
// cost about as much, more on a virtual machine. The helper polls for the
// next batch for about 80 µs; the caller polls for a helper still inside a
// batch for about 20 µs.
constexpr int kIdleSpins = 4000;
constexpr int kJoinSpins = 1000;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool CryptoHelper::wanted(unsigned workers) {
  const char* v = std::getenv("QV_CRYPTO_HELPER");
  if (v != nullptr && std::strcmp(v, "0") == 0) return false;
  if (v != nullptr && std::strcmp(v, "1") == 0) return true;
  return std::thread::hardware_concurrency() >= 2 * workers;
}

CryptoHelper::CryptoHelper() {
  thread_ = std::thread([this] { helper_main(); });
  pthread_setname_np(thread_.native_handle(), "qorv-quantum-c");
}

CryptoHelper::~CryptoHelper() {
  stop_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(generation_);
  thread_.join();
}

void CryptoHelper::work() {
  while (true) {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    fn_(ctx_, i);
  }
}

void CryptoHelper::run_erased(std::size_t count, Fn fn, void* ctx) {
  // No helper is inside (the last batch waited for it), so these plain
  // stores are seen by whoever enters through the gate below.
  ++shared_batches_;
  count_ = count;
  fn_ = fn;
  ctx_ = ctx;
  next_.store(0, std::memory_order_relaxed);
  gate_.store(kOpen, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (helper_sleeping_.load(std::memory_order_seq_cst)) futex_wake(generation_);

  work();

  // Close the gate; a helper already inside finishes the items it took.
  std::uint32_t g = gate_.fetch_and(~kOpen, std::memory_order_seq_cst) & ~kOpen;
  for (int spin = 0; g != 0; ++spin) {
    if (spin < kJoinSpins) {
      relax();
    } else {
      caller_sleeping_.store(1, std::memory_order_seq_cst);
      g = gate_.load(std::memory_order_seq_cst);
      if (g != 0) futex_wait(gate_, g);
      caller_sleeping_.store(0, std::memory_order_relaxed);
    }
    g = gate_.load(std::memory_order_acquire);
  }
}

void CryptoHelper::helper_main() {
  // Not a fresh load: a batch or the stop may already have been published
  // before this thread got to run.
  std::uint32_t seen = 0;
  while (true) {
    for (int spin = 0;; ++spin) {
      std::uint32_t g = generation_.load(std::memory_order_acquire);
      if (g != seen) {
        seen = g;
        break;
      }
      if (spin < kIdleSpins) {
        relax();
        continue;
      }
      // Announce the sleep before the last look, so a batch published
      // meanwhile either is seen here or wakes the futex.
      helper_sleeping_.store(1, std::memory_order_seq_cst);
      if (generation_.load(std::memory_order_seq_cst) == seen) futex_wait(generation_, seen);
      helper_sleeping_.store(0, std::memory_order_relaxed);
      spin = 0;
    }
    if (stop_.load(std::memory_order_acquire)) {
      OPENSSL_thread_stop();  // before the join returns, not after
      return;
    }
    // Enter only a batch that is still open.
    std::uint32_t g = gate_.load(std::memory_order_acquire);
    bool entered = false;
    while (g & kOpen) {
      if (gate_.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        entered = true;
        break;
      }
    }
    if (!entered) continue;
    work();
    if (gate_.fetch_sub(1, std::memory_order_seq_cst) == 1 && caller_sleeping_.load(std::memory_order_seq_cst))
      futex_wake(gate_);
  }
}

}  // namespace qorv::quantum::device
