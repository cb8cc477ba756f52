// Tunnel pokes: an empty datagram through the tunnel to a peer makes the
// engine shake hands with it. For peers whose direct path ended, and for
// peers waiting for the engine to reach them over their relay endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qorv-mesh-runtime/runtime/device.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class TunnelPokes {
 public:
  TunnelPokes(const SyncState& sync, const PeerTable& peers, const GrantBook& grants, const MeshClock& clock)
      : sync_(sync), peers_(peers), grants_(grants), clock_(clock) {}

  // A direct path (by note key) ended since the last step.
  void path_ended(const Key& note_pk) { removed_paths_.push_back(note_pk); }
  // A peer (by mesh key) the engine was given a mode for may need a poke,
  // one the engine dropped no more.
  void wait(const Key& mesh_pk, MeshScope mode) { queue_[mesh_pk] = mode; }
  void drop(const Key& mesh_pk) { queue_.erase(mesh_pk); }
  void step(MeshDevice* device);

 private:
  void ended_paths(MeshDevice* device);
  void waiting(MeshDevice* device);

  const SyncState& sync_;
  const PeerTable& peers_;
  const GrantBook& grants_;
  const MeshClock& clock_;
  std::vector<Key> removed_paths_;  // note keys
  // Peers (by mesh key) that may need a poke, with the engine mode they were
  // last given: one of another account must be reached by this device, the
  // others wait to be reached. And when each was last poked.
  std::map<Key, MeshScope> queue_;
  std::map<Key, std::int64_t> poked_at_;
};

}  // namespace qorv::mesh
