/*
 * Creates, updates and removes the device's peers from config sections and keeps two lookups in
 * step with device.peers. One is an index table keyed by a 24-bit local index, used to find a peer
 * from an incoming receiver index. The other is a route table, rebuilt and published whole after
 * each change. A new peer's local index is a value from IndexGenerator shifted left 8 bits: the
 * table stores the unshifted value, and find drops the low byte again. Peer fields change under
 * each peer's mutex. Saved rotation states pass from replaced session peers to new peers with the
 * same key.
 */
#include "keyed_hash.hpp"

#include <algorithm>
#include <cstring>

#include "qorv-core/encoding.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/path.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kTarget = "qorv::net::noise";

}  // namespace

// Hashes the identity byte followed by the 32 key bytes, so a Session and a Mesh peer with the
// same key hash apart.
std::size_t PeerIdHash::operator()(const PeerId& id) const {
  unsigned char in[33];
  in[0] = static_cast<unsigned char>(id.identity);
  std::memcpy(in + 1, id.key.data(), 32);
  return keyed_hash(in, sizeof in);
}

// The private key is zeroed before the state is destroyed.
IdentityState::~IdentityState() {
  if (private_key) core::secure_zero(*private_key);
}

// Copies the identity's key and the per-peer params into a tunnel config; padding and advertised
// ports are set only when present, and probe echo is switched on after construction.
std::unique_ptr<PeerTunnel> make_peer_tunnel(const IdentityState& identity, const Key32& peer_public,
                                             const PeerTunnelParams& params) {
  PeerTunnelConfig config;
  if (identity.private_key) config.own_private = crypto::Secret32(*identity.private_key);
  config.peer_public = peer_public;
  if (params.preshared) config.preshared_key = crypto::Secret32(*params.preshared);
  config.local_index = params.local_index;
  config.pq_mode = params.pq_mode;
  if (params.padding) config.padding = PaddingSetting{true, params.padding->min, params.padding->max};
  config.mask_forced = params.header_mask;
  config.obfuscation = params.obfuscation;
  config.trailer_v2 = params.trailer_v2;
  if (params.advertised_ports) config.ports = params.advertised_ports->intervals;
  config.pq_shared = params.pq_shared;
  config.masked_initiations = identity.masked_initiations;
  config.clock = params.clock;
  auto tunnel = std::make_unique<PeerTunnel>(std::move(config));
  tunnel->set_probe_echo(params.rotation_ready);
  return tunnel;
}

Peer::Peer(PeerIdentity id, const Key32& key, std::uint32_t index)
    : identity(id),
      public_key(key),
      local_index(index),
      name("peer(" + log::key_for_log(key) + ")"),
      created_wall(std::chrono::system_clock::now()),
      created_mono(std::chrono::steady_clock::now()) {}

// Steps a shift-and-XOR sequence: the state is shifted right and XORed with a constant when its
// low bit was 1. Once the next state would equal start_, the generator is marked exhausted and
// every later call returns nullopt. The value returned comes from the state before the step, as (s
// - 1) XOR mask_, cut to 24 bits.
std::optional<std::uint32_t> IndexGenerator::next() {
  if (exhausted_) return std::nullopt;
  std::uint32_t s = state_;
  std::uint32_t n = (s >> 1) ^ ((s & 1) ? 0xD80000u : 0u);
  if (n == start_) {
    exhausted_ = true;
    return std::nullopt;
  }
  state_ = n;
  return ((s - 1) ^ mask_) & 0xFFFFFFu;
}

// Keeps the table at most about half full, doubling it otherwise; e.g. 4 slots with 1 occupied
// stays, with 2 occupied (4 < 6) grows to 8. The size must be a nonzero power of two, since slots
// are found by masking. Entries in distinct slots stay distinct after growing, because the larger
// mask keeps all the old bits.
void IndexTable::reserve_one() {
  if (slots_.size() >= 2 * occupied_ + 2) return;
  std::vector<Slot> bigger(slots_.size() * 2);
  for (auto& s : slots_)
    if (s.peer) bigger[s.index & (bigger.size() - 1)] = std::move(s);
  slots_ = std::move(bigger);
}

// A slot is taken if any peer holds it, even one with a different index, so callers skip indexes
// that collide under the mask and each slot holds at most one peer.
bool IndexTable::slot_taken(std::uint32_t index24) const {
  return static_cast<bool>(slots_[index24 & (slots_.size() - 1)].peer);
}

// Overwrites the slot; occupied_ grows only when the slot was empty. Callers check slot_taken
// first.
void IndexTable::insert(std::uint32_t index24, std::shared_ptr<Peer> peer) {
  Slot& s = slots_[index24 & (slots_.size() - 1)];
  if (!s.peer) ++occupied_;
  s.index = index24;
  s.peer = std::move(peer);
}

