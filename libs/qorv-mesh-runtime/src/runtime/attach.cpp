#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh {

std::string MeshRuntime::engine_attach_text() const {
  std::string text = write_mesh_private_key_clear_line();
  if (exits_.default_route()) text += write_mesh_default_route_line(true);
  if (closed_) return text;
  text += write_mesh_private_key_line(config_.mesh_secret);
  text += write_mesh_listen_port_line(mesh_listen_port(config_.mesh_public));
  if (grants_.selected()) {
    if (auto exit = exit_peer_config(*grants_.selected())) text += *exit;
  }
  for (const auto& [key, entry] : peers_) text += write_peer_section(peer_text(key, entry));
  return text;
}

}  // namespace qorv::mesh
