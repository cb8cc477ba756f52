// The helper thread that shares a worker's batches: every item runs exactly
// once, on both threads, batch after batch, and small batches stay on the
// caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quorvane-quantum/device/crypto_helper.hpp"

using qorv::quantum::device::CryptoHelper;
using namespace std::chrono_literals;

TEST(CryptoHelper, EveryItemRunsOnceInEveryBatch) {
  CryptoHelper helper;
  std::vector<std::atomic<int>> hits(512);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helper_took_part{false};
  for (int round = 0; round < 2000; ++round) {
    std::size_t count = 4 + static_cast<std::size_t>(round % 509);
    for (auto& h : hits) h.store(0);
    helper.run(count, CryptoHelper::kMinBytes, [&](std::size_t i) {
      hits[i].fetch_add(1);
      if (std::this_thread::get_id() != caller) helper_took_part.store(true);
    });
    // run() returned: every item is done and none runs late.
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << round << " " << i;
  }
  EXPECT_TRUE(helper_took_part.load());
}

TEST(CryptoHelper, SmallBatchesStayOnTheCaller) {
  CryptoHelper helper;
  const std::thread::id caller = std::this_thread::get_id();
  struct Case {
    std::size_t count, bytes;
  };
  for (Case c : {Case{CryptoHelper::kMinItems - 1, 1 << 20}, Case{64, CryptoHelper::kMinBytes - 1}, Case{0, 0}}) {
    std::size_t ran = 0;
    helper.run(c.count, c.bytes, [&](std::size_t) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ++ran;
    });
    EXPECT_EQ(ran, c.count);
  }
}

TEST(CryptoHelper, BatchesAfterALongIdleWakeTheHelper) {
  // The helper goes to sleep between batches far apart; each batch wakes it
  // and it takes part, and the helper is destroyed while asleep.
  CryptoHelper helper;
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(20ms);
    std::atomic<int> sum{0};
    std::atomic<bool> helper_ran{false};
    helper.run(100, CryptoHelper::kMinBytes, [&](std::size_t i) {
      if (std::this_thread::get_id() != caller) {
        helper_ran.store(true);
      } else if (i == 0) {
        // The caller holds its first item until the helper has taken one, so
        // a helper that slept through the batch shows (the wait is bounded
        // only so that such a helper cannot hang the test).
        for (int k = 0; k < 10000 && !helper_ran.load(); ++k) std::this_thread::sleep_for(1ms);
      }
      sum.fetch_add(static_cast<int>(i));
    });
    EXPECT_EQ(sum.load(), 4950);
    EXPECT_TRUE(helper_ran.load()) << "the helper did not wake for round " << round;
    EXPECT_EQ(helper.shared_batches(), static_cast<std::uint64_t>(round) + 1);
  }
}