// Removes only when the stored index matches, so an index that merely collides under the mask
// cannot evict another peer.
void IndexTable::erase(std::uint32_t index24) {
  Slot& s = slots_[index24 & (slots_.size() - 1)];
  if (s.peer && s.index == index24) {
    s.peer.reset();
    --occupied_;
  }
}

void IndexTable::clear() {
  for (auto& s : slots_) s.peer.reset();
  occupied_ = 0;
}

// The receiver index carries the local index in its upper 24 bits; e.g. 0x00012305 looks up
// 0x000123.
std::shared_ptr<Peer> IndexTable::find(std::uint32_t receiver_index) const {
  std::uint32_t idx = receiver_index >> 8;
  const Slot& s = slots_[idx & (slots_.size() - 1)];
  return (s.peer && s.index == idx) ? s.peer : nullptr;
}

// pq_shared and the clock come from the device; every other setting comes from the peer.
PeerTunnelParams tunnel_params(const Device& device, const Peer& peer) {
  PeerTunnelParams p;
  p.preshared = peer.preshared_key;
  p.local_index = peer.local_index;
  p.pq_mode = peer.pq_mode;
  p.padding = peer.padding;
  p.header_mask = peer.header_mask;
  p.obfuscation = peer.obfuscation;
  p.trailer_v2 = peer.trailer_v2;
  p.advertised_ports = peer.advertised_ports;
  p.pq_shared = device.pq_shared;
  p.rotation_ready = peer.rotation_ready;
  p.clock = device.clock;
  return p;
}

PeerSection::~PeerSection() {
  if (preshared_key) core::secure_zero(*preshared_key);
}

// Unknown keys are a no-op. The peer leaves the map first; its flows and index slot are then
// cleared under its mutex, and routing is rebuilt so the published table stops pointing at it. The
// local shared_ptr keeps the peer alive for the final log line.
void peer_remove(Device& device, PeerIdentity identity, const Key32& key) {
  auto it = device.peers.find(PeerId{identity, key});
  if (it == device.peers.end()) return;
  std::shared_ptr<Peer> peer = std::move(it->second);
  device.peers.erase(it);
  {
    std::lock_guard lock(peer->mutex);
    device.data_path->close_peer_flows(*peer);
    device.index_table.erase(peer->local_index >> 8);
  }
  peer_routing_rebuild(device);
  QORV_DEBUG(kTarget, peer->name + " - UAPI: Stopping");
}

// Drops every non-Mesh peer and keeps Mesh peers. For each dropped peer with a rotation record,
// the live core's settled state wins over the stored one. The saved list replaces the earlier one
// whole, so states not yet claimed are lost. peer_update later claims a state by public key.
void replace_session_peers(Device& device) {
  std::vector<std::shared_ptr<Peer>> kept;
  std::vector<SavedRotation> saved;
  for (auto& [id, peer] : device.peers) {
    if (id.identity == PeerIdentity::Mesh) {
      kept.push_back(peer);
      continue;
    }
    std::lock_guard lock(peer->mutex);
    if (peer->rotation) {
      std::optional<std::array<std::uint8_t, 16>> state = peer->rotation->settled;
      if (peer->rotation->core)
        if (auto now = save_settled(*peer->rotation->core)) state = now;
      if (state) saved.push_back({peer->public_key, *state});
    }
    device.data_path->close_peer_flows(*peer);
  }
  {
    std::lock_guard lock(device.saved_rotations.mutex);
    device.saved_rotations.list = std::move(saved);
  }
  device.peers.clear();
  device.index_table.clear();
  // Kept peers go back at their existing indexes; reserve_one before each insert keeps the load
  // rule.
  for (auto& peer : kept) {
    device.index_table.reserve_one();
    device.index_table.insert(peer->local_index >> 8, peer);
    device.peers.emplace(peer->id(), peer);
  }
  peer_routing_rebuild(device);
}

