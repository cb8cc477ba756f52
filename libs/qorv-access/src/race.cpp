/*
 * Races several routes to the API host (direct, fronts, relays and edges) by sending probe
 * requests, and adopts the first route that answers "ok" as the winner. Race owns the current
 * round of probes and a RouteMemory of per-network verdicts that orders candidates and holds
 * failing routes back. It also owns a RetryPacing table that limits background retry rounds per
 * network, and a ProbeOutbox that queues sends and cancels for the caller to carry out. The caller
 * calls poll with the time and work state, passes each result to on_answer, drains the outbox, and
 * asks next_deadline when to poll again. A generation counter, bumped on each network change,
 * hides older winners while memory is on.
 */
#include "qorv-access/race.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "qorv-client/requests.hpp"
#include "qorv-core/clock.hpp"

namespace qorv::access {

namespace {

using core::saturating_add;
using Kind = AccessRoute::Kind;
using Reason = client::ClientReasonCode;

// Gap between staggered probe starts, multiplied by candidate position. It is also the reply time
// that separates a win from a "worked" mark.
constexpr std::int64_t kStaggerMs = 700;
// A round ends this long after it starts, whatever is still in flight.
constexpr std::int64_t kRaceMs = 12000;
// Least time after a round ends before a new race may begin.
constexpr std::int64_t kRaceGapMs = 3000;
// After a win, the next retry round is due 10 minutes later.
constexpr std::int64_t kRetryAfterWinMs = 600000;
constexpr std::int64_t kStaleWinnerMs = 60000;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kRaceWeekMs = 604800000;
constexpr std::int64_t kRetryGapMs = 30000;
// One hour plus 1 ms: the span of the retry-count window.
constexpr std::int64_t kRetryWindowMs = 3600001;
constexpr std::int64_t kOwnDeadlineMs = 31000;
constexpr std::size_t kRaceMaxNetworks = 8;
constexpr std::size_t kMaxBackoffs = 16;
constexpr std::size_t kMaxEvents = 32;
constexpr std::int64_t kFarPast = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// One bit per route kind, so that a population count tells how many kinds failed.
std::uint8_t kind_bit(Kind kind) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind)); }

// Hint bits choose which indirect kinds start at round start. Direct never does.
bool starts_at_once(std::uint8_t t0, Kind kind) {
  switch (kind) {
    case Kind::front: return (t0 & kFrontsAtOnce) != 0;
    case Kind::relay: return (t0 & kRelaysAtOnce) != 0;
    case Kind::edge: return (t0 & kEdgesAtOnce) != 0;
    case Kind::direct: return false;
  }
  return false;
}

// Per-kind probe timeout. Direct and front get 30 s.
std::uint32_t probe_timeout_ms(Kind kind) {
  switch (kind) {
    case Kind::relay: return 4000;
    case Kind::edge: return 6000;
    default: return 30000;
  }
}

// Maps a failure kind to the outcome stored in reach events. A DNS failure counts as a blocked
// handshake, and unlisted kinds count as timeouts.
ReachOutcome outcome_of_error(ExchangeErrorKind kind) {
  switch (kind) {
    case ExchangeErrorKind::unresolved:
    case ExchangeErrorKind::handshake: return ReachOutcome::blocked_handshake;
    case ExchangeErrorKind::after_handshake: return ReachOutcome::blocked_after_handshake;
    case ExchangeErrorKind::stalled: return ReachOutcome::stalled;
    case ExchangeErrorKind::reset: return ReachOutcome::reset;
    default: return ReachOutcome::timeout;
  }
}

bool direct_with_ech(const DialRoute& dial) {
  const auto* direct = std::get_if<DirectRoute>(&dial);
  return direct && direct->use_ech;
}

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::uint32_t retries_per_window(bool conserve) { return conserve ? 4u : 12u; }

// Relays are remembered as one kind without an id, while fronts and edges are remembered per id.
MemoryRoute memory_route(const AccessRoute& route) {
  switch (route.kind) {
    case Kind::direct: return {MemoryRoute::Kind::direct, ""};
    case Kind::front: return {MemoryRoute::Kind::front, route.id};
    case Kind::relay: return {MemoryRoute::Kind::relay, ""};
    case Kind::edge: return {MemoryRoute::Kind::edge, route.id};
  }
  return {};
}

}  // namespace

void RaceTally::add(Kind route, ExchangeErrorKind error_kind) {
  failures = saturating_inc(failures);
  kinds |= kind_bit(route);
  if (error_kind == ExchangeErrorKind::unresolved) dns_failures = saturating_inc(dns_failures);
  if (error_kind == ExchangeErrorKind::reset || error_kind == ExchangeErrorKind::handshake) interfered = true;
}

