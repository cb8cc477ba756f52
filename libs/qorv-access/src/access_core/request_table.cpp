/*
 * Keeps the API requests bound for the backend and moves each through queued, sent and timed_out.
 * admit checks and queues; dispatch and send_one choose a route and hand the exchange to
 * Exchanges; on_answer and request_failed settle, fail or requeue; expire and send_timeouts apply
 * the deadlines. Each final outcome leaves as an AnswerNotice effect under the caller's request
 * id, while exchanges are found by exchange_id. failed_routes_ holds route and host pairs that
 * failed on the current network until clear_failed_routes empties it. remove_at moves the last
 * entry into the gap, so the order of requests_ is not kept.
 */
#include "access_core/request_table.hpp"

#include <algorithm>
#include <limits>

#include "qorv-access/access_route.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::access {

void RequestTable::fail(const ApiRequest& e, client::ClientReasonCode code) {
  AnswerNotice n;
  n.id = e.request_id;
  // A request never sent reports a direct route to its host.
  n.route = e.dial ? *e.dial : DialRoute{DirectRoute{e.host, false}};
  n.result = AnswerError{reason_byte(code)};
  effects_.push_back(std::move(n));
}

void RequestTable::admit(std::uint64_t id, EngineRequest request, std::int64_t deadline) {
  ApiRequest e;
  e.request_id = id;
  e.endpoint = request.endpoint;
  e.host = request_host(request);
  e.answer_deadline = deadline;
  const auto* row = client::backend_host_lookup(e.host);
  // Known means a backend endpoint whose host has a row that is not a mirror.
  const bool known = request.endpoint != client::not_backend && row && row->role != client::BackendRole::mirror;
  const bool duplicate =
      std::any_of(requests_.begin(), requests_.end(), [&](const ApiRequest& r) { return r.request_id == id; });
  e.request = std::move(request);
  // A path not starting with "/", an unknown host or an id already present fails at once with
  // CpInternal; a full table fails with CpUnreachable.
  if (!e.request.path.starts_with("/") || !known || duplicate) return fail(e, client::ClientReasonCode::CpInternal);
  if (requests_.size() >= kMaxRequests) return fail(e, client::ClientReasonCode::CpUnreachable);
  requests_.push_back(std::move(e));
}

void RequestTable::remove_at(std::size_t i) {
  // O(1) removal: the last entry takes index i.
  if (i + 1 != requests_.size()) requests_[i] = std::move(requests_.back());
  requests_.pop_back();
}

void RequestTable::cancel(std::uint64_t request_id) {
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].request_id != request_id) continue;
    // Only a request that went out (sent or timed_out) has an exchange to cancel; only the first
    // match is removed.
    const bool sent = requests_[i].state != ApiRequest::State::queued;
    const auto exchange = requests_[i].exchange_id;
    remove_at(i);
    if (sent) exchanges_.cancel(exchange);
    return;
  }
}

void RequestTable::expire(std::int64_t now) {
  std::vector<ApiRequest> kept;
  for (auto& e : requests_) {
    // A request whose answer deadline is at or before now fails with the verdict of its tally,
    // after its exchange is cancelled.
    if (e.answer_deadline > now) {
      kept.push_back(std::move(e));
      continue;
    }
    if (e.state != ApiRequest::State::queued) exchanges_.cancel(e.exchange_id);
    fail(e, e.tally.verdict());
  }
  requests_ = std::move(kept);
}

void RequestTable::send_timeouts(std::int64_t now) {
  for (auto& e : requests_) {
    if (e.state != ApiRequest::State::sent || now < e.send_deadline) continue;
    // The request stays in the table; when the cancelled exchange's result arrives, on_answer
    // fails it as stalled.
    e.state = ApiRequest::State::timed_out;
    e.late_rule = LateRule::fail_as_timeout;
    exchanges_.cancel(e.exchange_id);
  }
}

