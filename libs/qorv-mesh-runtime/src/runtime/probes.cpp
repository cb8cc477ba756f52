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

}  // namespace

// A direct path that ended leaves the engine with the old endpoint: an
// empty datagram to the peer through the tunnel makes it shake hands again,
// now over the relay or the next path.
void MeshRuntime::tunnel_pokes(MeshDevice* device) {
  auto removed = std::exchange(removed_paths_, {});
  if (!device || !sync_.own_member || removed.empty()) return;
  const Member* self = sync_.member(*sync_.own_member);
  const std::optional<MeshAddr> own = self ? std::optional(self->addr4) : sync_.own_addr4;
  if (!own) return;
  for (const auto& note_pk : removed) {
    auto peer = std::find_if(peers_.entries.begin(), peers_.entries.end(),
                             [&](const auto& p) { return !p.second.guest && p.second.note_pk == note_pk; });
    if (peer == peers_.entries.end()) continue;
    if (!peers_.recently_active(peer->first, clock_ms_)) continue;
    const auto packet =
        meshdns::build_ip_udp_packet(engine_ip(*own), kPokePort, engine_ip(peer->second.addr4), kPokePort, {});
    (void)device->send_packet(packet);
  }
}

// A new server day brings a new meet key pair, announced for a ticket of
// that day; the ticket of the day before no longer opens meets.
void MeshRuntime::roll_meet_day() {
  if (!sync_.up || stopped_ || closed_ || !meets_.day_key().day()) return;
  if (sync_.data_cap_until && server_seconds() < *sync_.data_cap_until) return;
  auto eph = check_day_rollover();
  if (!eph) return;
  meets_.drop_ticket();
  effect(out::Send{client::MeetTicketRequest{*eph}, std::nullopt});
}

}  // namespace qorv::mesh