client::ClientReasonCode RaceTally::verdict() const {
  // Dns-blocked when every failure was a DNS failure, for example 3 of 3. Access-blocked when a
  // reset or handshake failure occurred and at least two route kinds failed. Otherwise
  // unreachable, which includes a round with zero failures.
  if (failures > 0 && failures == dns_failures) return Reason::CpDnsBlocked;
  if (interfered && std::popcount(kinds) >= 2) return Reason::CpAccessBlocked;
  return Reason::CpUnreachable;
}

Race::Race(Settings settings) : memory_(settings.memory_on), pacing_(settings.backoff_rng) {
  inputs_.own_network = settings.own_network;
  inputs_.probe_host = settings.api_host;
  inputs_.api_host = std::move(settings.api_host);
}

std::uint64_t ProbeOutbox::next_request_id() {
  const auto id = request_seq_;
  // Saturates, so that once the maximum is reached the same id is returned again.
  if (request_seq_ != std::numeric_limits<std::uint64_t>::max()) ++request_seq_;
  return id;
}

RouteVerdict RouteMemory::verdict(const AccessRoute& route) const {
  if (!network_) return {};
  auto it = memory_.find(*network_);
  if (it == memory_.end()) return {};
  const auto m = memory_route(route);
  const auto& rec = it->second;
  // Precedence is held back, then worked, then won. With no record for the network, the route is
  // unknown.
  for (const auto& h : rec.held_back)
    if (h.route == m) return {RouteVerdict::Kind::held_back, 0};
  for (const auto& w : rec.worked)
    if (w.route == m) return {RouteVerdict::Kind::worked, w.at};
  if (rec.winner && rec.winner->route == m) return {RouteVerdict::Kind::won, rec.winner->at};
  return {};
}

std::vector<AccessRoute> Race::candidates(CandidateList list) const {
  const bool retry = list == CandidateList::retry;
  // Direct is always a candidate, followed by fronts in walk order, up to two HTTPS-CONNECT
  // relays, and up to two edges.
  std::vector<AccessRoute> out{{Kind::direct, ""}};
  if (inputs_.catalog) {
    client::UsableFrontWalk walk(inputs_.catalog->fronts, 2);
    while (const client::Front* front = walk.next_usable_front()) out.push_back({Kind::front, front->id});
    // A full race always offers relays. A retry offers them only when not conserving and either
    // relays are enabled or a relay won on this network.
    const bool relays = !retry || (!inputs_.conserve && (inputs_.use_relay || (memory_.network() && memory_.verdict({Kind::relay, ""}).kind ==
                                                                                   RouteVerdict::Kind::won)));
    if (relays) {
      int taken = 0;
      for (const auto& r : inputs_.catalog->relays) {
        if (taken == 2) break;
        if (!client::relay_is_https_connect(r)) continue;
        out.push_back({Kind::relay, r.id});
        ++taken;
      }
    }
  }
  if (inputs_.own_network) {
    std::vector<AccessRoute> edges;
    for (const auto& e : inputs_.edges) edges.push_back({Kind::edge, edge_route_id(e.host)});
    bool keep = true;
    if (retry) {
      keep = !inputs_.conserve && (inputs_.use_relay || std::any_of(edges.begin(), edges.end(), [&](const AccessRoute& r) {
                              return memory_.verdict(r).kind == RouteVerdict::Kind::won;
                            }));
    }
    if (keep) {
      // Edges are ordered by verdict rank, with newer wins first among won edges. Ties keep
      // catalog order.
      std::stable_sort(edges.begin(), edges.end(), [&](const AccessRoute& a, const AccessRoute& b) {
        const auto va = memory_.verdict(a), vb = memory_.verdict(b);
        if (va.rank() != vb.rank()) return va.rank() < vb.rank();
        return va.kind == RouteVerdict::Kind::won && va.at > vb.at;
      });
      for (std::size_t i = 0; i < edges.size() && i < 2; ++i) out.push_back(edges[i]);
    }
  }
  if (retry) {
    // On a retry, held-back routes are dropped unless that would remove every route.
    const bool all_held = std::all_of(out.begin(), out.end(), [&](const AccessRoute& r) {
      return memory_.verdict(r).kind == RouteVerdict::Kind::held_back;
    });
    if (!all_held)
      std::erase_if(out, [&](const AccessRoute& r) { return memory_.verdict(r).kind == RouteVerdict::Kind::held_back; });
  }
  // Indirect routes lead only when relays are enabled and no candidate, direct included, has a
  // verdict on this network yet.
  bool indirect_first = inputs_.catalog && inputs_.use_relay && std::all_of(out.begin(), out.end(), [&](const AccessRoute& r) {
                          return memory_.verdict(r).kind == RouteVerdict::Kind::unknown;
                        });
  // On the own network with the ECH-first hint, an available ECH config keeps the plain order.
  if (indirect_first && inputs_.hint_ech_first && inputs_.own_network)
    indirect_first = !choose_ech_config(inputs_.dial_inputs(), inputs_.api_host).has_value();
  auto preference = [&](Kind kind) {
    // Indexed by Kind value, with lower values sorting first. kPlain gives direct, front, edge,
    // relay; kIndirect gives edge, relay, front, direct.
    static constexpr int kPlain[] = {0, 1, 3, 2};     // direct, front, relay, edge
    static constexpr int kIndirect[] = {3, 2, 1, 0};
    return (indirect_first ? kIndirect : kPlain)[static_cast<int>(kind)];
  };
  // Final order: verdict rank, then newer win time, then kind preference. The sort is stable, so
  // equal routes keep their order.
  std::stable_sort(out.begin(), out.end(), [&](const AccessRoute& a, const AccessRoute& b) {
    const auto va = memory_.verdict(a), vb = memory_.verdict(b);
    if (va.rank() != vb.rank()) return va.rank() < vb.rank();
    if (va.kind == RouteVerdict::Kind::won && va.at != vb.at) return va.at > vb.at;
    return preference(a.kind) < preference(b.kind);
  });
  return out;
}

