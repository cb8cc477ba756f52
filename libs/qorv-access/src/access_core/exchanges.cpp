/*
 * Sends exchanges and tracks them. send emits either a plain HTTP request action or an opened
 * stream with a StreamMark. cancel turns into a stream close or a request cancel, depending on
 * whether a mark exists. answered drops an own deadline and keeps it in failed_deadlines_ when the
 * exchange failed or was cancelled before that deadline; forget_passed removes those once past.
 * deadlines reports both lists.
 */
#include "access_core/exchanges.hpp"

#include <algorithm>

#include "qorv-access/access_route.hpp"

namespace qorv::access {

void Exchanges::send(ExchangeSend s, std::int64_t now) {
  // A request with its own deadline, or any request when the core does not own the network, goes
  // as a plain HTTP request action. No mark is made, so stream events never find it.
  if (s.own_deadline || !links_.own_network) {
    links_.effects.push_back(HttpRequestAction{s.dial, std::move(s.request), s.id, s.timeout_ms, s.own_deadline});
    return;
  }
  OpenStreamAction open;
  // An ECH config is chosen only for direct routes marked use_ech.
  if (const auto* direct = std::get_if<DirectRoute>(&s.dial); direct && direct->use_ech)
    open.ech = choose_ech_config(DialRouteInputs{links_.catalogue.catalog(), {}, true, std::nullopt}, direct->host);
  open.route = s.dial;
  open.request = std::move(s.request);
  open.stream = s.id;
  open.timeout_ms = s.timeout_ms;
  // Probe connections are not kept: a race wants fresh ones.
  open.parkable = connection_parkable(s.dial, s.host, country_listed(links_.facts.current_country()));
  // A probe is recorded with the race's generation and never takes a parked connection; other
  // requests may reuse one for the same host.
  if (s.probe)
    links_.parking.probe_sent(SentProbe{s.id, s.dial, s.host, links_.race.generation()});
  else
    links_.parking.reuse_for(open, s.host, now);
  links_.effects.push_back(std::move(open));
  // The mark starts unsent, with its peer checked unless the route is relayed.
  marks_[s.id] = StreamMark{false, !std::holds_alternative<RelayedRoute>(s.dial), std::nullopt, s.endpoint, s.probe};
}

void Exchanges::cancel(std::uint64_t id) {
  // Ids with an own deadline get no action here.
  if (own_deadlines_.contains(id)) return;
  if (marks_.contains(id))
    links_.effects.push_back(StreamCloseAction{id});
  else
    links_.effects.push_back(CancelAction{id});
}

StreamMark* Exchanges::stream(std::uint64_t id) {
  auto it = marks_.find(id);
  return it == marks_.end() ? nullptr : &it->second;
}

void Exchanges::answered(std::uint64_t id, const ExchangeResult& answer, std::int64_t now) {
  auto it = own_deadlines_.find(id);
  if (it == own_deadlines_.end()) return;
  const auto deadline = it->second;
  own_deadlines_.erase(it);
  const auto* err = std::get_if<ExchangeError>(&answer);
  // With a deadline of 10000, a stall at 8000 keeps 10000 as a failed deadline; a stall at 12000
  // keeps nothing.
  if ((std::holds_alternative<Cancelled>(answer) || (err && err->kind >= ExchangeErrorKind::stalled)) && now < deadline)
    failed_deadlines_.push_back(deadline);
}

void Exchanges::forget_passed(std::int64_t now) {
  // Deadlines at or before now are dropped.
  std::erase_if(failed_deadlines_, [&](std::int64_t at) { return at <= now; });
}

void Exchanges::deadlines(EarliestDeadline& earliest) const {
  for (const auto& [id, at] : own_deadlines_) earliest.take(at);
  for (auto at : failed_deadlines_) earliest.take(at);
}

}  // namespace qorv::access
