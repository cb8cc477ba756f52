// What the mesh runtime needs of the tunnel engine, and of the endpoint
// discovery and meet relay helpers that live beside it. The runtime calls
// only these interfaces, so it can be stepped with or without a real engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-mesh-runtime/messages/fields.hpp"
#include "qorv-mesh-runtime/messages/records.hpp"
#include "quorvane-quantum/device/peer.hpp"

namespace qorv::mesh {

enum class MeshError : std::uint8_t {
  engine_refused,  // the engine refused a configuration text
  bad_credential,  // the device's own credential does not parse
};
std::string_view to_string(MeshError e);

// The kind of one of this device's own candidates; a lower kind is
// preferred. The values are the discovery protocol's.
enum class CandidateKind : std::uint8_t {
  lan = 1,        // a private address on a local network
  mapped = 2,     // the router's port mapping
  reflexive = 3,  // the address a meet server's echo port saw
  ipv6 = 4,       // a global IPv6 address
};
struct OwnEndpoint {
  CandidateKind kind;
  SocketAddr addr;
  bool operator==(const OwnEndpoint&) const = default;
};

// How the engine treats a mesh peer's traffic (the engine's own type): a
// member of the same account, a guest admitted with device scope, or one from
// another account admitted with exit scope.
using quantum::device::MeshScope;

// One mesh peer as the engine lists it: how long ago it last received from
// the peer at all and on the direct path (none: not yet), and the direct
// endpoint it sends to.
struct MeshPeerSeen {
  Key key;
  std::optional<std::int64_t> received_ms_ago;
  std::optional<std::int64_t> direct_ms_ago;
  std::optional<SocketAddr> endpoint;
};

// The tunnel engine as the runtime drives it.
class MeshDevice {
 public:
  virtual ~MeshDevice() = default;
  // Applies one configuration text; 0 or the engine's errno value.
  virtual std::uint32_t set_config(std::string_view text) = 0;
  virtual void set_peer_mesh_mode(const Key& key, MeshScope mode) = 0;
  // The device's own mesh address; none while it is not known.
  virtual void set_mesh_ipv4(const std::optional<MeshAddr>& addr) = 0;
  // Sends one datagram from the mesh listener (discovery shares its port
  // and its NAT mapping with the tunnel); false when it did not leave.
  virtual bool send_udp(const SocketAddr& to, std::span<const std::uint8_t> datagram) = 0;
  // Mesh DNS answers: an IP packet through the tunnel (to a mesh peer or an
  // upstream resolver), an IP packet into the TUN interface (to this host),
  // and whether every peer of the engine is a mesh peer.
  virtual bool send_packet(std::span<const std::uint8_t> packet) = 0;
  virtual bool write_tun(std::span<const std::uint8_t> packet) = 0;
  virtual bool only_mesh_peers() = 0;
  // The engine's mesh peers; none from an engine that does not list them.
  virtual std::vector<MeshPeerSeen> list_mesh_peers() { return {}; }
};

// What discovery asks of the runtime.
namespace disco_event {
struct Send {
  SocketAddr to;
  Bytes datagram;
};
// A datagram for a peer reached through a meet relay.
struct SendRelayed {
  Key note_pk;
  Bytes datagram;
};
// A peer's direct path was found (an address) or lost (none).
struct Endpoint {
  Key note_pk;
  std::optional<SocketAddr> addr;
};
// A peer reports where this device's datagrams came from.
struct SeenAs {
  Key note_pk;
  SocketAddr addr;
};
}  // namespace disco_event
using DiscoveryEvent =
    std::variant<disco_event::Send, disco_event::SendRelayed, disco_event::Endpoint, disco_event::SeenAs>;

// Endpoint discovery: which peers to probe, and the candidate addresses
// their notes name.
class MeshDiscovery {
 public:
  virtual ~MeshDiscovery() = default;
  virtual std::expected<void, MeshError> add_peer(const Key& note_pk) = 0;
  virtual std::expected<void, MeshError> remove_peer(const Key& note_pk) = 0;
  virtual std::expected<void, MeshError> candidates(const Key& note_pk, const std::vector<SocketAddr>& addrs) = 0;
  // The tunnel engine last received from the peer at `at_ms`.
  virtual void traffic(const Key& note_pk, std::int64_t at_ms) = 0;
  // A discovery datagram that came from the peer through a meet relay.
  virtual void relayed(const Key& note_pk, std::span<const std::uint8_t> datagram) = 0;
  // What the discovery engine asked since the last call.
  virtual std::vector<DiscoveryEvent> take_events() = 0;
  // The meet servers' echo addresses being probed: their answers wait
  // apart from discovery until take_echo().
  virtual void set_echo_servers(const std::vector<SocketAddr>&) {}
  virtual std::vector<std::pair<SocketAddr, Bytes>> take_echo() { return {}; }
  // When, after `now_ms`, a direct path or a pending ping next runs out.
  virtual std::optional<std::int64_t> next_deadline(std::int64_t) { return std::nullopt; }
  // The map's policy on direct paths. Off: no candidate is pinged, no
  // datagram is answered, and every direct path ends (its end reaches the
  // runtime as an endpoint event).
  virtual void set_enabled(bool) {}
  // This device's own candidates, each with its kind, which rounds of
  // pings tell the peers through the relay.
  virtual void set_own_endpoints(const std::vector<OwnEndpoint>&) {}
};

}  // namespace qorv::mesh