void Race::seed(std::int64_t now) {
  if (round_.phase == RacePhase::settled) return;
  const auto list = candidates(round_.phase == RacePhase::retrying ? CandidateList::retry : CandidateList::full);
  // Position counts every candidate, including skipped ones, so stagger slots do not shift. For
  // example, the third candidate starts 1400 ms into the round.
  std::int64_t i = 0;
  for (const auto& route : list) {
    const std::int64_t position = i++;
    // A route already in the round is not added twice, so seed can run again after inputs change.
    if (std::any_of(round_.probes.begin(), round_.probes.end(), [&](const RaceProbe& p) { return p.route == route; }))
      continue;
    auto dial = inputs_.dial_for(route, inputs_.probe_host);
    if (!dial) continue;
    RaceProbe probe;
    probe.route = route;
    probe.dial = *dial;
    // Hinted indirect kinds start at once only when a catalog exists. Every other route waits
    // kStaggerMs per position, measured from the round start, so probes seeded late may be due
    // immediately.
    probe.start_at = route.kind != Kind::direct && inputs_.catalog && starts_at_once(inputs_.hint_t0, route.kind)
                         ? round_.started_at
                         : saturating_add(round_.started_at, kStaggerMs * position);
    probe.sent_at = now;
    // A queued probe has no deadline until it is sent.
    probe.deadline = kNever;
    round_.probes.push_back(std::move(probe));
  }
  // If direct did not sort first and its last try is stale, or it was never tried, its queued
  // probe is pulled to the round start and kept running past the round's end. Stale means older
  // than one day when conserving, otherwise older than 6 hours.
  if (list.empty() || list.front().kind == Kind::direct || !memory_.network()) return;
  const auto tried = memory_.direct_tried_at();
  const std::int64_t stale_after = inputs_.conserve ? kDayMs : 21600000;
  const bool stale = !tried || now - *tried > stale_after;
  if (!stale) return;
  for (auto& p : round_.probes) {
    if (p.state == RaceProbe::State::queued && p.route.kind == Kind::direct) {
      p.start_at = round_.started_at;
      p.keep_running = true;
      break;
    }
  }
}

void Race::start(std::int64_t now, RacePhase phase) {
  lead_.winner.reset();
  // A new round drops the winner. It returns only through a new success.
  round_.ended_at.reset();
  round_.started_at = now;
  round_.tally = {};
  round_.phase = phase;
  if (memory_.active()) memory_.touch(now);
  seed(now);
}

void ProbeOutbox::send(RaceProbe& probe, const std::string& host, std::int64_t now, bool own_deadline) {
  probe.request_id = next_request_id();
  probe.state = RaceProbe::State::in_flight;
  probe.sent_at = now;
  const std::uint32_t timeout = own_deadline ? 30000 : probe_timeout_ms(probe.route.kind);
  // The local deadline is the kind's timeout plus 1 s, so a relay probe sent at t expires at
  // t+5000.
  probe.deadline = saturating_add(now, static_cast<std::int64_t>(probe_timeout_ms(probe.route.kind)) + 1000);
  out_.push_back(ProbeSend{probe.dial, host, probe.request_id, timeout, own_deadline});
}

void Race::send_probe(RaceProbe& probe, std::int64_t now, bool own_deadline) {
  outbox_.send(probe, inputs_.probe_host, now, own_deadline);
  // Records each direct try so that seed can judge whether direct is stale.
  if (probe.route.kind == Kind::direct) memory_.note_direct_try(now);
}