// While deferred, a rebuild only marks routing dirty. Otherwise a new table is built and published
// with one release store, so readers see the old table or the new one, never a partial one.
void peer_routing_rebuild(Device& device) {
  if (device.routing.deferred) {
    device.routing.dirty = true;
    return;
  }
  std::lock_guard routing(device.routing.mutex);
  std::unordered_map<PeerId, MeshScope, PeerIdHash> scope;
  {
    // The scope map is copied so its lock is not held during the rebuild.
    std::lock_guard lock(device.mesh_scopes.mutex);
    scope = device.mesh_scopes.map;
  }
  struct Ranked {
    int rank;
    std::shared_ptr<Peer> peer;
  };
  std::vector<Ranked> order;
  order.reserve(device.peers.size());
  for (const auto& [id, peer] : device.peers) {
    // Session peers rank 0, Mesh peers with a scope 1, other Mesh peers 2; within a rank, order is
    // by public key, so the insert order does not depend on map iteration.
    int rank = id.identity == PeerIdentity::Session ? 0 : (scope.contains(id) ? 1 : 2);
    order.push_back({rank, peer});
  }
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.peer->public_key < b.peer->public_key;
  });
  auto table = std::make_shared<RouteTable>();
  for (const auto& r : order) {
    // With mesh_default_route set, session peers add no routes at all.
    if (device.options.mesh_default_route && r.peer->identity == PeerIdentity::Session) continue;
    std::vector<IpNetwork> nets;
    {
      std::lock_guard lock(r.peer->mutex);
      nets = r.peer->allowed_ips.list();
    }
    bool mesh = r.peer->identity == PeerIdentity::Mesh;
    for (const auto& n : nets) table->insert(n.addr, n.prefix, RouteEntry{r.peer, mesh});
  }
  device.route_table.store(std::shared_ptr<const RouteTable>(std::move(table)), std::memory_order_release);
}

// Returns 0 on success and 22 when the peer is refused. An existing peer is rebuilt when its
// preshared key changes, its keepalive changes, or the section drops an endpoint it has; otherwise
// it is updated in place.
std::uint32_t peer_update(Device& device, const PeerSection& sec) {
  if (sec.remove) {
    peer_remove(device, sec.identity, sec.public_key);
    return 0;
  }
  PeerId id{sec.identity, sec.public_key};
  if (auto existing = device.peer_map_get(id)) {
    bool recreate;
    {
      std::lock_guard lock(existing->mutex);
      // Keepalive rule: from 0, only a new nonzero value forces a rebuild; from a nonzero value,
      // an omitted or different one does. E.g. 25 to omitted rebuilds, 0 to omitted does not.
      recreate = existing->preshared_key != sec.preshared_key ||
                 (existing->keepalive == 0 ? sec.keepalive.has_value() && *sec.keepalive != 0
                                           : !sec.keepalive || *sec.keepalive != existing->keepalive) ||
                 (!sec.endpoint && existing->endpoint);
      if (!recreate) {
        // In-place update: set_endpoint may drop flows and clear a relay path. The relay endpoint
        // and allowed IPs are replaced whole, even with empty values.
        if (sec.endpoint) set_endpoint(*existing, *sec.endpoint);
        existing->relay_endpoint = sec.relay_endpoint;
        device.data_path->refresh_path(*existing);
        existing->allowed_ips.clear();
        for (const auto& [addr, prefix] : sec.allowed_ips) existing->allowed_ips.insert(addr, prefix);
        existing->exit_serve = sec.exit_serve;
      }
    }
    if (!recreate) {
      // Routing is rebuilt after the peer's lock is released.
      peer_routing_rebuild(device);
      return 0;
    }
    peer_remove(device, sec.identity, sec.public_key);
  }

  IdentityState& identity = device.identity(sec.identity);
  if (!identity.private_key) {
    QORV_WARN(kTarget, "UAPI: peer refused, the slot has no private key yet",
              {"identity", sec.identity == PeerIdentity::Session ? "session" : "mesh"});
    return 22;
  }
  // Growing first means the slot_taken checks and the insert below use the same table size.
  device.index_table.reserve_one();
  std::optional<std::uint32_t> candidate;
  // Draws indexes until one has a free slot or the generator runs out.
  while ((candidate = device.local_indexes.generator.next()) && device.index_table.slot_taken(*candidate)) {
  }
  if (!candidate) {
    QORV_WARN(kTarget, "Too many peers created");
    return 22;
  }
  // The low byte of the local index is left zero; find ignores it.
  std::uint32_t local_index = *candidate << 8;
  auto peer = std::make_shared<Peer>(sec.identity, sec.public_key, local_index);
  const bool session = sec.identity == PeerIdentity::Session;
  {
    std::lock_guard lock(peer->mutex);
    peer->preshared_key = sec.preshared_key;
    peer->keepalive = sec.keepalive.value_or(0);
    peer->endpoint = sec.endpoint;
    peer->relay_endpoint = sec.relay_endpoint;
    for (const auto& [addr, prefix] : sec.allowed_ips) peer->allowed_ips.insert(addr, prefix);
    peer->padding = device.options.padding;
    // Session peers take the device option or Off; Mesh peers always get Auto.
    peer->obfuscation = session ? device.options.obfuscation.value_or(ObfuscationMode::Off) : ObfuscationMode::Auto;
    peer->header_mask = sec.header_mask;
    // A header mask always turns trailer_v2 on.
    peer->trailer_v2 = sec.header_mask || sec.trailer_v2;
    peer->exit_serve = sec.exit_serve;
    peer->rotation_veto = sec.rotation_off;
    peer->candidate_ports = sec.candidate_ports;
    if (session) {
      // Advertised ports fall back to the device's own ports.
      peer->advertised_ports = device.options.advertised_ports ? device.options.advertised_ports : device.options.ports;
      peer->rotation_ready = device.options.rotation_ready;
      peer->pq_mode = device.options.pq_mode;
      // A rotation record exists only for session peers not vetoed while the ladder is enabled. A
      // saved state for this key is claimed and erased, so it is used once.
      if (!sec.rotation_off && device.options.rotation_ladder) {
        RotationRecord rec;
        if (sec.candidate_ports) rec.candidates = *sec.candidate_ports;
        std::lock_guard saved_lock(device.saved_rotations.mutex);
        auto& saved = device.saved_rotations.list;
        auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedRotation& s) { return s.key == sec.public_key; });
        if (it != saved.end()) {
          rec.settled = it->state;
          saved.erase(it);
        }
        // The first initiation then dials.
        if (rotation_runs(device) && sec.endpoint) {
          rec.core = make_rotation(sec.endpoint->port, true);
          if (rec.settled) restore_settled(*rec.core, *rec.settled);
        }
        peer->rotation = std::move(rec);
      }
    } else {
      peer->pq_mode = sec.pq_mode.value_or(device.options.pq_mode);
    }
    peer->rate_limiter = identity.rate_limiter;
    // Built last because tunnel_params reads the fields set above.
    peer->tunnel = make_peer_tunnel(identity, sec.public_key, tunnel_params(device, *peer));
    device.data_path->refresh_path(*peer);
  }
  // The peer becomes visible in the map and index table only once fully set up, outside its lock.
  device.peers.emplace(id, peer);
  device.index_table.insert(*candidate, peer);
  peer_routing_rebuild(device);

  QORV_DEBUG(kTarget, peer->name + " - UAPI: Created", {"idx", local_index});
  if (sec.preshared_key) QORV_DEBUG(kTarget, peer->name + " - UAPI: Updating preshared key");
  if (sec.keepalive) QORV_DEBUG(kTarget, peer->name + " - UAPI: Updating persistent keepalive interval",
                               {"keepalive", *sec.keepalive});
  if (session) {
    if (sec.endpoint) QORV_DEBUG(kTarget, peer->name + " - UAPI: Updating endpoint", {"endpoint", sec.endpoint->to_string()});
    if (sec.relay_endpoint)
      QORV_DEBUG(kTarget, peer->name + " - UAPI: Updating relay endpoint", {"endpoint", sec.relay_endpoint->to_string()});
    for (const auto& [addr, prefix] : sec.allowed_ips)
      QORV_DEBUG(kTarget, peer->name + " - UAPI: Adding allowedip", {"ip", addr.to_string() + "/" + std::to_string(prefix)});
  }
  return 0;
}

