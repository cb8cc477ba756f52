// The service's questions for routes to the session host (RouteListCommand), and the
// outcomes it reports for a route it took from such a list (RouteOutcomeCommand).
// With the memory on and no winner yet, a question waits up to 20 s for the
// race; the list it gets is kept until the race's generation moves on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "access_core/common.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class RouteListQuestions {
 public:
  RouteListQuestions(Race& race, EffectQueue& effects) : race_(race), effects_(effects) {}

  void ask(std::uint64_t key, std::int64_t now);
  // No failure makes the route the network's winner; a failure of the
  // route itself holds it back.
  void outcome(std::uint64_t key, std::optional<ExchangeErrorKind> failure, std::uint64_t index, std::int64_t now);
  // Answers the questions whose wait ended.
  void due(std::int64_t now);
  // Answers the waiting questions once the race has a winner (or the memory is off).
  void settled();
  // Forgets the lists of an earlier race generation.
  void forget_stale();
  void deadlines(EarliestDeadline& earliest) const;

 private:
  void answer(std::uint64_t key);

  Race& race_;
  EffectQueue& effects_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> waiting_;  // key, answer due
  // key -> the routes handed out and the race generation they belong to
  std::map<std::uint64_t, std::pair<std::vector<AccessRoute>, std::uint64_t>> lists_;
};

}  // namespace qorv::access