void Race::push_probe(const AccessRoute& route, const DialRoute& dial, std::int64_t now, ProbeKind kind) {
  RaceProbe probe;
  probe.route = route;
  probe.dial = dial;
  // Verify probes take the country from the reply, and all other kinds keep it. Non-verify probes
  // also ask the caller to use its own deadline.
  probe.keep_country = kind != ProbeKind::verify;
  probe.upgrade = kind == ProbeKind::upgrade;
  probe.verify = kind == ProbeKind::verify;
  // Sent at once rather than queued, and may be added while no round is running.
  send_probe(probe, now, probe.keep_country);
  round_.probes.push_back(std::move(probe));
}

void Race::set_modes(bool memory_on, bool front_fallback) {
  memory_.set_on(memory_on);
  fallback_.on = front_fallback;
}

void Race::abort() {
  for (const auto& p : round_.probes)
    if (p.state == RaceProbe::State::in_flight) outbox_.cancel(p.request_id);
  round_.probes.clear();
  fallback_.tried.clear();
  fallback_.upgrade_requested = false;
  lead_.pending_verify.reset();
  // Leaves the winner and the pacing untouched.
  round_.phase = RacePhase::settled;
  round_.ended_at.reset();
}

void Race::network_changed(std::optional<NetworkKey> network, bool conserve) {
  // The generation saturates at its maximum.
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
  abort();
  memory_.set_network(network);
  inputs_.conserve = conserve;
  // The winner is kept, but its country is cleared because it was learned on the previous network.
  if (lead_.winner) lead_.winner->country.reset();
  if (network) pacing_.network_changed(*network);
}

std::optional<RaceWinner> Race::current_winner() const {
  if (!lead_.winner) return std::nullopt;
  // With memory on, a winner from an earlier generation is hidden. With memory off, it survives
  // network changes.
  if (memory_.on() && lead_.winner->generation != generation_) return std::nullopt;
  return lead_.winner;
}

bool Race::winner_serves(std::string_view host) const {
  const auto winner = current_winner();
  if (!winner) return false;
  switch (winner->route.kind) {
    case Kind::direct: return true;
    case Kind::front:
      // A front winner serves every host unless only fallback mode is running. In that mode it
      // serves only while its verify is pending, and never the report host.
      if (memory_.on() || !fallback_.on) return true;
      return lead_.pending_verify == winner->route && host != client::backend_host(client::BackendRole::report).host;
    case Kind::relay:
    // Relay and edge winners are used only with memory on.
    case Kind::edge: return memory_.on();
  }
  return false;
}

void Race::clear_winner() {
  lead_.winner.reset();
  round_.ended_at.reset();
}

void Race::adopt_winner(const AccessRoute& route, std::int64_t won_at, std::optional<std::string> country,
                        std::int64_t now) {
  lead_.winner = RaceWinner{route, inputs_.api_host, won_at, generation_, std::move(country)};
  // Adopting a winner pushes the next retry round out by kRetryAfterWinMs.
  pacing_.set_due(saturating_add(now, kRetryAfterWinMs));
}

std::pair<AccessRoute, std::optional<DialRoute>> Race::default_route(const std::string& host) const {
  const auto winner = current_winner();
  // An edge winner is used when memory is on and it still yields a dial for this host.
  if (memory_.on() && winner && winner->route.kind == Kind::edge) {
    if (auto dial = inputs_.dial_for(winner->route, host)) return {winner->route, dial};
  }
  const auto direct = memory_.verdict({Kind::direct, ""}).kind;
  const bool direct_hopeful = direct == RouteVerdict::Kind::won || direct == RouteVerdict::Kind::unknown;
  // Uses the first HTTPS-CONNECT relay when memory is off, or when direct still looks hopeful but
  // the winner is not direct. If that relay gives no dial, no later relay is tried and direct is
  // used.
  if (inputs_.catalog && ((direct_hopeful && winner && winner->route.kind != Kind::direct) || !memory_.on())) {
    for (const auto& r : inputs_.catalog->relays) {
      if (!client::relay_is_https_connect(r)) continue;
      AccessRoute relay{Kind::relay, r.id};
      if (auto dial = inputs_.dial_for(relay, host)) return {relay, dial};
      break;
    }
  }
  AccessRoute direct_route{Kind::direct, ""};
  // The direct dial may be empty, and the route is returned either way.
  return {direct_route, inputs_.dial_for(direct_route, host)};
}

NetMemory* RouteMemory::touch(std::int64_t now) {
  if (!active()) return nullptr;
  auto& rec = memory_[*network_];
  // Day number since the epoch, with negative times clamped to 0, so now=90000000 gives day 1.
  rec.used_day = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0) / kDayMs);
  changed_ = true;
  // Beyond kRaceMaxNetworks, evicts the network with the oldest use day, never the current one.
  // Ties go to the first found.
  while (memory_.size() > kRaceMaxNetworks) {
    auto victim = memory_.end();
    for (auto it = memory_.begin(); it != memory_.end(); ++it) {
      if (it->first == *network_) continue;
      if (victim == memory_.end() || it->second.used_day < victim->second.used_day) victim = it;
    }
    if (victim == memory_.end()) break;
    memory_.erase(victim);
  }
  return &memory_[*network_];
}

