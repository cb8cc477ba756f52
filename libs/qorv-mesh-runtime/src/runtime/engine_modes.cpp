#include "qorv-mesh-runtime/runtime/engine_modes.hpp"

namespace qorv::mesh {

void EngineModes::apply(const std::deque<MeshEffect>& effects, MeshDevice* device) {
  for (const auto& e : effects) {
    if (const auto* m = std::get_if<fx::PeerMode>(&e)) {
      modes_[m->key] = m->mode;
      pokes_.wait(m->key, m->mode);
      if (device) device->set_peer_mesh_mode(m->key, m->mode);
      notes_.mark_note();
    } else if (const auto* r = std::get_if<fx::PeerRemoved>(&e)) {
      pokes_.drop(r->key);
      auto it = modes_.find(r->key);
      if (it == modes_.end()) continue;
      // A key that stays a member (an own device whose admission ended)
      // must not keep a narrower mode in the engine.
      if (device) device->set_peer_mesh_mode(r->key, MeshScope::Member);
      if (it->second != MeshScope::Member) port_map_.remap_soon();
      modes_.erase(it);
      notes_.mark_note();
    }
  }
}

}  // namespace qorv::mesh
