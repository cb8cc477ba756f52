/*
 * Tracks, per peer, a shared key, candidate addresses, pings in flight and the chosen direct path,
 * and turns each call into a list of events for the caller to carry out. Outgoing messages are
 * sealed under the peer key with a tag derived from the day, and incoming datagrams are matched to
 * a peer by that tag before being opened. Pings go out from ping_round or build_ping and are kept
 * as pending under their transaction id; a matching pong measures the round trip and may replace
 * the path. The engine does no I/O and reads no clock: callers pass the time and the day.
 */
#include "quorvane-disco/engine.hpp"

#include <algorithm>
#include <limits>

#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {

namespace crypto = quantum::crypto;

// Turning off drops every established path and reports each with an empty PathChanged; turning on
// emits nothing and restores no path, which comes back only from later pongs.
std::vector<Event> DiscoEngine::set_enabled(bool on) {
  std::vector<Event> events;
  enabled_ = on;
  if (on) return events;
  for (auto& [key, p] : peers_) {
    if (!p.path) continue;
    p.path.reset();
    events.push_back(event::PathChanged{key, std::nullopt});
  }
  return events;
}

// A repeated call with the same key keeps the peer's state; a different key replaces the whole
// record, so candidates, pending pings and the path learned under the old key are discarded.
void DiscoEngine::add_peer(const Key32& peer, const crypto::Secret32& disco_key) {
  auto& p = peers_[peer];
  if (p.key.bytes() != disco_key.bytes()) {
    p = Peer{};
    p.key = disco_key;
  }
}

const DiscoEngine::Peer* DiscoEngine::peer(const Key32& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

void DiscoEngine::note_traffic(const Key32& peer, std::int64_t now) {
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.last_traffic = now;
}

// Addresses are normalized first so a v4-mapped form and its plain IPv4 form count as one; refused
// classes and port 0 are skipped, and a duplicate keeps the kind it was first given. Unknown peers
// are ignored.
void DiscoEngine::merge_candidates(const Key32& peer, const std::vector<Endpoint>& entries) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& list = it->second.candidates;
  for (const auto& e : entries) {
    const SocketAddress addr = normalized(e.addr);
    if (!candidate_accepted(addr)) continue;
    if (std::any_of(list.begin(), list.end(), [&](const Candidate& c) { return c.addr == addr; })) continue;
    list.push_back({e.kind, addr, std::nullopt, std::nullopt});
  }
  // The sort is stable, so among equal kinds older entries stay ahead and survive the cut: with
  // eight kind-2 entries a new kind-3 one lands ninth and is dropped, while a new kind-1 one goes
  // first and pushes out the last kind-2.
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.kind < b.kind; });
  if (list.size() > kMaxEndpoints) list.resize(kMaxEndpoints);
}

// Caches tags for the day before, the day itself and the day after, so a peer whose day differs by
// one still matches; tags[1], the current day's tag, is the one used for sending.
void DiscoEngine::refresh_tags(Peer& p, std::uint32_t day) {
  if (p.tag_day == day) return;
  // The neighbours saturate at the ends of the range instead of wrapping, so day 0 uses 0 as its
  // day before.
  const std::uint32_t before = day == 0 ? 0 : day - 1;
  const std::uint32_t after = day == std::numeric_limits<std::uint32_t>::max() ? day : day + 1;
  p.tags = {day_tag(p.key, before), day_tag(p.key, day), day_tag(p.key, after)};
  p.tag_day = day;
}

// Returns the earliest moment strictly after now at which a path or a pending ping reaches
// kPongFreshMs of age, or nullopt when there is none.
std::optional<std::int64_t> DiscoEngine::next_deadline(std::int64_t now) const {
  std::optional<std::int64_t> best;
  auto keep = [&](std::int64_t t) {
    if (t > now && (!best || t < *best)) best = t;
  };
  for (const auto& [key, p] : peers_) {
    if (p.path) keep(p.path->confirmed + kPongFreshMs);
    for (const auto& [txid, ping] : p.pending) keep(ping.sent + kPongFreshMs);
  }
  return best;
}

// Drops pending pings at least kPingLifetimeMs old, so a later pong for one of them is treated as
// unknown.
void DiscoEngine::expire(Peer& p, std::int64_t now) {
  std::erase_if(p.pending, [&](const auto& e) { return now - e.second.sent >= kPingLifetimeMs; });
}

