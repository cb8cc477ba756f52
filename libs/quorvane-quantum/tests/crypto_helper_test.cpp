// The helper thread that shares a worker's batches: every item runs exactly
// once, on both threads, batch after batch, and small batches stay on the
// caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvane-quantum/device/crypto_helper.hpp"

using qorv::quantum::device::CryptoHelper;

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
  // The helper goes to sleep between batches far apart; each batch still
  // completes, and the helper is destroyed while asleep.
  CryptoHelper helper;
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> sum{0};
    helper.run(100, CryptoHelper::kMinBytes, [&](std::size_t i) { sum.fetch_add(static_cast<int>(i)); });
    EXPECT_EQ(sum.load(), 4950);
  }
}
