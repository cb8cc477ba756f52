/*
 * Tests MeetChoice's connection choice and backoff_delay_ms. The cases cover backoff timing after
 * failures, one connection per host with ids that wrap, picking the home relay among ready
 * attempts, and pushing a capped accept list to ready connections. Queued work is read back as
 * MeetAction values through take_actions.
 */
#include <gtest/gtest.h>

#include "quorvane-meet/choice.hpp"

namespace qorv::meet {
namespace {

// A target whose id names its relay and CDN URLs; the last field is left empty.
MeetTarget host(const std::string& id) { return {id, "wss://" + id + "/relay", "wss://cdn/" + id, {}}; }

// Gives distinct keys for i up to 65535 by writing i little-endian into the first two bytes.
Key32 choice_id_of(std::size_t i) {
  Key32 k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[1] = static_cast<std::uint8_t>(i >> 8);
  return k;
}

TEST(MeetChoice, BackoffDelays) {
  struct Case {
    std::uint32_t failures;
    std::uint32_t r;
    std::int64_t delay;
  };
  // Expected delays double from 800 ms per failure and stop at 48000 from the seventh failure on.
  // r adds r mod (half the delay + 1): five failures with r = 6400 give 12800 + 6400, and r = 6401
  // wraps back to 12800.
  const Case cases[] = {
      {1, 0, 800},          {1, 401, 800},  // r mod 401 = 0
      {2, 0, 1600},         {5, 0, 12800},   {5, 6400, 19200}, {5, 6401, 12800},
      {6, 0, 25600},        {7, 0, 48000},   {7, 24000, 72000}, {40, 0, 48000},
      {0xFFFFFFFF, 5, 48005},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_delay_ms(c.failures, c.r), c.delay) << c.failures << " " << c.r;
}

TEST(MeetChoice, ConnectNeedsATicketAndWaitsOutTheBackoff) {
  // The random source returns 0, so no delay gets any added jitter.
  MeetChoice choice([] { return 0u; });
  EXPECT_FALSE(choice.connect(host("a"), false, 0));
  auto id = choice.connect(host("a"), true, 0);
  ASSERT_TRUE(id);
  EXPECT_EQ(choice.connect(host("a"), true, 0), id);  // one per host
  EXPECT_EQ(choice.take_actions(), (std::vector<MeetAction>{action::Open{*id, host("a")}}));
  // Each round connects after the previous backoff has passed and drops the connection as a
  // failure, giving five failures in all.
  for (std::uint32_t failures = 1; failures <= 5; ++failures) {
    auto conn = choice.connect(host("a"), true, 1'000'000 * failures);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(choice.drop(*conn, true, 1'000'000 * failures));
  }
  // The fifth failure happens at 5,000,000 ms, and five failures wait 12800 ms.
  EXPECT_EQ(choice.retry_at("a"), 5'000'000 + 12800);
  EXPECT_FALSE(choice.connect(host("a"), true, 5'000'000 + 12799));
  EXPECT_TRUE(choice.connect(host("a"), true, 5'000'000 + 12800));
  // Dropping an id that was never handed out reports false.
  EXPECT_FALSE(choice.drop(999, true, 0));
}

TEST(MeetChoice, IdsWrapPastTheLargestToOne) {
  MeetChoice choice(nullptr);
  // Id 0 is never handed out: after 0xFFFFFFFF the next id is 1.
  choice.set_next_id(0xFFFFFFFF);
  EXPECT_EQ(choice.connect(host("a"), true, 0), 0xFFFFFFFFu);
  EXPECT_EQ(choice.connect(host("b"), true, 0), 1u);
}

TEST(MeetChoice, FirstReadyAttemptInListOrderBecomesHomeAndUnboundOthersClose) {
  MeetChoice choice(nullptr);
  choice.rebuild({host("a"), host("b"), host("c")}, true, 0);
  ASSERT_EQ(choice.attempts().size(), 3u);
  const auto a = choice.attempts()[0], b = choice.attempts()[1], c = choice.attempts()[2];
  choice.take_actions();
  EXPECT_FALSE(choice.pick_home(10));
  choice.mark_ready(c);
  // c is ready first, but list order decides, so b becomes home.
  choice.mark_ready(b);
  choice.bind_peer(choice_id_of(1), c);
  EXPECT_TRUE(choice.pick_home(10));
  EXPECT_EQ(choice.home_meet(), "b");
  EXPECT_TRUE(choice.attempts().empty());
  // a closes; c carries a peer and stays.
  EXPECT_EQ(choice.take_actions(), (std::vector<MeetAction>{action::Close{a}}));
  EXPECT_EQ(choice.connection_of("c"), c);
  EXPECT_FALSE(choice.connection_of("a"));
  // A drop that is not a failure still removes the peer bound to that connection.
  choice.drop(c, false, 20);
  EXPECT_FALSE(choice.binding(choice_id_of(1)));
}

TEST(MeetChoice, AcceptListIsCutTo128AndSentOnlyWhenItChanges) {
  MeetChoice choice(nullptr);
  auto a = *choice.connect(host("a"), true, 0);
  auto b = *choice.connect(host("b"), true, 0);
  choice.mark_ready(a);
  choice.take_actions();
  std::vector<Key32> ids;
  for (std::size_t i = 0; i < 130; ++i) ids.push_back(choice_id_of(i));
  // Of 130 ids, 128 are kept and 2 are counted as overflow; only a, which is ready, gets an
  // Accept.
  choice.set_accept_list(ids);
  EXPECT_EQ(choice.accept_overflow(), 2u);
  auto actions = choice.take_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<action::Accept>(actions[0]).conn, a);
  EXPECT_EQ(std::get<action::Accept>(actions[0]).ids.size(), 128u);
  choice.set_accept_list(ids);
  EXPECT_TRUE(choice.take_actions().empty());
  choice.mark_ready(b);  // comes up later: gets the list as it stands
  actions = choice.take_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<action::Accept>(actions[0]).conn, b);
}

}  // namespace
}  // namespace qorv::meet
