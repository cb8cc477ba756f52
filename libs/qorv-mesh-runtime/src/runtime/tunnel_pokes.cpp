#include "qorv-mesh-runtime/runtime/tunnel_pokes.hpp"

#include <algorithm>

#include "engine_ip.hpp"
#include "quorvane-meshdns/packet.hpp"

namespace qorv::mesh {

namespace {

constexpr std::uint16_t kPokePort = 9;
constexpr std::int64_t kPokeGapMs = 5000;

// The empty datagram through the tunnel from `own` to `peer`: the engine
// shakes hands with the peer that owns the address to send it.
void poke(MeshDevice& device, const MeshAddr& own, const MeshAddr& peer) {
  const auto packet = meshdns::build_ip_udp_packet(engine_ip(own), kPokePort, engine_ip(peer), kPokePort, {});
  (void)device.send_packet(packet);
}

}  // namespace

void TunnelPokes::step(MeshDevice* device) {
  ended_paths(device);
  waiting(device);
}

// A direct path that ended leaves the engine with the old endpoint: an
// empty datagram to the peer through the tunnel makes it shake hands again,
// now over the relay or the next path.
void TunnelPokes::ended_paths(MeshDevice* device) {
  auto removed = std::exchange(removed_paths_, {});
  if (!device || removed.empty()) return;
  const std::optional<MeshAddr> own = sync_.own_mesh_addr();
  if (!own) return;
  for (const auto& note_pk : removed) {
    auto peer = std::find_if(peers_.entries.begin(), peers_.entries.end(),
                             [&](const auto& p) { return !p.second.guest && p.second.note_pk == note_pk; });
    if (peer == peers_.entries.end()) continue;
    if (!peers_.recently_active(peer->first, clock_.ms)) continue;
    poke(*device, *own, peer->second.addr4);
  }
}

// A peer the engine has no direct endpoint for is reached over its relay
// endpoint only once the engine shakes hands there. One of another account
// (a share's exit, a guest served as exit) is this device's to reach: it is
// poked, at most once in 5 s, and leaves the queue. The others wait in it
// until the engine lists them with an endpoint.
void TunnelPokes::waiting(MeshDevice* device) {
  if (queue_.empty() || !device) return;
  const std::optional<MeshAddr> own = sync_.own_mesh_addr();
  if (!own) return;
  const auto listed = device->list_mesh_peers();
  for (auto& [key, mode] : std::exchange(queue_, {})) {
    auto seen = std::find_if(listed.begin(), listed.end(), [&](const MeshPeerSeen& p) { return p.key == key; });
    if (seen != listed.end() && seen->endpoint) continue;
    if (mode != MeshScope::CrossAccount) {
      queue_.emplace(key, mode);
      continue;
    }
    auto last = poked_at_.find(key);
    if (last != poked_at_.end() && clock_.ms - last->second < kPokeGapMs) continue;
    std::optional<MeshAddr> addr;
    if (auto peer = peers_.entries.find(key); peer != peers_.entries.end())
      addr = peer->second.addr4;
    else if (const auto* g = grants_.engine_exit(key))
      addr = g->grant.exit.addr4;
    if (!addr) continue;
    poke(*device, *own, *addr);
    poked_at_[key] = clock_.ms;
  }
}

}  // namespace qorv::mesh
