/*
 * Chooses the next step of a carrier ladder and ranks fallback locations. choose mutates the
 * CarrierLadder it is given: it counts steps against a limit of twice the budget plus one, and it
 * records the stage and whether the alternative was used. It answers a give_up step once no rung
 * is open. strategy_pick_candidates orders the live locations other than the current one and
 * returns at most three ids.
 */
#include "qorv-strategy/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace qorv::strategy {
namespace {

LadderStep give_up_step(std::uint8_t v) { return {LadderStepKind::give_up, static_cast<std::uint8_t>(v == 3 ? 2 : 1), {}}; }

LadderStep choose(ChoiceKind choice, std::uint32_t first, std::uint32_t today, std::uint8_t v, bool flag,
                  CarrierLadder& l) {
  // Example: budget 2 allows at most 5 steps in total, counting first, alternative, repeat and
  // repeat_listed steps alike.
  const std::uint32_t limit = 2u * l.budget + 1u;
  // True only for a b choice whose first day lies 1 to 7 days after today. For today 10, first 15
  // is near and first 18 is not. The 64-bit sum keeps today + 8 from wrapping.
  const bool near_b = choice == ChoiceKind::b && today < first && std::uint64_t{first} < std::uint64_t{today} + 8;
  auto give_up = [&] {
    l.gave_up = true;
    return give_up_step(v);
  };
  auto first_step = [&] {
    if (l.steps >= limit) return give_up();
    ++l.steps;
    l.stage = 1;
    return LadderStep{LadderStepKind::first, 0, {}};
  };
  auto alternative = [&] {
    if (l.steps >= limit) return give_up();
    ++l.steps;
    l.alt_used = true;
    return LadderStep{LadderStepKind::alternative, 0, {}};
  };

  // Set on every call, including calls that end in give-up.
  l.touched = true;
  // With flag set outside repeat mode, stage becomes 3 and the gate rules below run, so a first
  // step (which needs stage 0) is no longer offered.
  if (flag) {
    l.stage = 3;
    if (l.repeat_mode) {
      // In repeat mode the give-up step is returned without setting gave_up, unlike the give_up
      // lambda.
      if (l.repeats >= l.budget + 1u || l.steps >= limit) return give_up_step(v);
      ++l.repeats;
      ++l.steps;
      return {LadderStepKind::repeat_listed, 0, {}};
    }
  } else if (l.repeat_mode) {
    if (l.steps >= limit) return give_up_step(v);
    ++l.steps;
    return {LadderStepKind::repeat, 0, {}};
  }

  // The alternative can be used once per ladder, and only after alt_ready is set.
  const bool alt_open = l.alt_ready && !l.alt_used;
  // With both gates set, the first step is tried before the alternative. With one gate, the
  // alternative wins.
  if (l.gate_one && l.gate_two) {
    if (!near_b && l.stage == 0) return first_step();
    return alt_open ? alternative() : give_up();
  }
  if (alt_open) return alternative();
  if (l.gate_one && !near_b && !l.no_first && l.stage == 0) return first_step();
  return give_up();
}

}  // namespace

std::vector<LadderStep> ladder_choose_step(ChoiceKind choice, std::uint32_t first, std::uint32_t today,
                                           std::uint8_t v, bool flag, CarrierLadder& ladder) {
  return {choose(choice, first, today, v, flag, ladder)};
}

// False for an empty list and always false in repeat mode.
bool ladder_has_kind9_step(bool repeat_mode, const std::vector<LadderStep>& steps) {
  return !repeat_mode &&
         std::any_of(steps.begin(), steps.end(), [](const LadderStep& s) { return s.kind == LadderStepKind::give_up; });
}

std::vector<std::string> strategy_pick_candidates(const std::vector<LocationSummary>& locations,
                                                  const std::string& current, const std::string& preferred,
                                                  const std::vector<CarrierLink>& links, std::uint32_t today) {
  // When current is not among the locations, country and continent stay empty and every candidate
  // ranks area 2.
  std::string country, continent;
  for (const auto& l : locations) {
    if (l.id == current) {
      country = l.country;
      continent = l.continent;
      break;
    }
  }
  std::vector<std::string> recent;
  // Recent means a day within the last seven days, today included. For today 10, days 4 to 10
  // count. The day <= today check skips future days and keeps the subtraction from wrapping.
  for (const auto& link : links)
    if (link.day() <= today && today - link.day() < 7) recent.push_back(link.name());

  std::vector<const LocationSummary*> candidates;
  for (const auto& l : locations)
    if (l.status == "live" && l.id != current) candidates.push_back(&l);

  // The rank orders the preferred id first, then ids by their position in recent (ids not in it
  // rank after all recent ones), then same country (0), same continent (1) and elsewhere (2).
  // Smaller tuples sort first.
  auto rank = [&](const LocationSummary& l) {
    bool not_preferred = preferred.empty() || l.id != preferred;
    auto it = std::find(recent.begin(), recent.end(), l.id);
    auto recent_pos = static_cast<std::size_t>(it - recent.begin());
    int area = (!country.empty() && l.country == country) ? 0 : (!continent.empty() && l.continent == continent) ? 1 : 2;
    return std::tuple{not_preferred, recent_pos, area};
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const LocationSummary* a, const LocationSummary* b) {
    auto ra = rank(*a), rb = rank(*b);
    if (ra != rb) return ra < rb;
    // Equal ranks fall back to lower load under std::strong_order, then to id, so the order is
    // total.
    if (auto c = std::strong_order(a->load, b->load); c != 0) return c < 0;
    return a->id < b->id;
  });

  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) out.push_back(candidates[i]->id);
  return out;
}

}  // namespace qorv::strategy
