/*
 * Tests the carrier ladder and candidate picking by checking return values and the ladder's fields
 * after each call. A CarrierLadder is plain state that ladder_choose_step reads and updates, so
 * every call on the same ladder goes on from where the last one left it. The ladder is started in
 * a given budget, stage, gate and mode, and the test checks which step kind comes out, in order,
 * until give_up. strategy_pick_candidates is checked against a fixed location table, with and
 * without a preferred location and recent links.
 */
#include <gtest/gtest.h>

#include "qorv-strategy/ladder.hpp"

using namespace qorv::strategy;

namespace {

// Takes one step with today fixed at 100 and returns its kind. Every call must return exactly one
// step and leave `touched` set, so a step that returns zero or several steps fails here.
LadderStepKind step(CarrierLadder& l, bool flag = false, ChoiceKind choice = ChoiceKind::none,
                    std::uint32_t first = 0, std::uint32_t today = 100, std::uint8_t v = 0) {
  auto steps = ladder_choose_step(choice, first, today, v, flag, l);
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_TRUE(l.touched);
  return steps.at(0).kind;
}

}  // namespace

// With `budget` left at its default, the first step is the alternative rather than the first kind.
// The give_up call after it leaves `steps` at 1.
TEST(CarrierLadder, ZeroBudgetTakesOneStep) {
  CarrierLadder l{.gate_one = true, .alt_ready = true};
  EXPECT_EQ(step(l), LadderStepKind::alternative);
  EXPECT_EQ(step(l), LadderStepKind::give_up);
  EXPECT_TRUE(l.gave_up);
  EXPECT_EQ(l.steps, 1u);
}

TEST(CarrierLadder, FirstThenAlternativeThenGiveUp) {
  CarrierLadder l{.budget = 2, .gate_one = true, .gate_two = true, .alt_ready = true};
  EXPECT_EQ(step(l), LadderStepKind::first);
  EXPECT_EQ(l.stage, 1);
  EXPECT_EQ(step(l), LadderStepKind::alternative);
  EXPECT_TRUE(l.alt_used);
  // v = 3 is passed here, and the whole step vector is compared, so the give_up step's second
  // field must be 2.
  auto last = ladder_choose_step(ChoiceKind::none, 0, 100, 3, false, l);
  EXPECT_EQ(last, (std::vector<LadderStep>{{LadderStepKind::give_up, 2, {}}}));
  EXPECT_TRUE(l.gave_up);
}

TEST(CarrierLadder, GatesAndNearChoiceB) {
  struct Case {
    CarrierLadder ladder;
    ChoiceKind choice;
    std::uint32_t first;
    LadderStepKind want;
  };
  // Each case starts from a new ladder with today = 100. Case 3 gives first because 108 = today +
  // 8 is no longer near. Case 4 gives first because 100 is not after today. Case 5 shows that a
  // choice of g at 105 is not treated as near. A ladder with no gate gives up at once.
  const Case cases[] = {
      {{.budget = 1, .gate_one = true}, ChoiceKind::none, 0, LadderStepKind::first},
      {{.budget = 1, .gate_one = true}, ChoiceKind::b, 107, LadderStepKind::give_up},  // near: today < n < today + 8
      {{.budget = 1, .gate_one = true}, ChoiceKind::b, 108, LadderStepKind::first},
      {{.budget = 1, .gate_one = true}, ChoiceKind::b, 100, LadderStepKind::first},
      {{.budget = 1, .gate_one = true}, ChoiceKind::g, 105, LadderStepKind::first},
      {{.budget = 1, .gate_one = true, .no_first = true}, ChoiceKind::none, 0, LadderStepKind::give_up},
      {{.budget = 1, .gate_one = true, .alt_ready = true, .no_first = true}, ChoiceKind::none, 0,
       LadderStepKind::alternative},
      {{.budget = 1, .gate_one = true, .gate_two = true, .no_first = true}, ChoiceKind::none, 0,
       LadderStepKind::first},  // both gates: no_first is not asked
      {{.budget = 1, .stage = 1, .gate_one = true, .gate_two = true}, ChoiceKind::none, 0, LadderStepKind::give_up},
      {{.budget = 1}, ChoiceKind::none, 0, LadderStepKind::give_up},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The cases are const and step() changes the ladder, so each case works on its own copy.
    CarrierLadder l = cases[i].ladder;
    EXPECT_EQ(step(l, false, cases[i].choice, cases[i].first), cases[i].want);
  }
}

