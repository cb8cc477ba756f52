#include "quorvane-quantum/device/crypto_helper.hpp"

#include <linux/futex.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

namespace {
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls before sleeping (a pause is some 20 to 40 ns). One pool thread at a
// time polls for the next batch, for some 5 to 10 µs, and calls the others
// when there is work for them; the rest sleep, and nothing polls once the
// traffic stops. A longer poll (it was 80 µs) caught more batches awake, but
// on a busy machine it cost more CPU than the sharing saved: a worker now
// fills its next batch while the pool seals the last, so a thread that
// finishes one finds the next open most of the time without polling. The
// caller polls for a thread still inside its batch for some 20 µs.
constexpr int kIdleSpins = 250;
constexpr int kJoinSpins = 1000;
// A thread that joins a batch calls one more while at least twice this many
// messages are left.
constexpr std::size_t kItemsPerThread = 8;

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A non-negative decimal environment value, or -1.
long env_count(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  auto n = parse_unsigned(v, 1024);
  return n ? static_cast<long>(*n) : -1;
}
}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

unsigned CryptoPool::wanted() {
  if (long n = env_count("QV_CRYPTO_THREADS"); n >= 0) return static_cast<unsigned>(n);
  const char* v = std::getenv("QV_CRYPTO_HELPER");
  if (v != nullptr && std::strcmp(v, "0") == 0) return 0;
  // Every core but one: the threads sleep unless a batch wants them, and
  // with one busy peer most workers sit idle while one reads everything, so
  // the pool must be able to reach their cores too.
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned spare = cores > 1 ? cores - 1 : 0;
  if (v != nullptr && std::strcmp(v, "1") == 0) return std::max(spare, 1u);
  return spare;
}

CryptoPool::CryptoPool(unsigned threads, unsigned lanes)
    : lanes_(std::make_unique<Lane[]>(std::max(lanes, 1u))), lane_count_(std::max(lanes, 1u)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { thread_main(i); });
    // The kernel keeps 15 bytes of a name: "qorv-quantum-c" and one digit.
    std::string name = "qorv-quantum-c" + (i < 10 ? std::to_string(i) : std::string());
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

CryptoPool::~CryptoPool() {
  stop_.store(true, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(generation_, INT_MAX);
  for (auto& t : threads_) t.join();
}

void CryptoPool::work(Lane& lane) {
  while (true) {
    std::size_t i = lane.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= lane.count) return;
    lane.fn(lane.ctx, i);
  }
}

void CryptoPool::run(unsigned lane, std::size_t count, Fn fn, void* ctx) {
  start(lane, count, fn, ctx);
  finish(lane);
}

void CryptoPool::start(unsigned lane_index, std::size_t count, Fn fn, void* ctx) {
  Lane& lane = lanes_[lane_index % lane_count_];
  // No pool thread is inside this lane (its last batch waited for them), so
  // these plain stores are seen by whoever enters through the gate below.
  lane.count = count;
  lane.fn = fn;
  lane.ctx = ctx;
  lane.next.store(0, std::memory_order_relaxed);
  lane.gate.store(kOpen, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  // One thread is called: a polling one, else a sleeper. A thread that
  // finds enough work left calls the next (see help), so only as many
  // threads join as arrive in time to find work; on a machine without free
  // cores the late ones find none and stop calling.
  if (spinners_.load(std::memory_order_seq_cst) == 0 && sleepers_.load(std::memory_order_seq_cst) != 0)
    futex_wake(generation_, 1);
}

void CryptoPool::finish(unsigned lane_index) {
  Lane& lane = lanes_[lane_index % lane_count_];
  work(lane);

  // Close the gate; a thread already inside finishes the items it took.
  std::uint32_t g = lane.gate.fetch_and(~kOpen, std::memory_order_seq_cst) & ~kOpen;
  for (int spin = 0; g != 0; ++spin) {
    if (spin < kJoinSpins) {
      relax();
    } else {
      lane.caller_sleeping.store(1, std::memory_order_seq_cst);
      g = lane.gate.load(std::memory_order_seq_cst);
      if (g != 0) futex_wait(lane.gate, g);
      lane.caller_sleeping.store(0, std::memory_order_relaxed);
    }
    g = lane.gate.load(std::memory_order_acquire);
  }
}

bool CryptoPool::help(unsigned first) {
  bool ran = false;
  for (std::size_t k = 0; k < lane_count_; ++k) {
    Lane& lane = lanes_[(first + k) % lane_count_];
    // Enter only a batch that is still open.
    std::uint32_t g = lane.gate.load(std::memory_order_acquire);
    bool entered = false;
    while (g & kOpen) {
      if (lane.gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        entered = true;
        break;
      }
    }
    if (!entered) continue;
    if (std::size_t next = lane.next.load(std::memory_order_relaxed); next < lane.count) {
      if (lane.count - next >= 2 * kItemsPerThread && sleepers_.load(std::memory_order_seq_cst) != 0)
        futex_wake(generation_, 1);
      work(lane);
      ran = true;
    }
    if (lane.gate.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        lane.caller_sleeping.load(std::memory_order_seq_cst))
      futex_wake(lane.gate, 1);
  }
  return ran;
}

void CryptoPool::thread_main(unsigned self) {
  while (true) {
    // Read before looking at the lanes: a batch opened after this read
    // changes the generation, so the wait below cannot miss it.
    std::uint32_t seen = generation_.load(std::memory_order_seq_cst);
    if (stop_.load(std::memory_order_acquire)) break;
    // Threads start their look at different lanes, spreading over the
    // batches of several workers.
    if (help(self)) continue;
    if (spinners_.fetch_add(1, std::memory_order_seq_cst) == 0) {
      for (int spin = 0; spin < kIdleSpins; ++spin) {
        relax();
        if (generation_.load(std::memory_order_acquire) != seen) break;
      }
    }
    // A batch opened while this thread counted as polling called nobody:
    // the look at the generation below, after the count drops, sees it.
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    if (generation_.load(std::memory_order_acquire) != seen) continue;
    // Announce the sleep before the last look, so a batch opened meanwhile
    // either is seen here or wakes the futex.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (generation_.load(std::memory_order_seq_cst) == seen) futex_wait(generation_, seen);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  OPENSSL_thread_stop();  // before the join returns, not after
}

CryptoHelper::CryptoHelper(unsigned threads) : pool_(std::make_shared<CryptoPool>(threads, 1)) {}

CryptoHelper::CryptoHelper(std::shared_ptr<CryptoPool> pool, unsigned lane) : pool_(std::move(pool)), lane_(lane) {}

}  // namespace qorv::quantum::device