// One snapshot per peer, each taken under that peer's lock.
std::vector<PeerSnapshot> peer_snapshots(const Device& device) {
  std::vector<PeerSnapshot> out;
  out.reserve(device.peers.size());
  const auto wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      device.timer_clock().wall().time_since_epoch());
  for (const auto& [id, peer] : device.peers) {
    std::lock_guard lock(peer->mutex);
    PeerSnapshot s;
    s.public_key = peer->public_key;
    s.identity = peer->identity;
    s.exit_serve = peer->exit_serve;
    // A relayed peer reports its relay endpoint; otherwise its direct endpoint.
    s.endpoint = peer->path && peer->relay_endpoint ? peer->relay_endpoint : peer->endpoint;
    if (!s.endpoint) s.endpoint = peer->endpoint;
    for (const auto& n : peer->allowed_ips.list()) s.allowed_ips.emplace_back(n.addr, n.prefix);
    if (const auto* t = peer->tunnel.get()) {
      // Receive age is reported only for Mesh peers that have received something.
      if (peer->identity == PeerIdentity::Mesh && peer->reception.last)
        s.last_rx_age = std::chrono::duration_cast<std::chrono::milliseconds>(t->now() - *peer->reception.last);
      auto hs = t->timers().last_handshake_wall;
      // A zero handshake time means none yet, and a time after wall_now is skipped, so the age is
      // never negative.
      if (hs.count() != 0 && wall_now >= hs) s.last_handshake_age = wall_now - hs;
      const auto& c = t->counters();
      s.rx_bytes = c.rx_bytes;
      s.tx_bytes = c.tx_bytes;
      s.rx_packets = c.rx_packets;
      s.tx_packets = c.tx_packets;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qorv::quantum::device
