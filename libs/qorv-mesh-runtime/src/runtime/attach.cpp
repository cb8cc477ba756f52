/*
 * Renders the engine's mesh configuration text from runtime state. It always asks the engine to
 * clear its identity, and sets the default route when the exits hold one. While the runtime is
 * open it also sets identity, the listen port and the peers, with the selected grant's exit peer
 * first, and renders with the mesh secret. Once closed it renders without the secret, and a failed
 * render yields nullopt.
 */
#include "qorv-client/connect.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"

namespace qorv::mesh {

std::optional<core::SecretText> MeshRuntime::engine_attach_text() const {
  qorv::client::EngineMeshConfig config;
  config.clear_identity = true;
  if (state_.exits.default_route()) config.default_route = true;
  if (!life_.closed) {
    config.identity = true;
    config.listen_port = mesh_listen_port(basis_.config.mesh_public);
    if (state_.grants.selected()) {
      if (auto exit = parts_.peer_sync.exit_peer_text(*state_.grants.selected())) config.peers.push_back(engine_mesh_peer(*exit));
    }
    for (const auto& [key, entry] : state_.peers.entries) config.peers.push_back(engine_mesh_peer(peer_text(key, entry)));
  }
  auto text = life_.closed ? qorv::client::render_engine_mesh_config(config)
                           : qorv::client::render_engine_mesh_config(config, basis_.config.mesh_secret.span());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace qorv::mesh