// Returns nullopt for an unknown peer or when the encoder refuses the message (too much extra data
// or too many endpoints); tags are refreshed only after encoding succeeds.
std::optional<Bytes> DiscoEngine::build_message(const Key32& peer, std::uint32_t day, const Message& m,
                                                std::span<const std::uint8_t> extra) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  auto plain = encode_message(m, extra);
  if (!plain) return std::nullopt;
  refresh_tags(it->second, day);
  return seal_datagram(it->second.key, it->second.tags[1], *plain);
}

// A fresh random transaction id keys the pending entry, which records the normalized target, send
// time and day; the pong must later come from that same address.
std::optional<event::Send> DiscoEngine::build_ping(const Key32& peer, const SocketAddress& addr, std::int64_t now,
                                                   std::uint32_t day) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  Ping ping;
  crypto::fill_random(ping.txid);
  auto datagram = build_message(peer, day, ping);
  if (!datagram) return std::nullopt;
  // Old entries are pruned before inserting, so the pending map does not keep pings whose answers
  // would be refused anyway.
  expire(it->second, now);
  it->second.pending[ping.txid] = {normalized(addr), now, day};
  return event::Send{normalized(addr), std::move(*datagram)};
}

// Does nothing while disabled. Pings every current candidate, then, if own endpoints are set,
// sends them addressed by the peer's key rather than a socket address, so they travel through the
// relay. last_round is set even when no datagram could be built, which spaces the next automatic
// round.
std::vector<Event> DiscoEngine::ping_round(const Key32& peer, std::int64_t now, std::uint32_t day) {
  std::vector<Event> events;
  auto it = peers_.find(peer);
  if (it == peers_.end() || !enabled_) return events;
  const auto addrs = [&] {
    std::vector<SocketAddress> a;
    for (const auto& c : it->second.candidates) a.push_back(c.addr);
    return a;
  }();
  for (const auto& addr : addrs) {
    if (auto send = build_ping(peer, addr, now, day)) events.emplace_back(std::move(*send));
  }
  if (!own_.empty()) {
    if (auto told = build_message(peer, day, Endpoints{own_})) events.emplace_back(event::Send{peer, std::move(*told)});
  }
  it->second.last_round = now;
  return events;
}

// Endpoints beyond kMaxEndpoints are dropped so an Endpoints message built from them passes the
// encoder's count limit.
void DiscoEngine::set_own_endpoints(std::vector<Endpoint> own) {
  if (own.size() > kMaxEndpoints) own.resize(kMaxEndpoints);
  own_ = std::move(own);
}

// A round runs only when all three hold: traffic was noted within kTrafficRecentMs, the path is
// missing or its confirmation is at least kPongFreshMs old, and at least kRoundGapMs passed since
// the last round. In the tests, traffic at 1000 allows rounds at 1000 and 6000 but not at 5999.
std::vector<Event> DiscoEngine::maybe_ping_round(const Key32& peer, std::int64_t now, std::uint32_t day) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  const Peer& p = it->second;
  const bool traffic = p.last_traffic && now - *p.last_traffic < kTrafficRecentMs;
  const bool stale = !p.path || now - p.path->confirmed >= kPongFreshMs;
  const bool spaced = !p.last_round || now - *p.last_round >= kRoundGapMs;
  if (!traffic || !stale || !spaced) return {};
  return ping_round(peer, now, day);
}