void RouteMemory::record(const AccessRoute& route, ReachOutcome outcome, bool ech, const RouteVerdict& before) {
  // Events beyond kMaxEvents are dropped until take_events empties the list.
  if (events_.size() >= kMaxEvents) return;
  events_.push_back(
      ReachEvent{memory_route(route), *network_, before.rank() != verdict(route).rank(), ech, outcome});
}

void RouteMemory::mark_won(const AccessRoute& route, std::int64_t now, bool ech) {
  if (!active()) return;
  const auto before = verdict(route);
  auto* rec = touch(now);
  const auto m = memory_route(route);
  // A win removes the route from worked and held_back and takes the single winner slot.
  std::erase_if(rec->worked, [&](const TimedRoute& t) { return t.route == m; });
  std::erase_if(rec->held_back, [&](const HeldRoute& h) { return h.route == m; });
  rec->winner = TimedRoute{m, now};
  record(route, ReachOutcome::works, ech, before);
}

void RouteMemory::mark_worked(const AccessRoute& route, std::int64_t now, bool ech) {
  if (!active()) return;
  const auto before = verdict(route);
  auto* rec = touch(now);
  const auto m = memory_route(route);
  std::erase_if(rec->worked, [&](const TimedRoute& t) { return t.route == m; });
  // Worked is refreshed rather than duplicated. Any held_back entry stays and still takes
  // precedence in verdict.
  rec->worked.push_back(TimedRoute{m, now});
  record(route, ReachOutcome::slow, ech, before);
}

void RouteMemory::mark_held_back(const AccessRoute& route, ExchangeErrorKind kind, std::int64_t now, bool ech) {
  if (!active()) return;
  const auto before = verdict(route);
  auto* rec = touch(now);
  const auto m = memory_route(route);
  std::optional<std::uint32_t> recent;
  for (const auto& h : rec->held_back)
    if (h.route == m && saturating_add(h.until, kRaceWeekMs) > now) {
      recent = h.count;
      break;
    }
  std::erase_if(rec->held_back, [&](const HeldRoute& h) { return h.route == m; });
  rec->held_back.push_back(
      HeldRoute{m, saturating_add(now, recent ? kRaceWeekMs : kDayMs), recent ? saturating_inc(*recent) : 1});
  record(route, outcome_of_error(kind), ech, before);
}

void RouteMemory::note_direct_try(std::int64_t now) {
  if (!active()) return;
  touch(now)->direct_tried_at = now;
}

std::optional<std::int64_t> RouteMemory::direct_tried_at() const {
  if (!network_) return std::nullopt;
  const auto it = memory_.find(*network_);
  return it == memory_.end() ? std::nullopt : it->second.direct_tried_at;
}

std::vector<ReachEvent> RouteMemory::take_events() { return std::exchange(events_, {}); }

RaceBackoff& RetryPacing::entry(NetworkKey key) {
  if (auto it = backoff_.find(key); it != backoff_.end()) return it->second;
  // When full, a network that never retried is evicted first, otherwise the one whose last retry
  // is oldest. The new key is not in the table yet, so it is never the one evicted.
  if (backoff_.size() >= kMaxBackoffs) {
    auto victim = std::find_if(backoff_.begin(), backoff_.end(),
                               [](const auto& e) { return !e.second.last_retry_at.has_value(); });
    if (victim == backoff_.end()) {
      victim = backoff_.begin();
      for (auto it = backoff_.begin(); it != backoff_.end(); ++it)
        if (*it->second.last_retry_at < *victim->second.last_retry_at) victim = it;
    }
    backoff_.erase(victim);
  }
  RaceBackoff fresh;
  fresh.until = kFarPast;
  return backoff_.emplace(key, fresh).first->second;
}

void RetryPacing::network_changed(NetworkKey key) {
  auto& e = entry(key);
  // Clears the failure count and the backoff, but keeps the window count and the last retry time.
  e.failures = 0;
  e.until = kFarPast;
}

bool RetryPacing::take(NetworkKey key, std::int64_t now, bool conserve) {
  auto& e = entry(key);
  // A fresh window starts once the old one is at least kRetryWindowMs old, even when this call
  // then refuses.
  if (now - e.window_start >= kRetryWindowMs) {
    e.window_start = now;
    e.retries_in_window = 0;
  }
  // Refuses while backing off, within 30 s of the last retry, or once the window's quota is used:
  // 4 when conserving, 12 otherwise.
  if (now < e.until) return false;
  if (e.last_retry_at && now - *e.last_retry_at < kRetryGapMs) return false;
  if (e.retries_in_window >= retries_per_window(conserve)) return false;
  e.last_retry_at = now;
  e.retries_in_window = saturating_inc(e.retries_in_window);
  return true;
}

