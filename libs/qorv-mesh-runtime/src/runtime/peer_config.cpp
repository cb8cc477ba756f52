/*
 * Renders single engine config directives through render_engine_mesh_config and holds the pure
 * rules behind peer sections. Each write_ function sets one field of an otherwise empty
 * EngineMeshConfig and returns its text, or nullopt when rendering fails. The private-key line
 * stays a SecretText. Further helpers derive a member's IPv6 address, its allowed IPs, the listen
 * port and the post-quantum PSK mode.
 */
#include "qorv-mesh-runtime/runtime/peer_config.hpp"

#include <algorithm>

#include "qorv-client/connect.hpp"
#include "qorv-core/encoding.hpp"
#include "quorvane-meshdns/tables.hpp"

namespace qorv::mesh {

std::string_view to_string(PqPskMode mode) {
  switch (mode) {
    case PqPskMode::off: return "off";
    case PqPskMode::respond: return "respond";
    case PqPskMode::require: return "require";
  }
  // Values outside the enum give "off", the same as the off case.
  return "off";
}

// The mesh's IPv6 prefix has one owner, mesh DNS's address table.
IpAddr mesh_ipv6_of(const MeshAddr& addr4) {
  meshdns::IpAddress v4;
  // The four IPv4 octets fill the first bytes, and mesh_v6_of derives the IPv6 address from that
  // value.
  std::copy(addr4.octets().begin(), addr4.octets().end(), v4.bytes.begin());
  const meshdns::IpAddress v6 = meshdns::mesh_v6_of(v4);
  IpAddr a;
  a.v6 = true;
  a.bytes = v6.bytes;
  return a;
}

namespace {

std::optional<std::string> peer_config_text(const qorv::client::EngineMeshConfig& config) {
  auto text = qorv::client::render_engine_mesh_config(config);
  if (!text) return std::nullopt;
  return std::string(text->view());
}

}  // namespace

std::optional<std::string> write_mesh_default_route_line(bool on) {
  qorv::client::EngineMeshConfig config;
  config.default_route = on;
  return peer_config_text(config);
}

std::optional<core::SecretText> write_mesh_private_key_line(std::span<const std::uint8_t, 32> key) {
  qorv::client::EngineMeshConfig config;
  config.identity = true;
  // The key goes straight to the renderer, and the result is moved out as a SecretText rather than
  // turned into a std::string.
  auto text = qorv::client::render_engine_mesh_config(config, key);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> write_mesh_private_key_clear_line() {
  qorv::client::EngineMeshConfig config;
  config.clear_identity = true;
  return peer_config_text(config);
}

std::optional<std::string> write_mesh_listen_port_line(std::uint16_t port) {
  qorv::client::EngineMeshConfig config;
  config.listen_port = port;
  return peer_config_text(config);
}

qorv::client::EngineMeshPeer engine_mesh_peer(const PeerText& peer) {
  qorv::client::EngineMeshPeer out;
  out.public_key = peer.public_key.bytes;
  out.remove = peer.remove;
  // A removal carries only the key and the remove flag, and every other field keeps its default.
  if (peer.remove) return out;
  out.allowed_ips = peer.allowed_ips;
  out.endpoint = peer.endpoint ? peer.endpoint->to_string() : std::string();
  out.relay_port = peer.relay_port;
  out.exit_serve = peer.exit_serve;
  if (peer.pq_psk) out.pq_psk = std::string(to_string(*peer.pq_psk));
  out.keepalive = peer.keepalive;
  return out;
}

std::optional<std::string> write_peer_removal(const Key& key) {
  PeerText gone;
  gone.public_key = key;
  gone.remove = true;
  return write_peer_section(gone);
}

std::optional<std::string> write_peer_section(const PeerText& peer) {
  qorv::client::EngineMeshConfig config;
  config.peers.push_back(engine_mesh_peer(peer));
  return peer_config_text(config);
}

std::uint16_t mesh_listen_port(const Key& mesh_public) {
  // The first two key bytes, read big-endian, pick a port from 41000 to 60999: bytes 0x12 and 0x34
  // give 4660, so the port is 45660.
  const unsigned first = static_cast<unsigned>(mesh_public.bytes[0]) << 8 | mesh_public.bytes[1];
  return static_cast<std::uint16_t>(41000 + first % 20000);
}

PqPskMode pq_psk_tie_break(const Key& own_public, const Key& peer, bool peer_exit_serve, bool peer_is_active_exit,
                           PqPskMode own_default) {
  // Checked in order: a peer that is served as an exit gives respond, and an active exit gives the
  // default. Otherwise this side responds when the peer's key sorts lower than its own.
  if (peer_exit_serve) return PqPskMode::respond;
  if (peer_is_active_exit) return own_default;
  if (std::lexicographical_compare(peer.bytes.begin(), peer.bytes.end(), own_public.bytes.begin(),
                                   own_public.bytes.end()))
    return PqPskMode::respond;
  return own_default;
}

std::vector<std::string> member_allowed_ips(const MeshAddr& addr4, bool is_active_exit) {
  // Gives host routes for the mesh IPv4 and its derived IPv6 address, and an active exit also gets
  // both default routes.
  std::vector<std::string> ips = {addr4.to_string() + "/32", mesh_ipv6_of(addr4).to_string() + "/128"};
  if (is_active_exit) {
    ips.emplace_back("0.0.0.0/0");
    ips.emplace_back("::/0");
  }
  return ips;
}

}  // namespace qorv::mesh
