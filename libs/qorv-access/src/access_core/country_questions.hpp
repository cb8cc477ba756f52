// The service's questions for the country of the current access (command
// 4): answered from the race's winner, else with the fallback the question
// brings. While a verifying probe runs, a question waits up to 2 s for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access_core/common.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class CountryQuestions {
 public:
  CountryQuestions(const Race& race, EffectQueue& effects) : race_(race), effects_(effects) {}

  void ask(const std::string& fallback, std::uint64_t id, std::int64_t now);
  // Answers the questions whose wait ended.
  void due(std::int64_t now);
  // Answers the waiting questions once no verifying probe runs.
  void settled();
  void deadlines(EarliestDeadline& earliest) const;

 private:
  struct Waiting {
    std::string fallback;
    std::uint64_t id = 0;
    std::int64_t due = 0;
  };
  bool verify_probe_running() const;
  void answer(const std::string& fallback, std::uint64_t id);

  const Race& race_;
  EffectQueue& effects_;
  std::vector<Waiting> waiting_;
};

}  // namespace qorv::access
