/*
 * Tests LegPlan, which turns an event, a time in milliseconds and the caller's snapshot of slots
 * into an ordered list of actions: dial, promote, connected, probe, hold and close. The plan keeps
 * its own state between steps: the active slot, a standby slot, whether it is unhealthy, when to
 * check next, and whether it has failed. The slots themselves live only in the SlotView vectors
 * the test passes in. The tests therefore change those views between calls, to play out dials that
 * connect, go silent or die, and then check the exact action sequence and the plan's accessors.
 */
#include <gtest/gtest.h>

#include "qorv-strategy/leg_plan.hpp"

using namespace qorv::strategy;

namespace {

using K = LegActionKind;
using Actions = std::vector<LegAction>;

// A dial carries its new slot id in the third field; every other action carries its slot id in the
// second field. close puts its abortive flag in the third field.
LegAction dial(std::uint32_t id) { return {K::dial, 0, id}; }
LegAction promote(std::uint32_t id) { return {K::promote, id, 0}; }
LegAction connected(std::uint32_t id) { return {K::connected, id, 0}; }
LegAction close(std::uint32_t id, bool abortive) { return {K::close, id, abortive ? 1u : 0u}; }
LegAction probe(std::uint32_t id) { return {K::probe, id, 0}; }
const LegAction kHold{K::hold, 0, 0};

SlotView dialing(std::uint32_t id, std::uint32_t started) {
  return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, id, started, SlotClass::dialing};
}
// A live slot that started at `since`. `rx` is when it last received, and `unanswered` is when the
// oldest datagram still without an answer was sent.
SlotView live(std::uint32_t id, std::uint32_t since, std::optional<std::uint32_t> rx = {},
              std::optional<std::uint32_t> unanswered = {}) {
  return {since, rx, unanswered, std::nullopt, id, since, SlotClass::live};
}
SlotView dead(std::uint32_t id) { return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, id, 0, SlotClass::dead}; }

// A plan with slot 1 active since time 0.
LegPlan connected_plan() {
  // The idle test shows what 45000 does: a leg that last received at 1000 is replaced at 46000.
  LegPlan plan(45000);
  EXPECT_EQ(plan.step(PlanEvent::demand, 0, {}), Actions{dial(1)});
  std::vector<SlotView> v{live(1, 10)};
  EXPECT_EQ(plan.step(PlanEvent::tick, 10, v), (Actions{promote(1), connected(1)}));
  EXPECT_EQ(plan.active(), 1u);
  return plan;
}

}  // namespace

TEST(LegPlan, LegTimeoutFollowsTheSmallestRoundTrip) {
  struct Case {
    std::optional<std::uint32_t> sample;
    std::uint32_t timeout;
  };
  for (auto [sample, timeout] : {Case{{}, 350}, Case{100, 350}, Case{900, 1800}, Case{2000, 3000}}) {
    LegPlan plan = connected_plan();
    // At 200 the leg received at 100 and has a datagram out since 200. An answer at 200 + sample
    // then gives a round trip of `sample`.
    std::vector<SlotView> v{live(1, 10, 100, 200)};
    plan.step(PlanEvent::tick, 200, v);
    if (sample) {
      v = {live(1, 10, 200 + *sample)};
      plan.step(PlanEvent::tick, 200 + *sample, v);
    }
    // The expected values fit twice the round trip, kept within 350 and 3000: with no sample, 350;
    // 100 gives 350; 900 gives 1800; 2000 gives 3000.
    EXPECT_EQ(plan.leg_timeout(), timeout) << sample.value_or(0);
  }
}

TEST(LegPlan, UnansweredLegIsProbedHeldThenReplacedByLiveStandby) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 900, 1000)};
  // With no round trip yet, the leg timeout is 350. The datagram unanswered since 1000 is
  // therefore due at 1350, and nothing happens at 1349.
  EXPECT_EQ(plan.step(PlanEvent::tick, 1349, v), Actions{});
  EXPECT_EQ(plan.check(), 1350u);
  EXPECT_EQ(plan.step(PlanEvent::tick, 1350, v), Actions{probe(1)});
  // After the probe, the next check is another leg timeout away: 1350 + 350 = 1700.
  EXPECT_EQ(plan.check(), 1700u);
  EXPECT_EQ(plan.step(PlanEvent::tick, 1700, v), (Actions{kHold, dial(2)}));
  EXPECT_TRUE(plan.unhealthy());
  EXPECT_EQ(plan.standby(), 2u);

  // The standby is still dialing when the active leg has been unhealthy for 3 s: dropped, the standby counts as
  // the last dial.
  v.push_back(dialing(2, 1700));
  EXPECT_EQ(plan.step(PlanEvent::tick, 4699, v), Actions{});
  // The standby turns live at 4700, exactly 3000 ms after the hold at 1700. It then takes over,
  // and the old leg is closed abortively.
  v[1] = live(2, 4700);
  EXPECT_EQ(plan.step(PlanEvent::tick, 4700, v), (Actions{promote(2), connected(2), close(1, true)}));
  EXPECT_EQ(plan.active(), 2u);
  EXPECT_FALSE(plan.unhealthy());
}

