/*
 * Answers country questions from the race's current winner, else with each question's fallback.
 * ask answers at once, or, while a verifying probe runs, holds the question for 2000 ms. due
 * answers the expired questions, and settled answers all of them once no verifying probe remains.
 * deadlines reports the waiting questions' times.
 */
#include "access_core/country_questions.hpp"

#include <algorithm>

#include "qorv-access/access_core.hpp"
#include "qorv-access/net_caps.hpp"

namespace qorv::access {

bool CountryQuestions::verify_probe_running() const {
  const auto& probes = race_.round().probes;
  return std::any_of(probes.begin(), probes.end(), [](const RaceProbe& p) { return p.verify; });
}

void CountryQuestions::ask(const std::string& fallback, std::uint64_t id, std::int64_t now) {
  // At most kMaxQuestions wait. Once that many wait, further questions are answered at once from
  // the current state.
  if (verify_probe_running() && waiting_.size() < kMaxQuestions) {
    // Asked at now 5000, the question is due at 7000.
    waiting_.push_back({fallback, id, core::saturating_add(now, 2000)});
    return;
  }
  answer(fallback, id);
}

void CountryQuestions::answer(const std::string& fallback, std::uint64_t id) {
  const auto w = race_.current_winner();
  const auto [country, from_engine] = engine_country_code(w ? w->country : std::nullopt, fallback);
  // The second field is "1" when the code came from the engine, else "0".
  effects_.push_back(CoreNotice{kCountryNotice, {country, from_engine ? "1" : "0"}, id});
}

void CountryQuestions::due(std::int64_t now) {
  std::vector<Waiting> ended;
  // Expired questions are gathered first and answered after the erase, in their queue order.
  std::erase_if(waiting_, [&](const Waiting& q) {
    if (q.due > now) return false;
    ended.push_back(q);
    return true;
  });
  for (const auto& q : ended) answer(q.fallback, q.id);
}

void CountryQuestions::settled() {
  if (verify_probe_running()) return;
  // clear leaves the moved-from vector empty for questions asked later.
  auto pending = std::move(waiting_);
  waiting_.clear();
  for (const auto& q : pending) answer(q.fallback, q.id);
}

void CountryQuestions::deadlines(EarliestDeadline& earliest) const {
  for (const auto& q : waiting_) earliest.take(q.due);
}

}  // namespace qorv::access
