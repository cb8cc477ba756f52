// The carrier ladder's decision helpers: which step the session takes next,
// and which locations to try when the user asked for the smart choice. The
// session owns the ladder record and acts on the answers; the meaning of the
// step kinds is the session's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorv-strategy/descriptor.hpp"

namespace qorv::strategy {

struct CarrierLadder {
  std::uint8_t budget = 0;   // n: at most 2n + 1 steps are taken
  std::uint32_t steps = 0;   // steps taken
  std::uint32_t repeats = 0;
  std::uint8_t stage = 0;
  bool touched = false;
  bool gate_one = false;
  bool gate_two = false;
  bool repeat_mode = false;
  bool alt_ready = false;
  bool alt_used = false;
  bool no_first = false;
  bool gave_up = false;
};

enum class LadderStepKind : std::uint8_t { first = 5, alternative = 6, repeat = 7, repeat_listed = 8, give_up = 9 };

struct LadderStep {
  LadderStepKind kind = LadderStepKind::give_up;
  std::uint8_t code = 0;  // give_up: 2 when asked with v = 3, else 1; first: 0
  std::vector<std::string> list;  // repeat_listed: empty

  bool operator==(const LadderStep&) const = default;
};

// Exactly one step; changes `ladder` in place. `first` is the choice's first
// number (day or n), `today` today's day number.
std::vector<LadderStep> ladder_choose_step(ChoiceKind choice, std::uint32_t first, std::uint32_t today,
                                           std::uint8_t v, bool flag, CarrierLadder& ladder);

// True when repeat_mode is off and some step gives up.
bool ladder_has_kind9_step(bool repeat_mode, const std::vector<LadderStep>& steps);

struct LocationSummary {
  std::string id;
  std::string status;  // "live" locations are candidates
  std::string country;
  std::string continent;
  double load = 0;
};

// At most three location identifiers, best first: the preferred one, then
// those linked in the last seven days (in the descriptor's order), then the
// current location's country, then its continent, then lower load, then
// identifier order. Only live locations other than the current one count.
std::vector<std::string> strategy_pick_candidates(const std::vector<LocationSummary>& locations,
                                                  const std::string& current, const std::string& preferred,
                                                  const std::vector<CarrierLink>& links, std::uint32_t today);

}  // namespace qorv::strategy
