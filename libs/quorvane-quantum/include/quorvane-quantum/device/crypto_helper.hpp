// A second thread that shares a worker's encryption and decryption: the
// messages of one batch are sealed (or opened) on both threads at once, so a
// single busy flow is not limited to one core's cipher speed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace qorv::quantum::device {

class CryptoHelper {
 public:
  // Batches smaller than this (in messages or bytes) are done by the
  // caller alone: waking the helper would cost more than it saves.
  static constexpr std::size_t kMinItems = 4;
  static constexpr std::size_t kMinBytes = 8192;

  CryptoHelper();
  ~CryptoHelper();
  CryptoHelper(const CryptoHelper&) = delete;
  CryptoHelper& operator=(const CryptoHelper&) = delete;

  // Calls job(i) once for every i in [0, count) (`bytes` long in all), on
  // this thread and the
  // helper; returns when every call has returned. Calls run in any order and
  // at the same time, so a job must touch only what item i owns.
  template <typename Job>
  void run(std::size_t count, std::size_t bytes, Job&& job) {
    if (count < kMinItems || bytes < kMinBytes) {
      for (std::size_t i = 0; i < count; ++i) job(i);
      return;
    }
    run_erased(count, &invoke<std::remove_reference_t<Job>>, &job);
  }

  // How many batches were offered to the helper (read on the caller's thread).
  std::uint64_t shared_batches() const { return shared_batches_; }

  // Whether a worker gets a helper: QV_CRYPTO_HELPER "0" never, "1" always,
  // otherwise when the machine has a core to spare for each worker's helper.
  static bool wanted(unsigned workers);

 private:
  using Fn = void (*)(void*, std::size_t);
  template <typename Job>
  static void invoke(void* ctx, std::size_t i) {
    (*static_cast<Job*>(ctx))(i);
  }
  void run_erased(std::size_t count, Fn fn, void* ctx);
  void work();
  void helper_main();

  // gate_: kOpen while a batch takes helpers, plus one per helper inside.
  static constexpr std::uint32_t kOpen = 1u << 30;
  std::atomic<std::uint32_t> gate_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> helper_sleeping_{0};
  std::atomic<std::uint32_t> caller_sleeping_{0};
  std::size_t count_ = 0;
  std::uint64_t shared_batches_ = 0;
  Fn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace qorv::quantum::device