std::int64_t RetryPacing::after_retry(NetworkKey key, std::int64_t now) {
  auto& e = entry(key);
  std::int64_t delay;
  if (rng_) {
    // Adds a random part below a span that doubles with each failure, capped at 570 s. 0 failures
    // gives 30–60 s, 1 gives 30–90 s, and 5 or more give 30–600 s. Clamping the shift at 30 keeps
    // it in range.
    const std::int64_t span = std::min<std::int64_t>(570000, 30000LL << std::min<std::uint32_t>(e.failures, 30));
    delay = 30000 + static_cast<std::int64_t>(rng_->next() % static_cast<std::uint64_t>(span));
  } else {
    // Without a generator the delay steps from 30 s to 2 min to 10 min.
    delay = e.failures == 0 ? 30000 : e.failures == 1 ? 120000 : 600000;
  }
  e.until = saturating_add(now, delay);
  e.failures = saturating_inc(e.failures);
  return e.until;
}

std::optional<std::int64_t> RetryPacing::next_at(NetworkKey key, std::int64_t now, bool conserve) const {
  const auto it = backoff_.find(key);
  if (it == backoff_.end()) return std::nullopt;
  const auto& e = it->second;
  // The latest of the backoff end, 30 s after the last retry, the end of a used-up window, and
  // now+1.
  std::int64_t at = std::max(e.until, saturating_add(now, 1));
  if (e.last_retry_at) at = std::max(at, saturating_add(*e.last_retry_at, kRetryGapMs));
  if (e.retries_in_window >= retries_per_window(conserve)) at = std::max(at, saturating_add(e.window_start, kRetryWindowMs));
  return at;
}

bool Race::try_retry(std::int64_t now) {
  const auto network = memory_.network();
  if (!network || !pacing_.take(*network, now, inputs_.conserve)) return false;
  start(now, RacePhase::retrying);
  return true;
}

void Race::end(std::int64_t now, bool work_waiting) {
  round_.verdict = round_.tally.verdict();
  const bool was_retry = round_.phase == RacePhase::retrying;
  round_.phase = RacePhase::settled;
  round_.ended_at = now;
  // Queued probes are dropped. An in-flight probe stays if it is keep_running, or if work is
  // waiting and it is direct or front; every other in-flight probe is cancelled.
  std::erase_if(round_.probes, [&](const RaceProbe& p) {
    if (p.state == RaceProbe::State::queued) return true;
    const bool stays = p.keep_running ||
                       (work_waiting && (p.route.kind == Kind::direct || p.route.kind == Kind::front));
    if (!stays) outbox_.cancel(p.request_id);
    return !stays;
  });
  // Only retry rounds feed the backoff. A first race ending leaves the pacing unchanged.
  if (!was_retry || !memory_.network()) return;
  // The retry timer would only learn this at the next pass; set it now so
  // the deadline query wakes the core for it.
  pacing_.set_due(pacing_.after_retry(*memory_.network(), now));
}

void Race::poll(std::int64_t now, RaceWork work) {
  // Probes past their deadline count as cancelled.
  std::vector<std::uint64_t> expired;
  // Ids are collected first because on_answer erases probes from the list.
  for (const auto& p : round_.probes)
    if (p.state == RaceProbe::State::in_flight && now >= p.deadline) expired.push_back(p.request_id);
  for (auto id : expired) {
    outbox_.cancel(id);
    on_answer(id, Cancelled{}, now);
  }

  const auto winner = current_winner();
  if (memory_.network() && memory_.on() && round_.phase == RacePhase::settled) {
    // A race is due when fresh-route work waits on a winner that is a minute old, or when work
    // waits with no winner. Either way it needs kRaceGapMs since the last round ended.
    const bool due = (winner && work.fresh_route_waiting && now - winner->won_at >= kStaleWinnerMs) ||
                     (!winner && work.waiting);
    if (due && (!round_.ended_at || now >= saturating_add(*round_.ended_at, kRaceGapMs))) start(now, RacePhase::racing);
  }

  // A pending verify is sent only while no round is running and no probe is outstanding.
  if (round_.phase == RacePhase::settled && round_.probes.empty() && memory_.on() && lead_.pending_verify) {
    const auto route = *lead_.pending_verify;
    lead_.pending_verify.reset();
    if (auto dial = inputs_.dial_for(route, inputs_.api_host)) push_probe(route, *dial, now, ProbeKind::verify);
  }

  // Background retries need network access, memory on, a known network, no round, and no waiting
  // work, and run only once the due time has passed or when none is set.
  if (inputs_.net_allowed && memory_.on() && memory_.network() && round_.phase == RacePhase::settled && !work.waiting &&
      (!pacing_.due() || now >= *pacing_.due())) {
    // A started retry clears the due time, and end sets it again. A refused retry moves it to the
    // next allowed time.
    if (try_retry(now))
      pacing_.set_due(std::nullopt);
    else
      pacing_.set_due(pacing_.next_at(*memory_.network(), now, inputs_.conserve));
  }

  // Work arriving during a retry turns the round into a full race. seed adds the extra candidates
  // without repeating probes.
  if (work.waiting && round_.phase == RacePhase::retrying) {
    round_.phase = RacePhase::racing;
    seed(now);
  }

  if (round_.phase != RacePhase::settled) {
    // The round ends after kRaceMs, or as soon as it has no probes left.
    if (now >= saturating_add(round_.started_at, kRaceMs) || round_.probes.empty()) {
      end(now, work.waiting);
    } else {
      for (auto& p : round_.probes)
        if (p.state == RaceProbe::State::queued && p.start_at <= now) send_probe(p, now, false);
    }
  }
  // Fallback probing runs only with memory off and no probes outstanding.
  if (!memory_.on() && fallback_.on && round_.probes.empty()) fallback_probe(now, work);
}

