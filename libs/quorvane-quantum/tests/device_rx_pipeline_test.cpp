// The receiving side's in-order stage: slots run in the order they were
// handed over, a slot is never given back to the producer while the stage
// still reads it, and the stage runs what was handed over before it stops.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "quorvane-quantum/device/rx_pipeline.hpp"

using qorv::quantum::device::OrderedStage;
using namespace std::chrono_literals;

namespace {

// What the producer writes into a slot and the stage checks: the slot's
// number in the sequence, and a copy the stage compares after a pause, so a
// producer that refills a slot the stage still reads shows.
struct Slots {
  std::array<std::uint64_t, OrderedStage::kSlots> number{};
  std::array<std::uint64_t, OrderedStage::kSlots> check{};
  std::vector<std::uint64_t> ran;  // by the stage only
  std::atomic<int> torn{0};
  std::minstd_rand pause{7};

  static void run(void* self, unsigned slot) {
    auto& s = *static_cast<Slots*>(self);
    const std::uint64_t n = s.number[slot];
    // Some slots take long, as a round whose opening is late does.
    if (s.pause() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(s.pause() % 200));
    if (s.number[slot] != n || s.check[slot] != ~n) s.torn.fetch_add(1);
    s.ran.push_back(n);
  }
};

}  // namespace

TEST(OrderedStage, RunsSlotsInOrderAndNeverHandsOneBackEarly) {
  Slots slots;
  constexpr std::uint64_t kCount = 20000;
  {
    OrderedStage stage(&Slots::run, &slots, "rx-test");
    for (std::uint64_t n = 0; n < kCount; ++n) {
      const unsigned slot = stage.acquire();
      EXPECT_EQ(slot, n % OrderedStage::kSlots);
      slots.number[slot] = n;
      slots.check[slot] = ~n;
      stage.submit();
      // Now and then the producer waits for the stage, as a listener call
      // does at its end, and the ring starts over from an idle stage.
      if (n % 997 == 0) {
        stage.drain();
        EXPECT_TRUE(stage.idle());
        EXPECT_EQ(slots.ran.size(), n + 1);
      }
    }
    stage.drain();
  }
  EXPECT_EQ(slots.torn.load(), 0) << "a slot was refilled while the stage read it";
  ASSERT_EQ(slots.ran.size(), kCount);
  for (std::uint64_t n = 0; n < kCount; ++n) ASSERT_EQ(slots.ran[n], n);
}

TEST(OrderedStage, StopsOnlyAfterRunningWhatWasHandedOver) {
  // Every slot is handed over to a stage still busy with the first; the
  // stage goes at once. Nothing handed over is lost, and nothing runs twice.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    std::atomic<bool> slow{true};
    struct Ctx {
      std::atomic<int>* ran;
      std::atomic<bool>* slow;
    } ctx{&ran, &slow};
    {
      OrderedStage stage(
          [](void* c, unsigned) {
            auto& x = *static_cast<Ctx*>(c);
            if (x.slow->exchange(false)) std::this_thread::sleep_for(2ms);
            x.ran->fetch_add(1);
          },
          &ctx, "rx-test");
      for (unsigned k = 0; k < OrderedStage::kSlots; ++k) {
        stage.acquire();
        stage.submit();
      }
    }
    ASSERT_EQ(ran.load(), static_cast<int>(OrderedStage::kSlots)) << round;
  }
}
