/*
 * Turns each network event into changes to the race, the outboxes, the parked connections and the
 * request table, and holds a network change as pending until step finishes it. event records the
 * change; once a change has been applied, later ones take effect at once and step only does the
 * follow-up a second later. step then sends requests again, clears host backoff, and either adopts
 * the network's remembered winner or starts a retry race. deadlines reports the pending due time
 * so that step is called when it falls due.
 */
#include "access_core/network_changes.hpp"

#include <algorithm>

#include "qorv-client/lookups.hpp"
#include "qorv-client/requests.hpp"

namespace qorv::access {

void NetworkChanges::event(const NetworkEvent& ev, std::int64_t now) {
  auto& race = links_.race;
  switch (ev.kind) {
    case NetworkEventKind::memory_flags: {
      const bool memory_on = (ev.flag & kMemoryOnFlag) != 0;
      const bool front_fallback = (ev.flag & kFrontFallbackFlag) != 0;
      // Kept as a second past the event; step compares it with a change's due time.
      memory_flags_at_ = core::saturating_add(now, 1000);
      // The race is aborted only when either mode really changes, before the new modes are set.
      if (memory_on != race.memory().on() || front_fallback != race.front_fallback()) race.abort();
      race.set_modes(memory_on, front_fallback);
      break;
    }
    case NetworkEventKind::changed: {
      std::optional<std::string> name;
      if (ev.name) name = checked_network_name(*ev.name);
      const auto key = network_key_of_name(name);
      // The fields are name, due (now), conserve, applied and first_key; first_key holds only for
      // a network with a key when no key has been applied before.
      Pending p{name, now, ev.flag != 0, false, key.has_value() && !key_applied_};
      // After the first change, a new key is applied here at once and step does the rest a second
      // later.
      if (applied_) {
        p.due = core::saturating_add(now, 1000);
        if (key != race.memory().network()) {
          change(key, p.conserve, now);
          p.applied = true;
        }
      }
      // A newer event replaces any change still pending.
      pending_ = p;
      break;
    }
    case NetworkEventKind::allowed: {
      const bool allowed = network_work_allowed(ev);
      if (allowed) links_.outboxes.hurry_support(now);
      if (!allowed) {
        links_.parking.forget_probes();
        // When network work is not allowed, sent probes are forgotten and every parked connection
        // is closed (all = true).
        links_.parking.drop(true, race.generation(), now);
      }
      race.inputs().net_allowed = allowed;
      break;
    }
    case NetworkEventKind::label:
      if (ev.name) links_.outboxes.set_label(*ev.name, ev.asn);
      break;
  }
}

void NetworkChanges::change(std::optional<NetworkKey> key, bool conserve, std::int64_t now) {
  links_.outboxes.hurry_support(now);
  links_.requests.clear_failed_routes();
  links_.race.network_changed(key, conserve);
  // Only a real key sets key_applied_, so later events no longer count as the first key.
  if (key) key_applied_ = true;
}

void NetworkChanges::step(std::int64_t now) {
  auto& race = links_.race;
  if (!pending_ || pending_->due > now) return;
  const auto p = *pending_;
  pending_.reset();
  const auto key = network_key_of_name(p.name);
  const bool really_changed = key != race.memory().network();
  // The first change is skipped when the memory flags came at most two seconds before it. Example:
  // flags at 5000 give 6000, and a change at 7000 is due at 7000; 6000 >= 6000, so only applied_
  // is set.
  if (!p.applied) {
    if (memory_flags_at_ && *memory_flags_at_ >= core::saturating_sub(p.due, 1000)) {
      applied_ = true;
      return;
    }
    change(key, p.conserve, now);
  }
  applied_ = true;
  // Requests go out again only for a real change or for one already applied in event.
  if (really_changed || p.applied) {
    links_.requests.resend_after_network_change();
    links_.backoff.clear_all();
  }
  if (!race.memory().on()) return;
  // A change applied in event keeps a current winner, and a race that is not settled goes on.
  if (p.applied && (race.current_winner() || race.round().phase != RacePhase::settled)) return;
  race.clear_winner();
  if (!p.name) return;
  if (p.first_key && key && adopt_remembered_winner(*key, now)) return;
  // A retry race looks for a route on the new network.
  race.try_retry(now);
}

bool NetworkChanges::adopt_remembered_winner(NetworkKey key, std::int64_t now) {
  auto& race = links_.race;
  const auto rec = race.memory().networks().find(key);
  // A remembered winner counts only if it won less than 600000 ms (ten minutes) ago.
  if (rec == race.memory().networks().end() || !rec->second.winner || now - rec->second.winner->at >= 600000) return false;
  using Kind = AccessRoute::Kind;
  const auto& m = rec->second.winner->route;
  std::optional<AccessRoute> route;
  switch (m.kind) {
    case MemoryRoute::Kind::direct: route = AccessRoute{Kind::direct, ""}; break;
    case MemoryRoute::Kind::front: route = AccessRoute{Kind::front, m.id}; break;
    case MemoryRoute::Kind::edge: route = AccessRoute{Kind::edge, m.id}; break;
    // Memory keeps no relay id, so the first HTTPS CONNECT relay in the catalogue stands in; with
    // no catalogue or no such relay there is no route.
    case MemoryRoute::Kind::relay:
      if (const auto* catalog = links_.catalogue.catalog())
        for (const auto& r : catalog->relays)
          if (client::relay_is_https_connect(r)) {
            route = AccessRoute{Kind::relay, r.id};
            break;
          }
      break;
  }
  // The route must still have a won verdict and a dial to the API host.
  if (!route || race.memory().verdict(*route).kind != RouteVerdict::Kind::won ||
      !race.inputs().dial_for(*route, std::string(client::backend_host(client::BackendRole::api).host)))
    return false;
  const auto country = links_.facts.network_country();
  // The winning time passed is at least a minute before now. Example: a winner from 10 s ago is
  // adopted as if it won 60 s ago.
  race.adopt_winner(*route, std::min(now - 60000, rec->second.winner->at), country, now);
  // A direct or front route is left pending verification while the network's country is unknown.
  if ((route->kind == Kind::direct || route->kind == Kind::front) && !country) race.set_pending_verify(route);
  return true;
}

void NetworkChanges::deadlines(EarliestDeadline& earliest) const {
  if (pending_) earliest.take(pending_->due);
}

}  // namespace qorv::access