// Without the memory, direct and the fronts are probed one at a time: an
// upgrade away from a winner that failed a request, or, without a winner,
// the next route not tried yet (3 s after the last round ended).
void Race::fallback_probe(std::int64_t now, const RaceWork& work) {
  const auto winner = current_winner();
  auto first = [&](auto&& wanted) -> std::optional<std::pair<AccessRoute, DialRoute>> {
    for (const auto& r : candidates(CandidateList::full)) {
      // Only direct and front routes are used, in candidate order, skipping any without a dial.
      if ((r.kind != Kind::direct && r.kind != Kind::front) || !wanted(r)) continue;
      if (auto dial = inputs_.dial_for(r, inputs_.api_host)) return std::pair{r, *dial};
    }
    return std::nullopt;
  };
  // An upgrade waits while registered work is busy, then probes the first direct or front route
  // other than the winner. The request is consumed even if no such route exists.
  if (fallback_.upgrade_requested && !work.registered_busy) {
    fallback_.upgrade_requested = false;
    if (auto c = first([&](const AccessRoute& r) { return !winner || r != winner->route; }))
      push_probe(c->first, c->second, now, ProbeKind::upgrade);
    return;
  }
  // Nothing new is tried without a network, with a winner, or within 3 s after the last round
  // ended.
  if (!memory_.network() || winner || (round_.ended_at && now < saturating_add(*round_.ended_at, 3000))) return;
  auto untried = [&](const AccessRoute& r) {
    return std::find(fallback_.tried.begin(), fallback_.tried.end(), r) == fallback_.tried.end();
  };
  if (auto c = first(untried)) {
    fallback_.tried.push_back(c->first);
    push_probe(c->first, c->second, now, ProbeKind::keep_country);
    return;
  }
  // Once every route has been tried, the list resets and ended_at starts the next 3 s wait.
  fallback_.tried.clear();
  round_.ended_at = now;
}

