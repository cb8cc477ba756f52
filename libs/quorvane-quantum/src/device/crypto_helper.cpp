#include "quorvane-quantum/device/crypto_helper.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/thread_wait.hpp"
#include "qorv-core/thread.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

namespace {
using detail::futex_wait;
using detail::futex_wake;
using detail::relax;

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
// messages are left for each thread inside: a woken thread costs some
// microseconds of system time on both sides, worth it only for a share of
// some 20 µs of work or more (a 1420-byte message takes about a µs to seal).
// A transmit batch (some 45 messages at most) is sealed by one thread: the
// reader posts the next while it is sealed, so batches overlap on different
// threads anyway, and a second thread for each one cost a fifth more context
// switches and a tenth more CPU per GB on the sending side of one stream.
// A receive of hundreds takes as many threads as there are.
constexpr std::size_t kItemsPerThread = 24;
// Items a thread claims with one step of a batch's counters: each step is a
// write to a line every thread in the batch shares, so one per message made
// the threads pass that line back and forth some forty times a batch. Four
// messages are a few microseconds of work, small enough that the last
// claims still spread over the threads inside.
constexpr std::size_t kClaim = 4;

// Whether a thread inside a batch (one of `inside`) should call another to
// take part: enough is left for one more share.
bool worth_calling(std::size_t left, std::uint32_t inside) {
  return left >= 2 * kItemsPerThread * std::max<std::uint32_t>(inside, 1);
}

// A non-negative decimal environment value, or -1.
long env_count(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return -1;
  auto n = parse_unsigned(v, 1024);
  return n ? static_cast<long>(*n) : -1;
}
}  // namespace

unsigned CryptoPool::wanted() {
  if (long n = env_count("QV_CRYPTO_THREADS"); n >= 0) return static_cast<unsigned>(n);
  const char* v = std::getenv("QV_CRYPTO_HELPER");
  if (v != nullptr && std::strcmp(v, "0") == 0) return 0;
  // A quarter of the cores (one on two to seven). A busy peer's traffic
  // already keeps its reader, the receiving stages and the kernel's network
  // work busy on other cores; more pool threads spread each batch over more
  // threads, each woken for a smaller share, which cost more context
  // switches and colder caches per byte than it gained in speed. On eight
  // cores two threads carried some 9% more than three, with one TCP stream
  // or four, each side spending 6 to 12% less CPU per GB; one thread was no
  // faster than two with four streams and slower with one.
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned spare = cores > 1 ? std::max(cores / 4, 1u) : 0;
  if (v != nullptr && std::strcmp(v, "1") == 0) return std::max(spare, 1u);
  return spare;
}

CryptoPool::CryptoPool(unsigned threads, unsigned lanes)
    : lanes_(std::make_unique<Lane[]>(std::max(lanes, 1u))), lane_count_(std::max(lanes, 1u)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // The kernel keeps 15 bytes of a name: "qorv-quantum-c" and one digit.
    std::string name = "qorv-quantum-c" + (i < 10 ? std::to_string(i) : std::string());
    // Named inside as well, so that log lines and the panic line carry it.
    threads_.emplace_back([this, i, name] {
      core::set_current_thread_name(name);
      thread_main(i);
    });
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
    std::size_t i = lane.next.fetch_add(kClaim, std::memory_order_relaxed);
    if (i >= lane.count) return;
    for (const std::size_t end = std::min(i + kClaim, lane.count); i < end; ++i) lane.fn(lane.ctx, i);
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
  // A sleeper is called only when every thread sleeps: one that is awake
  // (polling, or busy with another batch) looks at the lanes again before it
  // sleeps, since the generation changed. A thread that finds enough work
  // left calls the next (see help), so only as many threads join as there
  // is work for; on a machine without free cores the late ones find none
  // and stop calling.
  if (sleepers_.load(std::memory_order_seq_cst) == threads_.size()) futex_wake(generation_, 1);
}

void CryptoPool::finish(unsigned lane_index) {
  Lane& lane = lanes_[lane_index % lane_count_];
  work(lane);
  // Close the gate; a thread already inside finishes the items it took.
  lane.gate.fetch_and(~kOpen, std::memory_order_seq_cst);
  wait_empty(lane.gate, lane.caller_sleeping);
}

