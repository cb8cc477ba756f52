// The tunnel engine's configuration text for mesh peers: device lines, peer
// sections and removals, and the rule that decides which side of a pair
// starts the post-quantum exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qorv-core/secret_text.hpp"
#include "qorv-mesh-runtime/messages/fields.hpp"

namespace qorv::client {
struct EngineMeshPeer;
}

namespace qorv::mesh {

enum class PqPskMode : std::uint8_t { off, respond, require };
std::string_view to_string(PqPskMode mode);

// One peer section as the runtime builds it.
struct PeerText {
  Key public_key;
  bool remove = false;
  std::vector<std::string> allowed_ips;
  std::optional<SocketAddr> endpoint;
  std::optional<std::uint16_t> relay_port;
  std::optional<bool> exit_serve;
  std::optional<PqPskMode> pq_psk;
  std::optional<std::uint16_t> keepalive;
};

// fd32:8e7a:a6e0::/48 with the IPv4 address in its last 32 bits.
IpAddr mesh_ipv6_of(const MeshAddr& addr4);

// The engine texts of the mesh's lines, through the engine configuration's
// renderer; none when it refuses a value (one that would break a line).
std::optional<std::string> write_mesh_default_route_line(bool on);
std::optional<core::SecretText> write_mesh_private_key_line(std::span<const std::uint8_t, 32> key);
std::optional<std::string> write_mesh_private_key_clear_line();  // drops the engine's mesh identity
std::optional<std::string> write_mesh_listen_port_line(std::uint16_t port);
std::optional<std::string> write_peer_section(const PeerText& peer);
std::optional<std::string> write_peer_removal(const Key& key);

// The section's record for the engine configuration's renderer.
qorv::client::EngineMeshPeer engine_mesh_peer(const PeerText& peer);

// The mesh listen port of a device: 41000 plus, modulo 20000, the first two
// bytes of its mesh public key.
std::uint16_t mesh_listen_port(const Key& mesh_public);

// Which pq-psk mode this device writes for a peer. Of two devices that keep
// the same default, exactly one responds: the one with the greater key.
PqPskMode pq_psk_tie_break(const Key& own_public, const Key& peer, bool peer_exit_serve, bool peer_is_active_exit,
                           PqPskMode own_default);

// Allowed IPs of a member: its mesh IPv4 /32 and IPv6 /128, and the default
// routes when it is this device's exit.
std::vector<std::string> member_allowed_ips(const MeshAddr& addr4, bool is_active_exit);

}  // namespace qorv::mesh
