// The runtime's small probes: the empty datagram through the tunnel that
// makes the engine shake hands over a new path, and the meet key pair of
// each server day.
#include <algorithm>

#include "engine_ip.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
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

std::optional<MeshAddr> MeshRuntime::own_mesh_addr() const {
  if (!sync_.own_member) return std::nullopt;
  const Member* self = sync_.member(*sync_.own_member);
  return self ? std::optional(self->addr4) : sync_.own_addr4;
}

// A direct path that ended leaves the engine with the old endpoint: an
// empty datagram to the peer through the tunnel makes it shake hands again,
// now over the relay or the next path.
void MeshRuntime::tunnel_pokes(MeshDevice* device) {
  auto removed = std::exchange(removed_paths_, {});
  if (!device || removed.empty()) return;
  const std::optional<MeshAddr> own = own_mesh_addr();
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
void MeshRuntime::waiting_pokes(MeshDevice* device) {
  if (poke_queue_.empty() || !device) return;
  const std::optional<MeshAddr> own = own_mesh_addr();
  if (!own) return;
  const auto listed = device->list_mesh_peers();
  for (auto& [key, mode] : std::exchange(poke_queue_, {})) {
    auto seen = std::find_if(listed.begin(), listed.end(), [&](const MeshPeerSeen& p) { return p.key == key; });
    if (seen != listed.end() && seen->endpoint) continue;
    if (mode != MeshScope::CrossAccount) {
      poke_queue_.emplace(key, mode);
      continue;
    }
    auto last = poke_times_.find(key);
    if (last != poke_times_.end() && clock_.ms - last->second < kPokeGapMs) continue;
    std::optional<MeshAddr> addr;
    if (auto peer = peers_.entries.find(key); peer != peers_.entries.end())
      addr = peer->second.addr4;
    else if (const auto* g = grants_.engine_exit(key))
      addr = g->grant.exit.addr4;
    if (!addr) continue;
    poke(*device, *own, *addr);
    poke_times_[key] = clock_.ms;
  }
}

// A new server day brings a new meet key pair, announced for a ticket of
// that day; the ticket of the day before no longer opens meets.
void MeshRuntime::roll_meet_day() {
  if (!sync_.up || stopped_ || closed_ || !meets_.day_key().day()) return;
  if (sync_.capped(server_seconds())) return;
  auto eph = check_day_rollover();
  if (!eph) return;
  meets_.tickets().new_day();
  queue_.effect(out::Send{client::MeetTicketRequest{*eph}, std::nullopt});
}

}  // namespace qorv::mesh
