/*
 * Answers route-list questions with up to two dialable routes to the session host, and feeds the
 * outcomes reported for those routes back into the race's memory. A question asked while the
 * memory is on and the race has no winner is parked in waiting_ with a due time; due() answers it
 * once that time passes, and settled() answers every parked one as soon as a winner exists or the
 * memory is off. Each answer is stored in lists_ with the race generation, so outcome() ignores
 * indices into a list from an older generation, and forget_stale() drops such lists.
 */
#include "access_core/route_list_questions.hpp"

#include <algorithm>
#include <string>

#include "qorv-client/requests.hpp"

namespace qorv::access {

void RouteListQuestions::ask(std::uint64_t key, std::int64_t now) {
  // A key that is already waiting is not queued twice, because its pending answer also covers this
  // ask.
  if (std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& q) { return q.first == key; })) return;
  // A question waits only when there is no winner, the memory is on and there is room; otherwise,
  // including when waiting_ is full, it is answered at once with what the race has. For example, a
  // question asked at now=5000 is due at 25000.
  if (!race_.current_winner() && race_.memory().on() && waiting_.size() < kMaxQuestions) {
    waiting_.emplace_back(key, core::saturating_add(now, 20000));
    return;
  }
  answer(key);
}

// At most two routes for the session host, the winner's first; no edges.
void RouteListQuestions::answer(std::uint64_t key) {
  const std::string session(client::backend_host(client::BackendRole::session).host);
  std::vector<AccessRoute> routes;
  std::vector<DialRoute> dials;
  // Routes are skipped once two are held, and edge routes and duplicates are skipped too, since
  // the winner can reappear among the candidates. A route is kept only with its dial, so routes
  // and dials stay index-aligned and outcome()'s index names the same route the service got.
  auto consider = [&](const AccessRoute& r) {
    if (routes.size() >= 2 || r.kind == AccessRoute::Kind::edge ||
        std::find(routes.begin(), routes.end(), r) != routes.end())
      return;
    if (auto d = race_.inputs().dial_for(r, session)) {
      routes.push_back(r);
      dials.push_back(std::move(*d));
    }
  };
  if (const auto w = race_.current_winner()) consider(w->route);
  for (const auto& r : race_.candidates(CandidateList::full)) consider(r);
  lists_[key] = {routes, race_.generation()};
  while (lists_.size() > kMaxQuestions) lists_.erase(lists_.begin());
  effects_.push_back(RouteListNotice{key, std::move(dials)});
}

void RouteListQuestions::outcome(std::uint64_t key, std::optional<ExchangeErrorKind> failure, std::uint64_t index,
                                 std::int64_t now) {
  auto it = lists_.find(key);
  // Outcomes for unknown keys, for a list from another generation, for an out-of-range index, or
  // with no network in the memory change nothing.
  if (it == lists_.end() || it->second.second != race_.generation() || index >= it->second.first.size() ||
      !race_.memory().network())
    return;
  const auto& route = it->second.first[index];
  // A failure counts against the route only when route_failure classifies it as one; any other
  // failure kind leaves the memory untouched.
  if (!failure)
    race_.memory().mark_won(route, now);
  else if (route_failure(*failure))
    race_.memory().mark_held_back(route, *failure, now);
}

void RouteListQuestions::due(std::int64_t now) {
  std::vector<std::uint64_t> keys;
  std::erase_if(waiting_, [&](const auto& q) {
    // Entries are due once their time is at or before now. Keys are collected first and answered
    // after the erase.
    if (q.second > now) return false;
    keys.push_back(q.first);
    return true;
  });
  for (auto key : keys) answer(key);
}

void RouteListQuestions::settled() {
  // This is the same condition under which ask() parks a question, so while it holds the questions
  // keep waiting.
  if (!race_.current_winner() && race_.memory().on()) return;
  // waiting_ is moved out and cleared because a moved-from vector is valid but not guaranteed
  // empty.
  auto pending = std::move(waiting_);
  waiting_.clear();
  for (const auto& q : pending) answer(q.first);
}

void RouteListQuestions::forget_stale() {
  std::erase_if(lists_, [&](const auto& l) { return l.second.second != race_.generation(); });
}

void RouteListQuestions::deadlines(EarliestDeadline& earliest) const {
  for (const auto& q : waiting_) earliest.take(q.second);
}

}  // namespace qorv::access