// The request's route unless it failed for the host on this network.
std::pair<AccessRoute, std::optional<DialRoute>> RequestTable::route_for_request(const std::string& host,
                                                                                 AccessRoute route,
                                                                                 std::optional<DialRoute> dial) const {
  const auto canon = canonical_backend_host(host);
  // Only on the core's own network and for a canonical backend host; otherwise the route is kept.
  if (!own_network_ || !canon) return {route, dial};
  auto failed = [&](const AccessRoute& r) {
    return std::any_of(failed_routes_.begin(), failed_routes_.end(),
                       [&](const auto& p) { return p.first == r && p.second == *canon; });
  };
  if (!failed(route)) return {route, dial};
  // The first full candidate not failed for this host that has a dial to it; if there is none, the
  // original route is kept.
  for (const auto& c : race_.candidates(CandidateList::full)) {
    if (failed(c)) continue;
    if (auto d = race_.inputs().dial_for(c, host)) return {c, d};
  }
  return {route, dial};
}

SendMode RequestTable::send_mode() const {
  if (race_.memory().on()) return SendMode::with_memory;
  return race_.front_fallback() ? SendMode::front_fallback : SendMode::without_memory;
}

void RequestTable::dispatch(std::int64_t now, bool network_applied) {
  // After a network change, nothing is sent while the memory knows no network.
  if (!race_.memory().network() && network_applied) return;
  const auto winner = race_.current_winner();
  const SendMode mode = send_mode();
  if (mode == SendMode::front_fallback) {
    // Only the hosts that may go without the memory are served.
    std::vector<ApiRequest> kept;
    for (auto& e : requests_) {
      const auto* row = client::backend_host_lookup(e.host);
      // In front-fallback mode, queued requests to hosts not allowed to fall back fail now; sent
      // ones are kept.
      if (e.state == ApiRequest::State::queued && !(row && row->fallback_allowed))
        fail(e, e.tally.verdict());
      else
        kept.push_back(std::move(e));
    }
    requests_ = std::move(kept);
  }
  for (auto& e : requests_) {
    if (e.state != ApiRequest::State::queued) continue;
    // Once send_one has put an exchange under its own deadline, busy holds and the loop stops, so
    // front-fallback sends one exchange at a time.
    if (mode == SendMode::front_fallback && exchanges_.busy()) break;
    send_one(e, now, mode, winner);
  }
}