void CryptoPool::wait_empty(std::atomic<std::uint32_t>& gate, std::atomic<std::uint32_t>& sleeping) {
  std::uint32_t g = gate.load(std::memory_order_seq_cst) & ~kOpen;
  for (int spin = 0; g != 0; ++spin) {
    if (spin < kJoinSpins) {
      relax();
    } else {
      sleeping.store(1, std::memory_order_seq_cst);
      g = gate.load(std::memory_order_seq_cst);
      if (g != 0) futex_wait(gate, g);
      sleeping.store(0, std::memory_order_relaxed);
    }
    g = gate.load(std::memory_order_acquire);
  }
}

// ---- ordered batches ----------------------------------------------------------

unsigned CryptoPool::ordered_slot(unsigned lane) const { return lanes_[lane % lane_count_].post_tail % kDepth; }

bool CryptoPool::enter(std::atomic<std::uint32_t>& gate) {
  std::uint32_t g = gate.load(std::memory_order_acquire);
  while (g & kOpen) {
    if (gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
  return false;
}

void CryptoPool::leave(Job& job) {
  if (job.gate.fetch_sub(1, std::memory_order_seq_cst) == 1 && job.caller_sleeping.load(std::memory_order_seq_cst))
    futex_wake(job.gate, 1);
}

bool CryptoPool::work_job(Lane& lane, Job& job) {
  bool ran = false;
  while (true) {
    std::size_t i = job.next.fetch_add(kClaim, std::memory_order_relaxed);
    if (i >= job.count) return ran;
    ran = true;
    const std::size_t end = std::min(i + kClaim, job.count);
    for (std::size_t k = i; k < end; ++k) job.fn(job.ctx, k);
    // The release chain of these decrements hands every item's writes to
    // the thread that does the last one.
    if (job.left.fetch_sub(end - i, std::memory_order_acq_rel) == end - i) complete(lane, job);
  }
}

void CryptoPool::complete(Lane& lane, Job& job) {
  const auto slot = static_cast<unsigned>(&job - lane.jobs);
  job.gate.fetch_and(~kOpen, std::memory_order_seq_cst);
  lane.open_jobs.fetch_and(~(1u << slot), std::memory_order_relaxed);
  job.state.store(kDone, std::memory_order_seq_cst);
  deliver_in_order(lane);
}

void CryptoPool::deliver_in_order(Lane& lane) {
  while (true) {
    // One thread hands batches on at a time; one that finds the token
    // taken leaves its finished batch to the holder, whose last look below
    // sees it.
    if (lane.delivering.exchange(1, std::memory_order_seq_cst) != 0) return;
    std::uint32_t head = lane.deliver_head.load(std::memory_order_relaxed);
    while (true) {
      Job& job = lane.jobs[head % kDepth];
      if (job.state.load(std::memory_order_acquire) != kDone) break;
      job.deliver(job.ctx);
      lane.deliver_head.store(++head, std::memory_order_relaxed);
      job.state.store(kFree, std::memory_order_seq_cst);
      if (lane.producer_sleeping.load(std::memory_order_seq_cst)) futex_wake(job.state, 1);
    }
    lane.delivering.store(0, std::memory_order_seq_cst);
    if (lane.jobs[head % kDepth].state.load(std::memory_order_seq_cst) != kDone) return;
  }
}

bool CryptoPool::help_jobs(Lane& lane) {
  std::uint32_t open = lane.open_jobs.load(std::memory_order_acquire);
  if (open == 0) return false;
  bool ran = false;
  // Oldest first: the batch next in line holds up every later one.
  const unsigned head = lane.deliver_head.load(std::memory_order_relaxed) % kDepth;
  for (unsigned k = 0; k < kDepth; ++k) {
    const unsigned slot = (head + k) % kDepth;
    if (!(open & (1u << slot))) continue;
    Job& job = lane.jobs[slot];
    if (!enter(job.gate)) continue;
    if (std::size_t next = job.next.load(std::memory_order_relaxed); next < job.count) {
      // Another thread for a large batch, or for a backlog of batches
      // larger than the threads awake.
      const std::uint32_t sleeping = sleepers_.load(std::memory_order_seq_cst);
      if (sleeping != 0 &&
          (worth_calling(job.count - next, job.gate.load(std::memory_order_relaxed) & ~kOpen) ||
           static_cast<std::size_t>(std::popcount(open)) > threads_.size() - sleeping))
        futex_wake(generation_, 1);
      ran |= work_job(lane, job);
    }
    leave(job);
  }
  return ran;
}

void CryptoPool::ordered_wait(unsigned lane_index) {
  Lane& lane = lanes_[lane_index % lane_count_];
  wait_slot(lane, lane.post_tail % kDepth);
}

void CryptoPool::wait_slot(Lane& lane, unsigned slot) {
  Job& job = lane.jobs[slot];
  for (int spin = 0; job.state.load(std::memory_order_acquire) != kFree; ++spin) {
    // The caller's own batches first: its time is better spent on them
    // than asleep.
    if (help_jobs(lane)) {
      spin = 0;
      continue;
    }
    if (spin < kJoinSpins) {
      relax();
      continue;
    }
    lane.producer_sleeping.store(1, std::memory_order_seq_cst);
    std::uint32_t s = job.state.load(std::memory_order_seq_cst);
    if (s != kFree) futex_wait(job.state, s);
    lane.producer_sleeping.store(0, std::memory_order_relaxed);
  }
  // A thread that entered the batch late may still be on its way out.
  wait_empty(job.gate, job.caller_sleeping);
}

void CryptoPool::ordered_post(unsigned lane_index, std::size_t count, bool share, Fn fn, Deliver deliver, void* ctx) {
  Lane& lane = lanes_[lane_index % lane_count_];
  const unsigned slot = lane.post_tail % kDepth;
  Job& job = lane.jobs[slot];
  // The slot is free and no thread is inside it (ordered_wait), so these
  // plain stores are seen by whoever enters through the gate below.
  job.count = count;
  job.fn = fn;
  job.deliver = deliver;
  job.ctx = ctx;
  job.next.store(0, std::memory_order_relaxed);
  job.left.store(count, std::memory_order_relaxed);
  job.state.store(kPosted, std::memory_order_release);
  ++lane.post_tail;
  if (count == 0 || !share || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) fn(ctx, i);
    job.next.store(count, std::memory_order_relaxed);
    job.left.store(0, std::memory_order_relaxed);
    complete(lane, job);
    return;
  }
  job.gate.store(kOpen, std::memory_order_seq_cst);
  lane.open_jobs.fetch_or(1u << slot, std::memory_order_seq_cst);
  generation_.fetch_add(1, std::memory_order_seq_cst);
  // As in start: a sleeper only when every thread sleeps.
  if (sleepers_.load(std::memory_order_seq_cst) == threads_.size()) futex_wake(generation_, 1);
}

void CryptoPool::ordered_drain(unsigned lane_index) {
  // Slots come free in the order they were posted, the oldest at post_tail.
  Lane& lane = lanes_[lane_index % lane_count_];
  for (unsigned k = 0; k < kDepth; ++k) wait_slot(lane, (lane.post_tail + k) % kDepth);
}

bool CryptoPool::help(unsigned first) {
  bool ran = false;
  for (std::size_t k = 0; k < lane_count_; ++k) {
    Lane& lane = lanes_[(first + k) % lane_count_];
    // Enter only a batch that is still open.
    if (!enter(lane.gate)) continue;
    if (std::size_t next = lane.next.load(std::memory_order_relaxed); next < lane.count) {
      if (worth_calling(lane.count - next, lane.gate.load(std::memory_order_relaxed) & ~kOpen) &&
          sleepers_.load(std::memory_order_seq_cst) != 0)
        futex_wake(generation_, 1);
      work(lane);
      ran = true;
    }
    if (lane.gate.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        lane.caller_sleeping.load(std::memory_order_seq_cst))
      futex_wake(lane.gate, 1);
  }
  for (std::size_t k = 0; k < lane_count_; ++k) ran |= help_jobs(lanes_[(first + k) % lane_count_]);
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
