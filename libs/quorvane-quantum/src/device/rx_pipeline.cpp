#include "quorvane-quantum/device/rx_pipeline.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include "qorv-core/thread.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "device/thread_wait.hpp"

namespace qorv::quantum::device {

OrderedStage::OrderedStage(Fn run, void* ctx, const std::string& name) : run_(run), ctx_(ctx) {
  // Named inside as well, so that log lines and the panic line carry it.
  thread_ = std::thread([this, name] {
    core::set_current_thread_name(name);
    thread_main();
  });
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

namespace {
// Polls before a sleep: a stage waits for the next receive or the producer
// for a free slot, either of which mostly comes within microseconds while
// traffic flows (a pause is some 20 to 40 ns).
constexpr int kStageSpins = 256;
}  // namespace

OrderedStage::~OrderedStage() {
  drain();
  // The thread sleeps on the submission count: one more wakes it, and it
  // finds the stop before it would run that slot.
  stop_.store(true, std::memory_order_seq_cst);
  submitted_.fetch_add(1, std::memory_order_seq_cst);
  detail::notify_change(submitted_, submitted_sleepers_);
  thread_.join();
}

unsigned OrderedStage::acquire() {
  const std::uint32_t s = submitted_.load(std::memory_order_relaxed);
  for (std::uint32_t d = done_.load(std::memory_order_acquire); s - d >= kSlots;
       d = done_.load(std::memory_order_acquire))
    detail::wait_change(done_, done_sleepers_, d, kStageSpins);
  return s % kSlots;
}

void OrderedStage::submit() {
  submitted_.fetch_add(1, std::memory_order_seq_cst);
  detail::notify_change(submitted_, submitted_sleepers_);
}

void OrderedStage::drain() { wait_done(submitted_.load(std::memory_order_acquire)); }

void OrderedStage::wait_done(std::uint32_t count) {
  for (std::uint32_t d = done_.load(std::memory_order_acquire); static_cast<std::int32_t>(d - count) < 0;
       d = done_.load(std::memory_order_acquire))
    detail::wait_change(done_, done_sleepers_, d, kStageSpins);
}

bool OrderedStage::idle() const {
  return done_.load(std::memory_order_acquire) == submitted_.load(std::memory_order_relaxed);
}

void OrderedStage::thread_main() {
  // It runs handlers' work for a worker that waits for it under the
  // device's read guard, so device operations refuse it as they refuse the
  // worker.
  mark_device_worker();
  std::uint32_t next = 0;
  while (true) {
    std::uint32_t s = submitted_.load(std::memory_order_seq_cst);
    if (stop_.load(std::memory_order_seq_cst)) break;
    if (s == next) {
      detail::wait_change(submitted_, submitted_sleepers_, s, kStageSpins);
      continue;
    }
    for (; next != s; ++next) {
      run_(ctx_, next % kSlots);
      done_.store(next + 1, std::memory_order_seq_cst);
      detail::notify_change(done_, done_sleepers_);
    }
  }
  OPENSSL_thread_stop();  // before the join returns, not after
}

}  // namespace qorv::quantum::device