void RequestTable::send_one(ApiRequest& e, std::int64_t now, SendMode mode, const std::optional<RaceWinner>& winner) {
  const auto shape = client::build_api_request(e.endpoint);
  std::pair<AccessRoute, std::optional<DialRoute>> chosen;
  bool from_winner = false;
  // The winner's route is used only for endpoints below catalog, when the winner serves the host
  // and has a dial for it.
  if (e.endpoint < client::endpoint::catalog && winner && race_.winner_serves(e.host)) {
    if (auto d = race_.inputs().dial_for(winner->route, e.host)) {
      chosen = {winner->route, d};
      from_winner = true;
    }
  }
  if (!from_winner) chosen = race_.default_route(e.host);
  chosen = route_for_request(e.host, chosen.first, chosen.second);
  // Each return below leaves the request queued for a later dispatch.
  if (!chosen.second) return;
  // A fresh_route request is not sent over a winner that won 60 s or more ago.
  if (from_winner && shape.retry_class == client::RetryClass::fresh_route && now - winner->won_at >= 60000) return;
  const auto& dial = *chosen.second;
  // A dial that failed for this request within kDialFailureMemoryMs is not tried again.
  if (std::any_of(e.failures.begin(), e.failures.end(), [&](const auto& f) {
        return f.first == dial && now < core::saturating_add(f.second, kDialFailureMemoryMs);
      }))
    return;
  if (shape.retry_class == client::RetryClass::once_per_route &&
      std::find(e.tried_routes.begin(), e.tried_routes.end(), chosen.first) != e.tried_routes.end())
    return;
  const std::int64_t remaining = core::saturating_sub(e.answer_deadline, now);
  // A request the backend acts on once is not sent again after a time-out,
  // so its one exchange may wait for the answer as long as its caller does.
  const bool once = client::sent_once(e.endpoint);
  // A request sent before waits remaining - 1000; a first send gets the whole remaining time if
  // sent once or without a shape timeout, else the shorter of the two. Example: remaining 20000
  // and shape 8000 give 8000 first, then 19000 on a resend.
  std::int64_t timeout = e.route ? remaining - 1000
                         : once || !shape.timeout_ms ? remaining
                                                     : std::min<std::int64_t>(remaining, *shape.timeout_ms);
  if (timeout <= 0) return;
  // Clamped to fit the uint32 timeout of ExchangeSend.
  timeout = std::min<std::int64_t>(timeout, std::numeric_limits<std::uint32_t>::max());
  e.exchange_id = race_.outbox().next_request_id();
  // One second of grace past the exchange timeout before send_timeouts acts.
  e.send_deadline = core::saturating_add(now, timeout + 1000);
  const bool own_deadline = mode == SendMode::front_fallback;
  if (own_deadline) {
    // In front-fallback mode the exchange is held to 30 s with a 31 s answer deadline, and
    // send_timeouts never acts on it.
    exchanges_.await_answer(e.exchange_id, core::saturating_add(now, 31000));
    timeout = 30000;
    e.send_deadline = kCoreNever;
  }
  EngineRequest sent = e.request;
  if (shape.retry_class == client::RetryClass::health) {
    sent.headers.clear();
    // A health request goes out as /healthz with no headers.
    sent.path = "/healthz";
  }
  if (once)
    QORV_DEBUG(kAccessCoreLog, "request sent", {"path", e.request.path}, {"route", route_name(chosen.first.kind)},
               {"again", e.route.has_value()}, {"timeout_ms", timeout});
  e.route = chosen.first;
  e.dial = dial;
  e.state = ApiRequest::State::sent;
  e.generation = race_.generation();
  // Failures are retried only with memory on; the winner check applies only under front-fallback.
  e.retry_on_failure = mode == SendMode::with_memory;
  e.winner_check = own_deadline;
  e.sent_at = now;
  exchanges_.send(ExchangeSend{dial, std::move(sent), e.exchange_id, static_cast<std::uint32_t>(timeout), own_deadline,
                               e.endpoint, false, e.host},
                  now);
}

bool RequestTable::api_work_waiting() const {
  return std::any_of(requests_.begin(), requests_.end(), [](const ApiRequest& e) {
    return e.state == ApiRequest::State::queued && e.endpoint < client::endpoint::catalog;
  });
}

bool RequestTable::fresh_route_waiting() const {
  return std::any_of(requests_.begin(), requests_.end(), [](const ApiRequest& e) {
    return e.state == ApiRequest::State::queued &&
           client::build_api_request(e.endpoint).retry_class == client::RetryClass::fresh_route;
  });
}

void RequestTable::tally(const std::vector<std::pair<AccessRoute::Kind, ExchangeErrorKind>>& failures) {
  // Every failure is added to the tally of each queued request, whose verdict names the reason if
  // it fails later.
  for (const auto& [route_kind, error_kind] : failures)
    for (auto& e : requests_)
      if (e.state == ApiRequest::State::queued) e.tally.add(route_kind, error_kind);
}

void RequestTable::winner_check(const AccessRoute& route) {
  const auto w = race_.current_winner();
  // Only a failure of the current winner's route counts; with memory on or without front-fallback
  // the winner is cleared, else an upgrade is asked for.
  if (!w || w->route != route) return;
  if (race_.memory().on() || !race_.front_fallback())
    race_.clear_winner();
  else
    race_.request_upgrade();
}

