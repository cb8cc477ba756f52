// The runtime's side of discovery: this device's own candidates as
// discovery is told them, the peers it is told to add, drop and try, and
// its events carried out (pings sent, pings relayed over meets, endpoints
// found or lost, where the peers saw this device).
#pragma once

#include <deque>
#include <vector>

#include "qorv-mesh-runtime/runtime/echo_probes.hpp"
#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/meet_side.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/port_mapper.hpp"
#include "qorv-mesh-runtime/runtime/tunnel_pokes.hpp"
#include "qorv-mesh-runtime/runtime/view.hpp"

namespace qorv::mesh {

class DiscoverySide {
 public:
  // What the own candidates and the events read.
  struct Sources {
    const MeshConfig& config;
    const GrantBook& grants;
    const PortMapper& port_map;
    const std::vector<IpAddr>& local_addrs;
  };
  // Where the events' results go.
  struct Sinks {
    PeerTable& peers;
    PeerSync& peer_sync;
    MeetSide& meets;
    TunnelPokes& pokes;
    EchoProbes& echo;
    NoteOutbox& notes;
    MeshView& view;
  };
  DiscoverySide(Sources from, MeshDiscovery& discovery, Sinks to) : from_(from), discovery_(discovery), to_(to) {}

  // This device's candidates for discovery to tell its peers: LAN
  // addresses, the port mapping, reflexive addresses, global IPv6, in that
  // order of preference.
  void own_endpoints();
  void events(MeshDevice* device);
  // The peers to add, drop and try among the queued effects.
  void apply(const std::deque<MeshEffect>& effects);

 private:
  Sources from_;
  MeshDiscovery& discovery_;
  Sinks to_;
  // What discovery was last told of this device's own candidates.
  std::vector<OwnEndpoint> own_endpoints_;
};

}  // namespace qorv::mesh
