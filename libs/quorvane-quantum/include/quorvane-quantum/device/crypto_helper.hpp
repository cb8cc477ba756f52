// The threads that share the workers' encryption and decryption: one pool
// per device, and one lane in it per worker. A worker hands a batch of
// messages to its lane; every pool thread that is free takes messages of it,
// so one peer's traffic, which arrives on one socket and is read by one
// worker, is sealed or opened on as many cores as are free. Meanwhile the
// worker reads and fills its next batch, or hands on its last one; then it
// takes what is left of the batch itself and waits for the rest before it
// hands the messages on, so they leave in the order they were taken.
//
// A lane also carries a stream of ordered batches, for a caller that must
// not wait for its batches at all: it posts up to kDepth of them, goes on
// with its own work, and whichever thread finishes a batch hands on every
// finished batch that is next in the order they were posted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace qorv::quantum::device {

class CryptoPool {
 public:
  // `threads` pool threads serving `lanes` callers (lane i for worker i).
  CryptoPool(unsigned threads, unsigned lanes);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  unsigned lanes() const { return static_cast<unsigned>(lane_count_); }

  // How many pool threads a device gets:
  // QV_CRYPTO_THREADS when set to a number; none when QV_CRYPTO_HELPER is
  // "0"; otherwise a quarter of the cores, one on two to seven cores, none
  // on one (at least one when QV_CRYPTO_HELPER is "1").
  static unsigned wanted();

  using Fn = void (*)(void*, std::size_t);
  // Calls fn(ctx, i) for every i in [0, count) on this thread and any free
  // pool thread; returns when every call has returned. Lane `lane` has one
  // caller at a time.
  void run(unsigned lane, std::size_t count, Fn fn, void* ctx);
  // run in two halves: start offers the batch to the pool threads and
  // returns at once; finish runs the items no thread took yet on the caller
  // and returns when every call has returned. A lane has one batch at a
  // time, and `ctx` lives until finish returns.
  void start(unsigned lane, std::size_t count, Fn fn, void* ctx);
  void finish(unsigned lane);

  // The ordered stream of a lane; one producer per lane.
  static constexpr unsigned kDepth = 8;
  using Deliver = void (*)(void*);
  // The slot (0 to kDepth-1) the lane's next post fills.
  unsigned ordered_slot(unsigned lane) const;
  // Returns once that slot's last batch was handed on and no thread is
  // inside it any more; until then the caller runs items of the lane's
  // posted batches, then sleeps.
  void ordered_wait(unsigned lane);
  // Posts the batch in the slot ordered_wait freed: fn(ctx, i) for every i
  // in [0, count) on any thread (on the caller alone, at once, unless
  // `share`), then deliver(ctx) once, after the delivery of every batch
  // posted before it and never at the same time as another of the lane.
  // `ctx` lives until deliver returns.
  void ordered_post(unsigned lane, std::size_t count, bool share, Fn fn, Deliver deliver, void* ctx);
  // Returns once every batch posted on the lane was handed on.
  void ordered_drain(unsigned lane);

 private:
  struct alignas(64) Job {
    // kOpen while the batch takes threads, plus one per thread inside.
    std::atomic<std::uint32_t> gate{0};
    std::atomic<std::uint32_t> caller_sleeping{0};
    // kFree, kPosted or kDone; the producer sleeps on it for a free slot.
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> left{0};  // items not yet returned
    std::size_t count = 0;
    Fn fn = nullptr;
    Deliver deliver = nullptr;
    void* ctx = nullptr;
  };
  static constexpr std::uint32_t kFree = 0, kPosted = 1, kDone = 2;

  struct alignas(64) Lane {
    // kOpen while the batch takes pool threads, plus one per thread inside.
    std::atomic<std::uint32_t> gate{0};
    std::atomic<std::uint32_t> caller_sleeping{0};
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    Fn fn = nullptr;
    void* ctx = nullptr;

    Job jobs[kDepth];
    std::atomic<std::uint32_t> open_jobs{0};  // a bit per job whose gate is open
    std::atomic<std::uint32_t> delivering{0};  // held by the thread handing batches on
    std::atomic<std::uint32_t> deliver_head{0};  // the next batch to hand on (changed by that thread)
    std::atomic<std::uint32_t> producer_sleeping{0};
    std::uint32_t post_tail = 0;  // the producer's
  };
  static constexpr std::uint32_t kOpen = 1u << 30;