TEST(LegPlan, LateStandbyIsClosedWhenTheActiveLegAnsweredAgain) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 900, 1000)};
  plan.step(PlanEvent::tick, 1350, v);
  EXPECT_EQ(plan.step(PlanEvent::tick, 1700, v), (Actions{kHold, dial(2)}));
  // The active leg answers (still one unanswered datagram), then the standby connects.
  v = {live(1, 10, 1800, 1900), live(2, 1750)};
  // The active leg's answer at 1800 makes it healthy again. The standby is closed plainly, and
  // slot 1 is promoted again without a second connected action.
  EXPECT_EQ(plan.step(PlanEvent::tick, 2000, v), (Actions{close(2, false), promote(1)}));
  EXPECT_EQ(plan.active(), 1u);
  EXPECT_FALSE(plan.unhealthy());
  EXPECT_FALSE(plan.standby());
}

TEST(LegPlan, QuietLegGetsAtLeastOneSecondOfGrace) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 0, 5000)};  // first datagram after 5 s of silence
  EXPECT_EQ(plan.step(PlanEvent::tick, 5350, v), Actions{probe(1)});
  EXPECT_EQ(plan.step(PlanEvent::tick, 6349, v), Actions{});
  // After 5 s of silence, the wait after the probe is 1000 ms (5350 → 6350) instead of the usual
  // 350.
  EXPECT_EQ(plan.step(PlanEvent::tick, 6350, v), (Actions{kHold, dial(2)}));
}

TEST(LegPlan, IdleActiveLegIsReplaced) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 1000)};
  EXPECT_EQ(plan.step(PlanEvent::tick, 45999, v), Actions{});
  // 46000 − 1000 = 45000, the idle limit given to the constructor. The replacement is dialed in
  // the same step.
  EXPECT_EQ(plan.step(PlanEvent::tick, 46000, v), (Actions{close(1, true), dial(2)}));
  EXPECT_FALSE(plan.active());
  EXPECT_TRUE(plan.dialing());
}

TEST(LegPlan, DialsWhileTryingAreSpacedBoundedAndStaleOnesClosed) {
  LegPlan plan(45000);
  std::vector<SlotView> v;
  EXPECT_EQ(plan.step(PlanEvent::demand, 0, v), Actions{dial(1)});
  v = {dialing(1, 0)};
  EXPECT_EQ(plan.step(PlanEvent::tick, 999, v), Actions{});
  // Dials while trying are 1000 ms apart.
  EXPECT_EQ(plan.step(PlanEvent::tick, 1000, v), Actions{dial(2)});
  v.push_back(dialing(2, 1000));
  EXPECT_EQ(plan.step(PlanEvent::tick, 2000, v), Actions{dial(3)});
  v.push_back(dialing(3, 2000));
  // With three slots dialing, no fourth dial is made.
  EXPECT_EQ(plan.step(PlanEvent::tick, 5000, v), Actions{});  // three in flight
  // Slot 1, dialing since 0, is closed as stale somewhere between 5000 and 8000, and this frees
  // room for dial 4.
  EXPECT_EQ(plan.step(PlanEvent::tick, 8000, v), (Actions{close(1, true), dial(4)}));
  // A live slot wins; the other slots still dialing are closed plainly.
  v = {dialing(2, 1000), live(3, 8100), dialing(4, 8000)};
  // The live slot is promoted first, then the other dialing slots are closed, in the order of the
  // views.
  EXPECT_EQ(plan.step(PlanEvent::tick, 8100, v),
            (Actions{promote(3), connected(3), close(2, false), close(4, false)}));
  EXPECT_EQ(plan.active(), 3u);
}

