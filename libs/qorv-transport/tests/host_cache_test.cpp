// The ECH memory: entry lifetime, replacement, the marked text and the hold,
// clearing, and how failures raise the hold.
#include <gtest/gtest.h>

#include "qorv-transport/host_cache.hpp"

namespace qorv::transport {
namespace {

const std::vector<std::uint8_t> kList1{1, 2, 3};
const std::vector<std::uint8_t> kList2{4, 5};

TEST(HostCache, EntriesLiveAnHourAndAreReplacedWhole) {
  HostCache cache;
  // Entries are inserted and looked up with an explicit time in seconds. One inserted at 1000 is
  // still found at 4599 and gone at 4600, so it lives for 3600 seconds.
  cache.insert("api.example", kList1, 1000);
  EXPECT_EQ(cache.lookup("api.example", 4599), kList1);
  EXPECT_EQ(cache.lookup("api.example", 4600), std::nullopt);
  // Letter case makes another key.
  EXPECT_EQ(cache.lookup("API.example", 1000), std::nullopt);

  // Inserting the same key again replaces both the list and its time: inserted at 2000, it lasts
  // until 5599.
  cache.insert("api.example", kList2, 2000);
  EXPECT_EQ(cache.lookup("api.example", 5599), kList2);
  EXPECT_EQ(cache.lookup("api.example", 5600), std::nullopt);
}

TEST(HostCache, MarkedTextAndHoldDecideWhetherEchIsTried) {
  struct Case {
    const char* name;
    std::optional<std::string> marked;
    std::optional<std::int64_t> hold;
    std::string text;
    std::int64_t now;
    bool allowed;
  } cases[] = {
      {"nothing remembered", std::nullopt, std::nullopt, "AAA", 0, true},
      {"marked text, no hold", "AAA", std::nullopt, "AAA", 0, false},
      {"marked prefix only", "AAA", std::nullopt, "AA", 0, true},
      {"other text before the hold", "AAA", 5000, "BBB", 4999, false},
      {"other text at the hold", "AAA", 5000, "BBB", 5000, true},
  };
  // Each case builds a fresh cache and sets the marked text and the public hold field directly
  // instead of producing them through failures.
  for (const auto& c : cases) {
    HostCache cache;
    if (c.marked) cache.mark_name(*c.marked);
    cache.hold = c.hold;
    EXPECT_EQ(cache.should_resolve(c.text, c.now), c.allowed) << c.name;
  }
}

TEST(HostCache, SecondFailureInARowHoldsAndClearForgetsAll) {
  HostCache cache;
  // A single failure is counted but does not set a hold.
  cache.record_failure(100);
  EXPECT_EQ(cache.failures, 1u);
  EXPECT_FALSE(cache.hold);
  // A success resets the count, so the failure at 200 counts as the first again.
  cache.record_success();
  cache.record_failure(200);
  EXPECT_FALSE(cache.hold) << "a success in between starts the count again";
  cache.record_failure(300);
  // The second failure in a row sets the hold to 1800 seconds after that failure: 300 + 1800 =
  // 2100.
  EXPECT_EQ(cache.hold, 300 + 1800);
  // With the counter at the largest 32-bit value, one more failure leaves it there instead of
  // wrapping to 0.
  cache.failures = 0xffffffffu;
  cache.record_failure(400);
  EXPECT_EQ(cache.failures, 0xffffffffu);

  cache.mark_name("AAA");
  cache.insert("api.example", kList1, 400);
  cache.clear();
  EXPECT_EQ(cache.lookup("api.example", 400), std::nullopt);
  EXPECT_FALSE(cache.hold);
  EXPECT_FALSE(cache.marked);
  EXPECT_EQ(cache.failures, 0u);
  // After clear() the text that was marked no longer blocks a lookup.
  EXPECT_TRUE(cache.should_resolve("AAA", 400));
}

}  // namespace
}  // namespace qorv::transport
