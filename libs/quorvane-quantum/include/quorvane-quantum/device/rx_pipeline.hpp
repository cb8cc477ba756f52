// The in-order stages of the receiving side: threads that take the
// receives a listener reader hands on, in the order they were read — one
// delivers them (replay, counters, endpoints, the delivery rules), the next
// coalesces and writes what they carry to the TUN interface — while the
// reader goes on reading and the pool opens the receives after them. So
// reading, opening, delivery and the TUN writes of one peer's traffic,
// which arrives on one socket, run on different cores at once, and what
// reaches the TUN interface keeps the order it arrived in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qorv::quantum::device {

// A ring of kSlots slots between one producer and the stage's thread. The
// producer fills the slot acquire() answers and submits it; the thread calls
// run(ctx, slot) for every submitted slot, one after another in submission
// order, and the slot is the producer's again after that call returned.
// The thread sleeps while nothing is submitted, and the producer sleeps
// while every slot is submitted and not yet run.
class OrderedStage {
 public:
  static constexpr unsigned kSlots = 4;
  using Fn = void (*)(void* ctx, unsigned slot);

  // `name` is the thread's (at most 15 bytes are kept).
  OrderedStage(Fn run, void* ctx, const std::string& name);
  // Runs every slot submitted, then stops the thread.
  ~OrderedStage();
  OrderedStage(const OrderedStage&) = delete;
  OrderedStage& operator=(const OrderedStage&) = delete;

  // Producer side, from one thread at a time. The slot to fill next, once
  // the stage has run what it held; calling it again without a submit
  // answers the same slot.
  unsigned acquire();
  // Hands the acquired slot to the stage.
  void submit();
  // Returns when every submitted slot has run. Also from a thread that
  // is not the producer, once it has seen the producer's last submit.
  void drain();
  // Nothing submitted is waiting or running.
  bool idle() const;
  // Slots submitted so far (the producer's count).
  std::uint32_t submitted() const { return submitted_.load(std::memory_order_acquire); }
  // Returns when at least `count` slots have run (counts wrap).
  void wait_done(std::uint32_t count);

 private:
  void thread_main();

  Fn run_;
  void* ctx_;
  // Each count with the number of threads asleep on it, so that a change
  // makes a system call only when someone sleeps.
  alignas(64) std::atomic<std::uint32_t> submitted_{0};
  std::atomic<std::uint32_t> submitted_sleepers_{0};
  alignas(64) std::atomic<std::uint32_t> done_{0};
  std::atomic<std::uint32_t> done_sleepers_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qorv::quantum::device