  static void work(Lane& lane);
  // Runs the items of a job the thread is inside of; true when it ran any.
  static bool work_job(Lane& lane, Job& job);
  static void complete(Lane& lane, Job& job);
  static void deliver_in_order(Lane& lane);
  // Enters every open job of the lane once.
  bool help_jobs(Lane& lane);
  void wait_slot(Lane& lane, unsigned slot);
  // Enters a batch that is still open; false when it is closed.
  static bool enter(std::atomic<std::uint32_t>& gate);
  static void leave(Job& job);
  static void wait_empty(std::atomic<std::uint32_t>& gate, std::atomic<std::uint32_t>& sleeping);
  // Takes part in every open batch once; true when it ran any item.
  bool help(unsigned first);
  void thread_main(unsigned self);

  std::unique_ptr<Lane[]> lanes_;
  std::size_t lane_count_ = 0;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::size_t> spinners_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One worker's lane of a pool.
class CryptoHelper {
 public:
  // Batches smaller than this (in messages or bytes) are done by the
  // caller alone: waking a pool thread would cost more than it saves.
  static constexpr std::size_t kMinItems = 4;
  static constexpr std::size_t kMinBytes = 8192;

  // A pool of `threads` of its own, for a caller outside a device.
  explicit CryptoHelper(unsigned threads = 1);
  CryptoHelper(std::shared_ptr<CryptoPool> pool, unsigned lane);
  CryptoHelper(const CryptoHelper&) = delete;
  CryptoHelper& operator=(const CryptoHelper&) = delete;

  // Calls job(i) once for every i in [0, count) (`bytes` long in all), on
  // this thread and the pool's; returns when every call has returned. Calls
  // run in any order and at the same time, so a job must touch only what
  // item i owns.
  template <typename Job>
  void run(std::size_t count, std::size_t bytes, Job&& job) {
    if (!worth_sharing(count, bytes)) {
      for (std::size_t i = 0; i < count; ++i) job(i);
      return;
    }
    ++shared_batches_;
    pool_->run(lane_, count, &invoke<std::remove_reference_t<Job>>, &job);
  }

  // run in two halves, so the caller can do other work while the pool
  // threads take the items: start returns at once (having done the batch
  // itself when it is too small to share), finish returns when every call
  // has returned. `job` lives until finish; one batch at a time.
  template <typename Job>
  void start(std::size_t count, std::size_t bytes, Job& job) {
    if (!worth_sharing(count, bytes)) {
      for (std::size_t i = 0; i < count; ++i) job(i);
      return;
    }
    ++shared_batches_;
    started_ = true;
    pool_->start(lane_, count, &invoke<Job>, &job);
  }
  void finish() {
    if (!started_) return;
    started_ = false;
    pool_->finish(lane_);
  }

  // The lane's ordered stream (CryptoPool::ordered_post): job(i) does item
  // i on any thread, job.deliver() hands the batch on once every batch
  // posted before it was. `job` lives until then; post after wait().
  void wait() { pool_->ordered_wait(lane_); }
  unsigned slot() const { return pool_->ordered_slot(lane_); }
  template <typename Job>
  void post(std::size_t count, std::size_t bytes, Job& job) {
    const bool share = worth_sharing(count, bytes);
    if (share) ++shared_batches_;
    pool_->ordered_post(lane_, count, share, &invoke<Job>, &deliver<Job>, &job);
  }
  // Returns once every posted batch was handed on.
  void drain() { pool_->ordered_drain(lane_); }

  // How many batches were offered to the pool (read on the caller's thread).
  std::uint64_t shared_batches() const { return shared_batches_; }

 private:
  template <typename Job>
  static void invoke(void* ctx, std::size_t i) {
    (*static_cast<Job*>(ctx))(i);
  }
  template <typename Job>
  static void deliver(void* ctx) {
    static_cast<Job*>(ctx)->deliver();
  }

  bool worth_sharing(std::size_t count, std::size_t bytes) const {
    return count >= kMinItems && bytes >= kMinBytes && pool_->threads() != 0;
  }

  std::shared_ptr<CryptoPool> pool_;
  unsigned lane_ = 0;
  std::uint64_t shared_batches_ = 0;
  bool started_ = false;
};

}  // namespace qorv::quantum::device