// `elsewhere`: something that is not the backend answered, so the
// request did not reach it.
void RequestTable::request_failed(ApiRequest e, ExchangeErrorKind kind, std::int64_t now, bool elsewhere) {
  if (e.route) e.tally.add(e.route->kind, kind);
  const auto shape = client::build_api_request(e.endpoint);
  const bool stalled = kind == ExchangeErrorKind::stalled;
  // Recorded so that send_one does not send this request over this route again.
  if (stalled && shape.retry_class == client::RetryClass::once_per_route && e.route)
    e.tried_routes.push_back(*e.route);
  if (route_failure(kind) && e.retry_on_failure && e.route) {
    // Only a request of the current race generation changes memory or failed routes.
    if (e.generation == race_.generation()) {
      const auto canon = canonical_backend_host(e.host);
      if (own_network_ && canon) {
        const std::pair<AccessRoute, std::string> pair{*e.route, *canon};
        if (std::find(failed_routes_.begin(), failed_routes_.end(), pair) == failed_routes_.end())
          failed_routes_.push_back(pair);
        const auto w = race_.current_winner();
        // Held back only when the winner is on the same host or there is no winner, and only for
        // endpoints below catalog.
        if (((w && w->host == *canon) || !w) && e.endpoint < client::endpoint::catalog) {
          race_.memory().mark_held_back(*e.route, kind, now);
          winner_check(*e.route);
        }
      } else if (!own_network_) {
        race_.memory().mark_held_back(*e.route, kind, now);
        if (e.endpoint < client::endpoint::catalog) winner_check(*e.route);
      }
    }
    // A time-out after the request went out: the backend may have acted on
    // it, so a request it acts on once fails rather than going out again.
    const bool reached = stalled && client::sent_once(e.endpoint) && !elsewhere;
    // A stalled fresh_route request, or a sent-once request the backend may have received, fails
    // with CpUnreachable instead of retrying.
    if ((stalled && shape.retry_class == client::RetryClass::fresh_route) || reached) {
      if (reached)
        QORV_DEBUG(kAccessCoreLog, "request not sent again: it may have reached the backend",
                   {"path", e.request.path}, {"route", route_name(e.route->kind)});
      return fail(e, client::ClientReasonCode::CpUnreachable);
    }
    // The old entry for the same dial and every expired one are removed before this failure is
    // recorded.
    std::erase_if(e.failures, [&](const auto& f) {
      return f.first == *e.dial || core::saturating_add(f.second, kDialFailureMemoryMs) <= now;
    });
    if (e.generation == race_.generation()) e.failures.emplace_back(*e.dial, now);
    e.state = ApiRequest::State::queued;
    // A retried request goes back queued at the end of the table.
    requests_.push_back(std::move(e));
    return;
  }
  // A request that is not retried still triggers the winner check when its exchange was
  // front-fallback.
  if (route_failure(kind) && e.generation == race_.generation() && e.winner_check && e.route) winner_check(*e.route);
  fail(e, e.tally.verdict());
}

std::optional<client::ApiEndpoint> RequestTable::on_answer(std::uint64_t id, const ExchangeResult& answer,
                                                           std::int64_t now, bool elsewhere) {
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& e) {
    return e.state != ApiRequest::State::queued && e.exchange_id == id;
  });
  if (it == requests_.end()) return std::nullopt;
  // An error status the request cannot take as the backend's answer came
  // from something on the way (a front, a portal, a middlebox): the request
  // failed there, whichever engine ran the exchange.
  if (const auto* http = std::get_if<HttpAnswer>(&answer);
      http && !answer_reaches_caller(it->endpoint, false, *http))
    return on_answer(id, ExchangeError{ExchangeErrorKind::stalled}, now, true);
  const auto index = static_cast<std::size_t>(it - requests_.begin());
  ApiRequest e = std::move(*it);
  const bool timed_out = e.state == ApiRequest::State::timed_out;
  const auto* http = std::get_if<HttpAnswer>(&answer);
  if (!http) {
    const auto* err = std::get_if<ExchangeError>(&answer);
    // A late error after a network-change cancel (requeue) puts the request back queued at its old
    // place.
    if (timed_out && e.late_rule == LateRule::requeue) {
      e.state = ApiRequest::State::queued;
      *it = std::move(e);  // back in the queue at its old place
      return std::nullopt;
    }
    remove_at(index);
    // After a send time-out the error counts as stalled; otherwise its own kind is used, and
    // anything else counts as stalled.
    const ExchangeErrorKind kind = (timed_out && e.late_rule == LateRule::fail_as_timeout) ? ExchangeErrorKind::stalled
                                   : err                                                 ? err->kind
                                                                                         : ExchangeErrorKind::stalled;
    request_failed(std::move(e), kind, now, elsewhere);
    return std::nullopt;
  }
  remove_at(index);
  // For support_report and route_batch, an HTTP error without an API error body counts as an
  // after_handshake failure; route_batch passes 400, 409, 413 and 429 on to the caller.
  if (!timed_out && (e.endpoint == client::endpoint::support_report || e.endpoint == client::endpoint::route_batch) &&
      http->status >= 400 && !client::is_api_error_body(http->status, http->body)) {
    const bool exempt = e.endpoint == client::endpoint::route_batch &&
                        (http->status == 400 || http->status == 409 || http->status == 413 || http->status == 429);
    if (!exempt) {
      request_failed(std::move(e), ExchangeErrorKind::after_handshake, now);
      return std::nullopt;
    }
  }
  // Any answer that reaches the caller clears the failed routes for its host.
  if (const auto canon = canonical_backend_host(e.host))
    std::erase_if(failed_routes_, [&](const auto& p) { return p.second == *canon; });
  // Endpoints from catalog through token_epochs_sig mark the route won when answered within 700 ms
  // on the current generation with memory on.
  if (e.endpoint >= client::endpoint::catalog && e.endpoint <= client::endpoint::token_epochs_sig && e.route &&
      e.generation == race_.generation() && e.retry_on_failure && now - e.sent_at <= 700)
    race_.memory().mark_won(*e.route, now);
  AnswerNotice n;
  n.id = e.request_id;
  n.route = e.dial ? *e.dial : DialRoute{DirectRoute{e.host, false}};
  n.result = *http;
  effects_.push_back(std::move(n));
  return e.endpoint;
}

