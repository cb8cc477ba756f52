#include "qorv-mesh-runtime/runtime/peer_config.hpp"

#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "quorvane-meshdns/tables.hpp"

namespace qorv::mesh {

std::string_view to_string(PqPskMode mode) {
  switch (mode) {
    case PqPskMode::off: return "off";
    case PqPskMode::respond: return "respond";
    case PqPskMode::require: return "require";
  }
  return "off";
}

// The mesh's IPv6 prefix has one owner, mesh DNS's address table.
IpAddr mesh_ipv6_of(const MeshAddr& addr4) {
  meshdns::IpAddress v4;
  std::copy(addr4.octets().begin(), addr4.octets().end(), v4.bytes.begin());
  const meshdns::IpAddress v6 = meshdns::mesh_v6_of(v4);
  IpAddr a;
  a.v6 = true;
  a.bytes = v6.bytes;
  return a;
}

std::string write_mesh_default_route_line(bool on) {
  return std::string("mesh_default_route=") + (on ? "true" : "false") + "\n";
}

std::string write_mesh_private_key_line(const std::array<std::uint8_t, 32>& key) {
  return "mesh_private_key=" + core::hex_encode(ByteView(key.data(), key.size())) + "\n";
}

std::string write_mesh_private_key_clear_line() { return "mesh_private_key=\n"; }

std::string write_mesh_listen_port_line(std::uint16_t port) {
  return "mesh_listen_port=" + std::to_string(port) + "\n";
}

std::string write_peer_removal(const Key& key) {
  return "public_key=" + core::hex_encode(key.view()) + "\nidentity=mesh\nremove=true\n";
}

std::string write_peer_section(const PeerText& peer) {
  if (peer.remove) return write_peer_removal(peer.public_key);
  std::string out = "public_key=" + core::hex_encode(peer.public_key.view()) + "\nidentity=mesh\n";
  for (const auto& ip : peer.allowed_ips) out += "allowed_ip=" + ip + "\n";
  out += "endpoint=" + (peer.endpoint ? peer.endpoint->to_string() : std::string()) + "\n";
  if (peer.relay_port) out += "relay_endpoint=127.0.0.1:" + std::to_string(*peer.relay_port) + "\n";
  if (peer.exit_serve) out += std::string("exit_serve=") + (*peer.exit_serve ? "true" : "false") + "\n";
  if (peer.pq_psk) out += "pq_psk=" + std::string(to_string(*peer.pq_psk)) + "\n";
  if (peer.keepalive) out += "persistent_keepalive_interval=" + std::to_string(*peer.keepalive) + "\n";
  return out;
}

std::uint16_t mesh_listen_port(const Key& mesh_public) {
  const unsigned first = static_cast<unsigned>(mesh_public.bytes[0]) << 8 | mesh_public.bytes[1];
  return static_cast<std::uint16_t>(41000 + first % 20000);
}

PqPskMode pq_psk_tie_break(const Key& own_public, const Key& peer, bool peer_exit_serve, bool peer_is_active_exit,
                           PqPskMode own_default) {
  if (peer_exit_serve) return PqPskMode::respond;
  if (peer_is_active_exit) return own_default;
  if (std::lexicographical_compare(peer.bytes.begin(), peer.bytes.end(), own_public.bytes.begin(),
                                   own_public.bytes.end()))
    return PqPskMode::respond;
  return own_default;
}

std::vector<std::string> member_allowed_ips(const MeshAddr& addr4, bool is_active_exit) {
  std::vector<std::string> ips = {addr4.to_string() + "/32", mesh_ipv6_of(addr4).to_string() + "/128"};
  if (is_active_exit) {
    ips.emplace_back("0.0.0.0/0");
    ips.emplace_back("::/0");
  }
  return ips;
}

}  // namespace qorv::mesh
