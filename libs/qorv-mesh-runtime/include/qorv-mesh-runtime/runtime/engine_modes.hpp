// The engine mode of each mesh peer (by mesh key) as the engine was last
// told it, kept in line with the modes and removals the steps queue. A peer
// given a mode may need a tunnel poke; one that loses a narrower mode than
// member's makes the port mapping map again.
#pragma once

#include <deque>
#include <map>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/port_mapper.hpp"
#include "qorv-mesh-runtime/runtime/tunnel_pokes.hpp"

namespace qorv::mesh {

class EngineModes {
 public:
  EngineModes(TunnelPokes& pokes, PortMapper& port_map, NoteOutbox& notes)
      : pokes_(pokes), port_map_(port_map), notes_(notes) {}

  // The mode changes and removals among the queued effects.
  void apply(const std::deque<MeshEffect>& effects, MeshDevice* device);
  const std::map<Key, MeshScope>& modes() const { return modes_; }

 private:
  TunnelPokes& pokes_;
  PortMapper& port_map_;
  NoteOutbox& notes_;
  std::map<Key, MeshScope> modes_;
};

}  // namespace qorv::mesh
