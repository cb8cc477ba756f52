/*
 * Ties the discovery engine to the rest of the runtime. own_endpoints publishes this device's
 * addresses, and events routes what discovery wants sent and what it learned about peers. apply
 * forwards the queued add, remove and candidate effects. State is read through from_ and written
 * through to_, and an endpoint list is forwarded only when it differs from the last one sent.
 */
#include "qorv-mesh-runtime/runtime/discovery_side.hpp"

#include <algorithm>

namespace qorv::mesh {

namespace {
// What one endpoints message of discovery carries.
constexpr std::size_t kMaxOwnEndpoints = 8;
}  // namespace

void DiscoverySide::own_endpoints() {
  std::vector<OwnEndpoint> own;
  const std::uint16_t port = mesh_listen_port(from_.config.mesh_public);
  for (const auto& ip : from_.local_addrs)
    if (LanAddr::make(SocketAddr{ip, port})) own.push_back({CandidateKind::lan, SocketAddr{ip, port}});
  if (auto mapped = from_.port_map.slot()->get()) {
    SocketAddr a{IpAddr{mapped->ip.v6, mapped->ip.bytes}, mapped->port};
    if (PublicAddr::make(a)) own.push_back({CandidateKind::mapped, a});
  }
  for (const auto& r : to_.echo.reflexive()) own.push_back({CandidateKind::reflexive, r.addr()});
  for (const auto& ip : from_.local_addrs)
    if (Ipv6Candidate::make(SocketAddr{ip, port})) own.push_back({CandidateKind::ipv6, SocketAddr{ip, port}});
  // Order sets what survives the cap: LAN, then the mapped port, then reflexive, then IPv6; with 9
  // LAN addresses the ninth and every later entry are dropped.
  if (own.size() > kMaxOwnEndpoints) own.resize(kMaxOwnEndpoints);
  if (own == own_endpoints_) return;
  own_endpoints_ = own;
  discovery_.set_own_endpoints(own);
}

// Without a device, direct sends are dropped, while relayed ones still go through the meet
// servers.
void DiscoverySide::events(MeshDevice* device) {
  std::vector<SocketAddr> seen_as;
  for (auto& e : discovery_.take_events()) {
    if (auto* seen = std::get_if<disco_event::SeenAs>(&e)) {
      seen_as.push_back(seen->addr);
      continue;
    }
    if (auto* send = std::get_if<disco_event::Send>(&e)) {
      if (device) (void)device->send_udp(send->to, send->datagram);
      continue;
    }
    if (auto* relayed = std::get_if<disco_event::SendRelayed>(&e)) {
      // A relayed send goes to the member whose note key matches, else to the exit of the grant
      // with that note key, else nowhere.
      auto peer = std::find_if(to_.peers.entries.begin(), to_.peers.entries.end(),
                               [&](const auto& p) { return p.second.note_pk == relayed->note_pk; });
      if (peer != to_.peers.entries.end()) {
        to_.meets.send_to_peer(peer->first, std::move(relayed->datagram));
        continue;
      }
      if (const auto* g = from_.grants.engine_exit_by_note(relayed->note_pk))
        to_.meets.send_to_peer(g->grant.exit.mesh_pk, std::move(relayed->datagram));
      continue;
    }
    const auto& endpoint = std::get<disco_event::Endpoint>(e);
    // A new direct address is ignored while direct paths are off, but the end of a path is still
    // applied.
    if (endpoint.addr && to_.peers.direct == false) continue;
    if (endpoint.addr)
      to_.peers.endpoints[endpoint.note_pk] = *endpoint.addr;
    else if (to_.peers.endpoints.erase(endpoint.note_pk))
      to_.pokes.path_ended(endpoint.note_pk);
    // Runs for every endpoint event that gets this far, including an ended path that had no
    // recorded endpoint.
    to_.view.changed();
    to_.peer_sync.reconcile();
  }
  // Where peers saw this device counts like an echo server's answer; a
  // private address seen across a LAN is of no use to the others.
  for (const auto& a : seen_as)
    if (PublicAddr::make(a) && to_.echo.note_reflexive(a)) to_.notes.mark_live();
}

void DiscoverySide::apply(const std::deque<MeshEffect>& effects) {
  for (const auto& e : effects) {
    if (const auto* a = std::get_if<fx::DiscoAdd>(&e)) {
      (void)discovery_.add_peer(a->note_pk);
    } else if (const auto* r = std::get_if<fx::DiscoRemove>(&e)) {
      (void)discovery_.remove_peer(r->note_pk);
    } else if (const auto* c = std::get_if<fx::Candidates>(&e)) {
      (void)discovery_.candidates(c->note_pk, c->addrs);
    }
  }
}

}  // namespace qorv::mesh