TEST(LegPlan, GivesUpAfterThirtySecondsWithThreeDeadSlots) {
  LegPlan plan(45000);
  plan.step(PlanEvent::demand, 0, {});
  std::vector<SlotView> v{dead(1)};
  EXPECT_EQ(plan.step(PlanEvent::tick, 1000, v), (Actions{close(1, false), dial(2)}));
  v = {dead(2)};
  EXPECT_EQ(plan.step(PlanEvent::tick, 2000, v), (Actions{close(2, false), dial(3)}));
  v = {dead(3)};
  // At 30000 the third dead slot is closed with no new dial, and the plan fails.
  EXPECT_EQ(plan.step(PlanEvent::tick, 30000, v), Actions{close(3, false)});
  EXPECT_TRUE(plan.failed());
  EXPECT_EQ(plan.step(PlanEvent::tick, 40000, {}), Actions{});
  EXPECT_EQ(plan.step(PlanEvent::demand, 40000, {}), Actions{});
  // Only a redial brings a failed plan back. Slot ids keep counting, so the new dial is 4.
  EXPECT_EQ(plan.step(PlanEvent::redial, 40000, {}), Actions{dial(4)});
  EXPECT_FALSE(plan.failed());
}

TEST(LegPlan, BackOffAfterThirtySeconds) {
  LegPlan plan(45000);
  plan.step(PlanEvent::demand, 0, {});
  // Dials that vanish without a trace never count as dead: the plan backs off instead of failing.
  std::vector<std::uint32_t> dials;
  // Every millisecond up to 200 s gets a tick with no slot views, so no dial ever shows up as live
  // or dead.
  for (std::uint32_t t = 1; t < 200000; ++t)
    for (const auto& a : plan.step(PlanEvent::tick, t, {}))
      if (a.kind == K::dial) dials.push_back(t);
  // Dials 1000 ms apart until 29000; the back-off starts from the last of them.
  auto first_backoff = std::find(dials.begin(), dials.end(), 29000u);
  // The dials at 1000 … 28000 fill indexes 0 to 27.
  ASSERT_EQ(first_backoff - dials.begin(), 28);  // the demand dial at 0 is not in the list
  ASSERT_NE(first_backoff, dials.end());
  const std::uint32_t base[] = {2000, 4000, 8000, 16000, 30000, 30000};
  // Six gaps need at least seven dials from 29000 on.
  ASSERT_GT(dials.end() - first_backoff, static_cast<std::ptrdiff_t>(std::size(base)));
  for (std::size_t i = 0; i < std::size(base); ++i) {
    std::uint32_t gap = first_backoff[i + 1] - first_backoff[i];
    SCOPED_TRACE(i);
    // Each gap may be 25% below or above its base: for 2000, that is 1500 to 2501, the +1 covering
    // rounding. The base doubles from 2000 and stops at 30000.
    EXPECT_GE(gap, base[i] * 3 / 4);
    EXPECT_LE(gap, base[i] * 5 / 4 + 1);
  }
  EXPECT_FALSE(plan.failed());
}

TEST(LegPlan, PathChangeClosesDialsAndDialsAStandby) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 500), dialing(7, 400)};
  // On a path change, the dialing slot 7 is closed abortively, and a standby is dialed while slot
  // 1 stays active.
  EXPECT_EQ(plan.step(PlanEvent::path_change, 600, v), (Actions{close(7, true), dial(2)}));
  EXPECT_EQ(plan.standby(), 2u);
  // A redial while the active leg answered within a second changes nothing.
  v = {live(1, 10, 700), dialing(2, 600)};
  EXPECT_EQ(plan.step(PlanEvent::redial, 1700, v), Actions{});
}

TEST(LegPlan, StopClosesEveryRowAndStartsOver) {
  LegPlan plan = connected_plan();
  std::vector<SlotView> v{live(1, 10, 20), dead(5), dialing(6, 30)};
  // Live and dialing slots are closed abortively, dead ones plainly, in the order of the views.
  EXPECT_EQ(plan.step(PlanEvent::stop, 40, v), (Actions{close(1, true), close(5, false), close(6, true)}));
  EXPECT_FALSE(plan.active());
  EXPECT_FALSE(plan.wanted());
  // After a stop, slot ids start over at 1.
  EXPECT_EQ(plan.step(PlanEvent::demand, 50, {}), Actions{dial(1)});
}
