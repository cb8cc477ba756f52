/*
 * Tracks whether a peer's traffic goes straight to its direct endpoint or through its relay
 * endpoint. The state is an optional PathState on the peer, and it counts as "relayed" only while
 * a relay endpoint is also set. Handshake timeouts, a peer seen answering via the relay, and
 * configs with no direct endpoint move the peer onto the relay; any packet from a source other
 * than the relay moves it back. Each real switch calls reset_ladder, so port results learned on
 * one path are not reused on the other. A small fixed set of recently seen source addresses is
 * also kept, each with a flag.
 */
#include "quorvane-quantum/device/path.hpp"

#include <algorithm>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/port_flows.hpp"

namespace qorv::quantum::device {

namespace {

constexpr const char* kPathTarget = "qorv::net::disco";
// Minimum gap between direct probes while relayed after a handshake timeout; direct_probe_due
// enforces it.
constexpr Instant kDirectProbeSpacing = std::chrono::seconds(15);
// A relay packet must arrive at least this long after the last direct packet before the peer is
// taken to have moved to its relay.
constexpr Instant kRelayFollowAfter = std::chrono::seconds(1);
// Observed sources older than this are stale: record_source may reuse their slot and
// own_mapping_flag ignores them.
constexpr Instant kSourceMemory = std::chrono::seconds(360);

// Both parts are needed: a PathState left over without a relay endpoint does not route anything
// through a relay.
bool on_relay(const Peer& peer) { return peer.path.has_value() && peer.relay_endpoint.has_value(); }

// A dial's first attempt gets its own 0.7 s before the rotation tries the
// fallback port; a handshake timeout meanwhile says nothing about the
// direct path yet.
bool dialing_first_attempt(const Peer& peer) {
  if (!peer.rotation || !peer.rotation->core) return false;
  const auto* dialing = std::get_if<RotationDialing>(&peer.rotation->core->state);
  return dialing && dialing->attempt == 1;
}

void log_change(const Peer& peer, const char* from, const char* to, const char* reason) {
  QORV_INFO(kPathTarget, peer.name + (std::string_view(to) == "relay" ? " - Path change to relay" : " - Path change to direct"),
            {"from", from}, {"to", to}, {"reason", reason});
}

}  // namespace

// With no tunnel this returns the default Instant, so any path time recorded then is the clock's
// zero point.
Instant peer_now(const Peer& peer) { return peer.tunnel ? peer.tunnel->now() : Instant{}; }

// Re-derives the path after endpoints change, and resets the ladder only if the relayed/direct
// answer actually flipped.
void path_refresh(Peer& peer) {
  const bool relayed_before = on_relay(peer);
  if (!peer.endpoint) {
    // No direct endpoint but a relay exists: the relay is forced, overwriting any earlier reason
    // and time.
    if (peer.relay_endpoint) peer.path = PathState{PathReason::NoDirectEndpoint, peer_now(peer), std::nullopt};
    else peer.path.reset();
  } else if (!(peer.path && peer.path->reason != PathReason::NoDirectEndpoint && peer.relay_endpoint)) {
    peer.path.reset();
  }
  if (relayed_before != on_relay(peer)) reset_ladder(peer);
}

// Returns true only when this call moves the peer onto the relay; the first dial attempt is left
// to run its own course first.
bool path_on_handshake_timeout(Peer& peer, Instant now) {
  // A multipath link fails over between its own paths.
  if (peer.link || !peer.relay_endpoint || !peer.endpoint || dialing_first_attempt(peer)) return false;
  // Repeated timeouts leave an existing HandshakeTimeout path alone, so its times are not pushed
  // forward; a path with another reason is overwritten.
  if (peer.path && peer.path->reason == PathReason::HandshakeTimeout) return false;
  peer.path = PathState{PathReason::HandshakeTimeout, now, now};
  reset_ladder(peer);
  log_change(peer, "direct", "relay", "handshake_timeout");
  return true;
}

// Any source that is not the relay endpoint counts as direct. The path is cleared even without a
// relay, but a change is logged and the ladder reset only when a relay is configured.
void path_on_direct_packet(Peer& peer, const SocketAddress& source) {
  if (peer.link) return;
  if (peer.relay_endpoint && *peer.relay_endpoint == source) return;
  if (!peer.endpoint || !peer.path) return;
  peer.path.reset();
  if (peer.relay_endpoint) {
    reset_ladder(peer);
    log_change(peer, "relay", "direct", "authenticated_direct_packet");
  }
}

// Flows are dropped only when the address really changes. Setting an endpoint also counts as a
// direct packet from it, so it clears a relay path unless the address is the relay's.
void set_endpoint(Peer& peer, const SocketAddress& address) {
  if (!peer.endpoint || *peer.endpoint != address) {
    // The flows are connected to the old address.
    drop_all_flows(peer);
    peer.endpoint = address;
  }
  path_refresh(peer);
  path_on_direct_packet(peer, address);
}

// rotation_back_home drops flows again and resets the ladder, but only when a rotation core
// exists.
void disconnect_endpoint(Peer& peer) {
  drop_all_flows(peer);
  rotation_back_home(peer);
}

void learn_endpoint(Peer& peer, const SocketAddress& source) {
  // Same address while on the relay does not return here: set_endpoint below then clears the relay
  // path.
  if (peer.endpoint && *peer.endpoint == source && !on_relay(peer)) return;
  // A multipath link decides the endpoint itself.
  if (peer.link) return;
  // While the peer runs on flows, the flows decide its server port.
  if (peer.flows && peer.flows->current && peer.endpoint && peer.endpoint->ip == source.ip) return;
  // The relay's own address never becomes the direct endpoint.
  if (peer.relay_endpoint && *peer.relay_endpoint == source) return;
  // A new address is a new way to the peer: what the ladder found for the
  // old one does not hold.
  if (!peer.endpoint || *peer.endpoint != source) reset_ladder(peer);
  set_endpoint(peer, source);
}

// Records every received packet. It switches to FollowsPeer only if the packet came via the relay,
// a direct packet was seen at least 1 s before, no path is set yet and a direct endpoint exists.
// E.g. last direct at 10.0 s: a relay packet at 10.5 s changes nothing, one at 11.2 s switches.
void relay_follow(Peer& peer, const SocketAddress& source, Instant now) {
  const bool from_relay = peer.relay_endpoint && *peer.relay_endpoint == source;
  if (from_relay && peer.reception.last_direct && now - *peer.reception.last_direct >= kRelayFollowAfter &&
      !peer.path && peer.endpoint) {
    peer.path = PathState{PathReason::FollowsPeer, now, std::nullopt};
    reset_ladder(peer);
    log_change(peer, "direct", "relay", "peer_on_relay");
  }
  peer.reception.last = now;
  peer.reception.last_from_relay = from_relay;
  // last_direct advances only on direct packets, so a run of relay packets keeps the gap growing.
  if (!from_relay) peer.reception.last_direct = now;
}

// Only HandshakeTimeout paths with a direct endpoint get probes. True is returned at most once per
// 15 s and the time is stored then, so a caller must send the probe whenever it gets true; e.g.
// probed at 100 s, the next true comes at 115 s or later.
bool direct_probe_due(Peer& peer, Instant now) {
  if (!peer.path || peer.path->reason != PathReason::HandshakeTimeout || !peer.endpoint) return false;
  if (peer.path->last_direct_probe && now - *peer.path->last_direct_probe < kDirectProbeSpacing) return false;
  peer.path->last_direct_probe = now;
  return true;
}

// Slot choice, in order: the entry already holding this address, an empty entry, one unseen for at
// least 360 s, else the oldest. An address is refreshed in place rather than stored twice.
void record_source(Peer& peer, const SocketAddress& source, std::uint8_t flag, Instant now) {
  auto& slots = peer.observed_sources;
  auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.address == source; });
  if (slot == slots.end()) slot = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return !s.address; });
  if (slot == slots.end())
    slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return now - s.seen >= kSourceMemory; });
  if (slot == slots.end())
    slot = std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.seen < b.seen; });
  *slot = ObservedSource{source, now, flag};
}

// Gives the flag recorded for the current direct endpoint if that address was seen within 360 s;
// otherwise nullopt.
std::optional<std::uint8_t> own_mapping_flag(const Peer& peer, Instant now) {
  if (!peer.endpoint) return std::nullopt;
  for (const auto& s : peer.observed_sources)
    if (s.address == peer.endpoint && now - s.seen < kSourceMemory) return s.flag;
  return std::nullopt;
}

}  // namespace qorv::quantum::device