std::optional<std::uint64_t> RequestTable::sent_request(std::uint64_t stream) const {
  auto it = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& e) {
    // Only a request still in the sent state matches, not a timed_out one.
    return e.exchange_id == stream && e.state == ApiRequest::State::sent;
  });
  if (it == requests_.end()) return std::nullopt;
  return it->request_id;
}

void RequestTable::requeue(std::uint64_t stream) {
  for (auto& e : requests_)
    if (e.exchange_id == stream && e.state == ApiRequest::State::sent) e.state = ApiRequest::State::queued;
}

std::optional<ParkedConnection> RequestTable::parkable(std::uint64_t stream, bool country_listed,
                                                       std::int64_t now) const {
  auto e = std::find_if(requests_.begin(), requests_.end(), [&](const ApiRequest& r) {
    return r.exchange_id == stream && r.state != ApiRequest::State::queued;
  });
  // Not parkable without a route and dial, under a front-fallback winner check, from an older
  // generation, or when connection_parkable rejects it.
  if (e == requests_.end() || !e->route || !e->dial || e->winner_check || e->generation != race_.generation() ||
      !connection_parkable(*e->dial, e->host, country_listed))
    return std::nullopt;
  return ParkedConnection{e->host, *e->dial, stream, race_.generation(), now};
}

void RequestTable::resend_after_network_change() {
  for (auto& e : requests_) {
    const auto shape = client::build_api_request(e.endpoint);
    // Only sent requests of retry class again that are not signed, not route_batch and not under
    // their own answer deadline.
    if (e.state != ApiRequest::State::sent || shape.retry_class != client::RetryClass::again || shape.signed_request ||
        e.endpoint == client::endpoint::route_batch || exchanges_.awaits_answer(e.exchange_id))
      continue;
    e.state = ApiRequest::State::timed_out;
    // Cancelling makes the exchange end with an error, which on_answer turns back into a queued
    // request.
    e.late_rule = LateRule::requeue;
    exchanges_.cancel(e.exchange_id);
  }
}

void RequestTable::deadlines(EarliestDeadline& earliest) const {
  for (const auto& e : requests_) {
    earliest.take(e.answer_deadline);
    // A queued request wakes when a remembered dial failure expires and that dial may be tried
    // again.
    if (e.state == ApiRequest::State::queued)
      for (const auto& f : e.failures) earliest.take(core::saturating_add(f.second, kDialFailureMemoryMs));
    if (e.state == ApiRequest::State::sent) earliest.take(e.send_deadline);
  }
}

}  // namespace qorv::access
