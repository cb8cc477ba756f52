#include "quorvane-quantum/device/rx_pipeline.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device {

OrderedStage::OrderedStage(Fn run, void* ctx, const std::string& name) : run_(run), ctx_(ctx) {
  thread_ = std::thread([this] { thread_main(); });
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

OrderedStage::~OrderedStage() {
  drain();
  // The thread sleeps on the submission count: one more wakes it, and it
  // finds the stop before it would run that slot.
  stop_.store(true, std::memory_order_seq_cst);
  submitted_.fetch_add(1, std::memory_order_seq_cst);
  submitted_.notify_all();
  thread_.join();
}

unsigned OrderedStage::acquire() {
  const std::uint32_t s = submitted_.load(std::memory_order_relaxed);
  for (std::uint32_t d = done_.load(std::memory_order_acquire); s - d >= kSlots;
       d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);
  return s % kSlots;
}

void OrderedStage::submit() {
  submitted_.fetch_add(1, std::memory_order_release);
  submitted_.notify_one();
}

void OrderedStage::drain() { wait_done(submitted_.load(std::memory_order_acquire)); }

void OrderedStage::wait_done(std::uint32_t count) {
  for (std::uint32_t d = done_.load(std::memory_order_acquire); static_cast<std::int32_t>(d - count) < 0;
       d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);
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
      submitted_.wait(s, std::memory_order_acquire);
      continue;
    }
    for (; next != s; ++next) {
      run_(ctx_, next % kSlots);
      done_.store(next + 1, std::memory_order_release);
      done_.notify_one();
    }
  }
  OPENSSL_thread_stop();  // before the join returns, not after
}

}  // namespace qorv::quantum::device