bool Race::on_answer(std::uint64_t id, const ExchangeResult& answer, std::int64_t now) {
  auto it = std::find_if(round_.probes.begin(), round_.probes.end(), [&](const RaceProbe& p) {
    // Only in-flight probes match, so a late or duplicate answer returns false.
    return p.state == RaceProbe::State::in_flight && p.request_id == id;
  });
  if (it == round_.probes.end()) return false;
  // Copied out and erased first, so the loops below never see it.
  const RaceProbe probe = std::move(*it);
  round_.probes.erase(it);
  const bool ech = direct_with_ech(probe.dial);

  const auto* http = std::get_if<HttpAnswer>(&answer);
  // Success means HTTP 200 with a body starting "ok".
  const bool success = http && http->status == 200 && http->body.starts_with("ok");
  const auto winner = current_winner();
  const bool country_kind = probe.route.kind == Kind::direct || probe.route.kind == Kind::front;

  // A success while a winner exists does not replace it, unless the probe is an upgrade. A verify
  // of the winner refreshes its country. A keep_running probe only updates memory: won if it
  // replied within kStaggerMs of sending, otherwise worked.
  if (success && winner && !probe.upgrade) {
    if (probe.verify && probe.route == winner->route) {
      // Kinds other than direct and front clear the country.
      lead_.winner->country = !country_kind ? std::nullopt
                         : probe.keep_country ? lead_.winner->country
                                              : client::parse_ok_cc_reply(http->body);
    } else if (probe.keep_running) {
      if (now - probe.sent_at <= kStaggerMs)
        memory_.mark_won(probe.route, now, ech);
      else
        memory_.mark_worked(probe.route, now, ech);
    }
    return true;
  }

  if (success) {
    std::optional<std::string> country;
    if (country_kind) {
      // A keep-country probe reuses the old winner's country only if that winner belongs to the
      // current generation.
      if (probe.keep_country)
        country = lead_.winner && lead_.winner->generation == generation_ ? lead_.winner->country : std::nullopt;
      else
        country = client::parse_ok_cc_reply(http->body);
    }
    memory_.mark_won(probe.route, now, ech);
    fallback_.tried.clear();
    lead_.pending_verify.reset();
    // The winner takes probe_host, whereas adopt_winner uses api_host.
    lead_.winner = RaceWinner{probe.route, inputs_.probe_host, now, generation_, std::move(country)};
    round_.phase = RacePhase::settled;
    round_.ended_at.reset();
    pacing_.set_due(saturating_add(now, kRetryAfterWinMs));
    std::vector<RaceProbe> kept;
    // Queued probes are dropped, and keep_running ones continue. Others are cancelled, and any
    // that had run kStaggerMs or longer are recorded as worked.
    for (auto& p : round_.probes) {
      if (p.state == RaceProbe::State::queued) continue;
      if (p.keep_running) {
        kept.push_back(std::move(p));
        continue;
      }
      outbox_.cancel(p.request_id);
      if (now - p.sent_at >= kStaggerMs) memory_.mark_worked(p.route, now, direct_with_ech(p.dial));
    }
    round_.probes = std::move(kept);
    return true;
  }

  // Only errors that route_failure accepts hold the route back and count in the tally. Other
  // errors just remove the probe.
  if (const auto* error = std::get_if<ExchangeError>(&answer); error && route_failure(error->kind)) {
    memory_.mark_held_back(probe.route, error->kind, now, ech);
    if (round_.phase != RacePhase::settled) round_.tally.add(probe.route.kind, error->kind);
    outbox_.note_failure(probe.route.kind, error->kind);
  }
  if (round_.phase != RacePhase::settled) {
    RaceProbe* next = nullptr;
    for (auto& p : round_.probes)
      if (p.state == RaceProbe::State::queued && (!next || p.start_at < next->start_at)) next = &p;
    if (next) next->start_at = std::min(next->start_at, now);
  } else if (round_.probes.empty() && !current_winner() && (memory_.on() || !fallback_.on)) {
    round_.ended_at = now;
  }
  return true;
}

void Race::revalidate() {
  // Direct probes always stay. Others stay only while their route still yields the same dial;
  // otherwise they are removed and, if in flight, cancelled.
  std::erase_if(round_.probes, [&](const RaceProbe& p) {
    if (p.route.kind == Kind::direct) return false;
    const auto dial = inputs_.dial_for(p.route, inputs_.probe_host);
    if (dial && *dial == p.dial) return false;
    if (p.state == RaceProbe::State::in_flight) outbox_.cancel(p.request_id);
    return true;
  });
}

void Race::inputs_changed(std::int64_t now) {
  if (lead_.winner && !inputs_.dial_for(lead_.winner->route, inputs_.api_host)) clear_winner();
  revalidate();
  // seed adds probes for new or just-removed routes, but only while a round is running.
  seed(now);
}

std::optional<std::int64_t> Race::next_deadline(std::int64_t now, bool api_work_waiting) const {
  std::optional<std::int64_t> best;
  // Collects the earliest future time among in-flight deadlines, queued starts, the round end, the
  // race gap, the retry due time and the fallback wait. Past times are ignored.
  auto take = [&](std::int64_t t) {
    if (t > now && (!best || t < *best)) best = t;
  };
  for (const auto& p : round_.probes) {
    if (p.state == RaceProbe::State::in_flight) take(p.deadline);
    if (round_.phase != RacePhase::settled && p.state == RaceProbe::State::queued) take(p.start_at);
  }
  if (round_.phase != RacePhase::settled) take(saturating_add(round_.started_at, kRaceMs));
  if (api_work_waiting && !current_winner() && round_.ended_at) take(saturating_add(*round_.ended_at, kRaceGapMs));
  if (pacing_.due() && inputs_.net_allowed) take(*pacing_.due());
  if (!memory_.on() && fallback_.on && round_.probes.empty() && round_.ended_at)
    take(saturating_add(*round_.ended_at, 3000));
  return best;
}

std::optional<RaceOutput> ProbeOutbox::next_output() {
  // Outputs leave in the order they were queued.
  if (out_.empty()) return std::nullopt;
  auto o = std::move(out_.front());
  out_.pop_front();
  return o;
}


std::vector<std::pair<AccessRoute::Kind, ExchangeErrorKind>> ProbeOutbox::take_failures() {
  return std::exchange(failures_, {});
}

}  // namespace qorv::access
