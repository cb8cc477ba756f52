#include "qorv-client/connect.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh {

std::optional<core::SecretText> MeshRuntime::engine_attach_text() const {
  qorv::client::EngineMeshConfig config;
  config.clear_identity = true;
  if (state_.exits.default_route()) config.default_route = true;
  if (!closed_) {
    config.identity = true;
    config.listen_port = mesh_listen_port(config_.mesh_public);
    if (state_.grants.selected()) {
      if (auto exit = peer_sync_.exit_peer_text(*state_.grants.selected())) config.peers.push_back(engine_mesh_peer(*exit));
    }
    for (const auto& [key, entry] : state_.peers.entries) config.peers.push_back(engine_mesh_peer(peer_text(key, entry)));
  }
  auto text = closed_ ? qorv::client::render_engine_mesh_config(config)
                      : qorv::client::render_engine_mesh_config(config, config_.mesh_secret.span());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qorv::mesh