// The length check keeps the tag comparison inside the datagram. Each peer's tags are compared
// with the first eight bytes; a peer whose tag matches but whose key fails to open is passed over
// so another can try. The first peer that opens the datagram handles it, and a message that opens
// but does not decode ends processing with no events.
std::vector<Event> DiscoEngine::handle_datagram(const Source& raw_from, std::span<const std::uint8_t> datagram,
                                                std::int64_t now, std::uint32_t day) {
  std::vector<Event> events;
  if (!enabled_ || datagram.size() < 8) return events;
  Source from = raw_from;
  // Normalized here so pending addresses, candidates and the Pong's seen field all compare in the
  // same form.
  if (auto* a = std::get_if<SocketAddress>(&from)) *a = normalized(*a);
  for (auto& [key, p] : peers_) {
    refresh_tags(p, day);
    if (std::none_of(p.tags.begin(), p.tags.end(),
                     [&](const Tag& t) { return std::equal(t.begin(), t.end(), datagram.begin()); })) {
      continue;
    }
    if (datagram.size() < kMinDatagram) continue;
    auto plain = open_datagram(p.key, datagram);
    if (!plain) continue;
    auto message = decode_message(*plain);
    if (!message) return events;
    if (std::holds_alternative<Ping>(*message)) {
      // A ping that came through a relay has a key, not an address, as source: seen then stays
      // empty and the pong goes back to that same relay source.
      Pong pong{std::get<Ping>(*message).txid, {}};
      if (auto* a = std::get_if<SocketAddress>(&from)) pong.seen = *a;
      if (auto reply = build_message(key, day, pong)) events.push_back(event::Send{from, std::move(*reply)});
    } else if (std::holds_alternative<Pong>(*message)) {
      on_pong(key, p, from, std::get<Pong>(*message), now, events);
    } else {
      // Endpoints learned from the peer may start a ping round at once, subject to
      // maybe_ping_round's conditions.
      merge_candidates(key, std::get<Endpoints>(*message).entries);
      auto pings = maybe_ping_round(key, now, day);
      std::move(pings.begin(), pings.end(), std::back_inserter(events));
    }
    return events;
  }
  return events;
}

// Accepts a pong only if its ping is still pending after expiry and the pong came from the exact
// address that ping went to; a relayed pong or one from elsewhere is ignored and leaves the
// pending entry in place.
void DiscoEngine::on_pong(const Key32& key, Peer& p, const Source& from, const Pong& pong, std::int64_t now,
                          std::vector<Event>& events) {
  expire(p, now);
  auto pending = p.pending.find(pong.txid);
  if (pending == p.pending.end()) return;
  const auto* addr = std::get_if<SocketAddress>(&from);
  if (addr == nullptr || !(*addr == pending->second.addr)) return;
  // Clamped so a time passed in out of order yields 0 rather than a negative round trip.
  const std::int64_t rtt = std::max<std::int64_t>(0, now - pending->second.sent);
  const std::uint32_t ping_day = pending->second.day;
  p.pending.erase(pending);

  auto cand = std::find_if(p.candidates.begin(), p.candidates.end(), [&](const Candidate& c) { return c.addr == *addr; });
  if (cand == p.candidates.end() && p.candidates.size() < kMaxEndpoints && candidate_accepted(*addr)) {
    // A source we did not know of: its kind sorts it last.
    p.candidates.push_back({4, *addr, std::nullopt, std::nullopt});
    cand = std::prev(p.candidates.end());
  }
  if (cand != p.candidates.end()) {
    cand->last_pong = now;
    cand->rtt = rtt;
  }
  const SocketAddress seen = normalized(pong.seen);
  // SeenAs goes out only on change, so repeated pongs reporting the same address stay silent.
  if (p.seen_as != seen) {
    p.seen_as = seen;
    events.push_back(event::SeenAs{key, seen});
  }

  if (p.path && p.path->addr == *addr) {
    // The time is refreshed too: a path that has grown slow must be
    // measured as it is now for a faster candidate to win against it.
    p.path->confirmed = now;
    p.path->rtt = rtt;
    return;
  }
  // Picks the lowest round trip among candidates answered within kPongFreshMs, ties going to the
  // lower kind; a stale measurement, even the path's own, takes no part.
  const Candidate* best = nullptr;
  for (const auto& c : p.candidates) {
    if (!c.rtt || !c.last_pong || now - *c.last_pong >= kPongFreshMs) continue;
    if (best == nullptr || *c.rtt < *best->rtt || (*c.rtt == *best->rtt && c.kind < best->kind)) best = &c;
  }
  if (best == nullptr) return;
  bool take = !p.path;
  // Worked numbers: path at 50 ms, candidate at 40 gives 400 <= 400, a switch; at 41 and of a
  // worse kind, 410 > 400, no switch; a preferred kind at 55 gives 550 <= 550, a switch, at 56
  // gives 560 > 550, none.
  if (p.path && !(p.path->addr == best->addr)) {
    // Switch only for a clear gain: 20 % faster, or a preferred kind at most
    // 10 % slower.
    take = *best->rtt * 10 <= p.path->rtt * 8 || (best->kind < p.path->kind && *best->rtt * 10 <= p.path->rtt * 11);
  }
  if (!take) return;
  // The path keeps the day of the ping that measured it.
  p.path = Path{best->addr, *best->rtt, best->kind, now, ping_day};
  events.push_back(event::PathChanged{key, p.path});
}

}  // namespace qorv::disco