TEST(CarrierLadder, RepeatModeCountsRepeatsAndSteps) {
  CarrierLadder l{.budget = 1, .repeat_mode = true};
  // With the flag set, repeat mode returns repeat_listed and moves the stage to 3.
  EXPECT_EQ(step(l, true), LadderStepKind::repeat_listed);
  EXPECT_EQ(l.stage, 3);
  EXPECT_EQ(step(l, true), LadderStepKind::repeat_listed);
  EXPECT_EQ(step(l, true), LadderStepKind::give_up);  // repeats reached n + 1
  // The give_up that repeat mode returns does not set gave_up.
  EXPECT_FALSE(l.gave_up);

  CarrierLadder r{.budget = 1, .repeat_mode = true};
  // Without the flag, three repeats are allowed with budget 1; the fourth call gives up.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(r), LadderStepKind::repeat);
  EXPECT_EQ(step(r), LadderStepKind::give_up);  // 2n + 1 steps taken
  EXPECT_FALSE(r.gave_up);

  std::vector<LadderStep> gave{{LadderStepKind::give_up, 1, {}}};
  // ladder_has_kind9_step holds only for a give_up step with a false first argument; a true
  // argument or a first step gives false.
  EXPECT_TRUE(ladder_has_kind9_step(false, gave));
  EXPECT_FALSE(ladder_has_kind9_step(true, gave));
  EXPECT_FALSE(ladder_has_kind9_step(false, {{LadderStepKind::first, 0, {}}}));
}

TEST(PickCandidates, Ordering) {
  const std::vector<LocationSummary> locs = {
      {"cur", "live", "de", "eu", 0.1},  {"fr1", "live", "fr", "eu", 0.5}, {"de2", "live", "de", "eu", 0.9},
      {"us1", "live", "us", "na", 0.0},  {"de1", "live", "de", "eu", 0.9}, {"down", "maintenance", "de", "eu", 0},
      {"us2", "live", "us", "na", -0.0},
  };
  // Builds links from a location and a day, relative to today = 100; value() makes a rejected link
  // fail the test.
  auto links = [](std::initializer_list<std::pair<const char*, std::uint32_t>> l) {
    std::vector<CarrierLink> out;
    for (auto [n, d] : l) out.push_back(CarrierLink::make(n, d).value());
    return out;
  };
  using V = std::vector<std::string>;
  // Same country first (loads tie: identifier order), then continent.
  EXPECT_EQ(strategy_pick_candidates(locs, "cur", "", {}, 100), (V{"de1", "de2", "fr1"}));
  // Preferred first, then recent links in their order; a link 7 days old or from the future is not recent.
  EXPECT_EQ(strategy_pick_candidates(locs, "cur", "us1", links({{"fr1", 94}, {"us2", 99}}), 100),
            (V{"us1", "fr1", "us2"}));
  // A link of day 93 (7 days old) and one of day 101 (future) both count as not recent, so the
  // result is the same as with no links.
  EXPECT_EQ(strategy_pick_candidates(locs, "cur", "", links({{"us1", 93}, {"us2", 101}}), 100),
            (V{"de1", "de2", "fr1"}));
  // An unknown current location: no area preference, -0 before +0 by load.
  EXPECT_EQ(strategy_pick_candidates(locs, "gone", "", {}, 100), (V{"us2", "us1", "cur"}));
  // An empty table gives an empty list.
  EXPECT_EQ(strategy_pick_candidates({}, "", "", {}, 100), V{});
}
