// The pool that shares the workers' batches: every item runs exactly once,
// on the caller and the pool's threads, batch after batch and with several
// callers at once; small batches stay on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quorvane-quantum/device/crypto_helper.hpp"

using qorv::quantum::device::CryptoHelper;
using qorv::quantum::device::CryptoPool;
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

TEST(CryptoPool, CallersOnEveryLaneAtOnceShareTheThreads) {
  // Four workers hand batches to one pool of three threads at the same time:
  // every item of every batch runs once, before its run() returns, and one
  // batch is spread over more than one pool thread.
  constexpr unsigned kLanes = 4;
  auto pool = std::make_shared<CryptoPool>(3, kLanes);
  std::mutex seen_mutex;
  std::set<std::thread::id> pool_threads;  // that ran an item
  std::atomic<unsigned> batches_on_several{0};
  std::vector<std::thread> callers;
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    callers.emplace_back([&, lane] {
      CryptoHelper helper(pool, lane);
      const std::thread::id caller = std::this_thread::get_id();
      std::vector<std::atomic<int>> hits(256);
      std::vector<std::thread::id> by(256);
      std::atomic<int> busy{0};
      for (int round = 0; round < 500; ++round) {
        const std::size_t count = 64 + static_cast<std::size_t>((round * 7 + static_cast<int>(lane)) % 192);
        for (auto& h : hits) h.store(0);
        helper.run(count, CryptoHelper::kMinBytes, [&](std::size_t i) {
          hits[i].fetch_add(1);
          by[i] = std::this_thread::get_id();
          // Long enough per item that a batch outlasts a thread's wake-up.
          for (int spin = 0; spin < 200; ++spin) busy.fetch_add(1, std::memory_order_relaxed);
        });
        std::set<std::thread::id> here;
        for (std::size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "lane " << lane << " round " << round << " item " << i;
          if (i < count && by[i] != caller) here.insert(by[i]);
        }
        if (here.size() >= 2) batches_on_several.fetch_add(1);
        std::lock_guard lock(seen_mutex);
        pool_threads.insert(here.begin(), here.end());
      }
      EXPECT_EQ(helper.shared_batches(), 500u);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(pool_threads.size(), 3u) << "every pool thread took part";
  EXPECT_GT(batches_on_several.load(), 0u);
}

TEST(CryptoPool, NoThreadsLeavesEveryBatchToTheCaller) {
  CryptoHelper helper(0);
  const std::thread::id caller = std::this_thread::get_id();
  std::size_t ran = 0;
  helper.run(64, 1 << 20, [&](std::size_t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++ran;
  });
  EXPECT_EQ(ran, 64u);
  EXPECT_EQ(helper.shared_batches(), 0u);
}

namespace {
// A batch of an ordered stream: its number, how many of its items ran, and
// where its delivery is recorded.
struct OrderedBatch {
  std::uint32_t number = 0;
  std::size_t count = 0;
  std::atomic<std::size_t> ran{0};
  std::atomic<int>* delivering = nullptr;  // deliveries of the lane in progress
  std::vector<std::uint32_t>* delivered = nullptr;
  std::atomic<bool>* hold = nullptr;  // items wait while it is set
  void operator()(std::size_t i) {
    if (hold != nullptr) {
      while (hold->load()) std::this_thread::yield();
    }
    // Every third batch's first item is slow, so later batches finish first.
    if (i == 0 && number % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + number % 7 * 20));
    ran.fetch_add(1);
  }
  void deliver() {
    EXPECT_EQ(delivering->fetch_add(1), 0) << "two deliveries of one lane at once";
    EXPECT_EQ(ran.load(), count) << "batch " << number << " delivered before all its items ran";
    delivered->push_back(number);
    delivering->fetch_sub(1);
  }
};
}  // namespace

TEST(CryptoPool, OrderedBatchesAreHandedOnInTheOrderPostedWhateverOrderTheyFinish) {
  // Two producers post at once into one pool; batches of any size (none
  // too, and ones too small to share) finish out of order, and each lane
  // hands its batches on one at a time, in the order they were posted.
  constexpr unsigned kLanes = 2;
  constexpr std::uint32_t kBatches = 1500;
  auto pool = std::make_shared<CryptoPool>(3, kLanes);
  std::vector<std::thread> producers;
  for (unsigned lane = 0; lane < kLanes; ++lane) {
    producers.emplace_back([&, lane] {
      CryptoHelper helper(pool, lane);
      std::atomic<int> delivering{0};
      std::vector<std::uint32_t> delivered;
      std::vector<OrderedBatch> slots(CryptoPool::kDepth);
      for (std::uint32_t n = 0; n < kBatches; ++n) {
        helper.wait();
        OrderedBatch& b = slots[helper.slot()];
        EXPECT_TRUE(b.number == 0 || b.ran.load() == b.count) << "a slot was reused before its batch was done";
        b.number = n;
        b.count = (n * 13 + lane) % 40;
        b.ran.store(0);
        b.delivering = &delivering;
        b.delivered = &delivered;
        helper.post(b.count, CryptoHelper::kMinBytes, b);
      }
      helper.drain();
      ASSERT_EQ(delivered.size(), kBatches);
      for (std::uint32_t n = 0; n < kBatches; ++n) ASSERT_EQ(delivered[n], n) << "lane " << lane;
      EXPECT_GT(helper.shared_batches(), kBatches / 2);
    });
  }
  for (auto& t : producers) t.join();
}

TEST(CryptoPool, AFullStreamHoldsTheProducerUntilItsOldestBatchIsHandedOn) {
  auto pool = std::make_shared<CryptoPool>(2, 1);
  CryptoHelper helper(pool, 0);
  std::atomic<int> delivering{0};
  std::vector<std::uint32_t> delivered;
  std::atomic<bool> hold{true};
  std::vector<OrderedBatch> slots(CryptoPool::kDepth);
  for (std::uint32_t n = 0; n < CryptoPool::kDepth; ++n) {
    helper.wait();
    OrderedBatch& b = slots[helper.slot()];
    b.number = n + 1;  // none slow
    b.count = 16;
    b.delivering = &delivering;
    b.delivered = &delivered;
    b.hold = &hold;
    helper.post(b.count, CryptoHelper::kMinBytes, b);
  }
  // Every slot is taken: the next wait returns only once the first batch
  // was handed on, which the held items keep from happening.
  std::atomic<bool> waited{false};
  std::thread producer([&] {
    helper.wait();
    waited.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load());
  hold.store(false);
  producer.join();
  helper.drain();
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}
