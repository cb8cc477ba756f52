// What the controller and the device are told of the mesh: the view
// snapshot, the host settings and the device's mesh address, each only
// when it changed since it was last told.
#pragma once

#include <map>
#include <optional>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class MeshView {
 public:
  // What the view is made from.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const ExitChoice& exits;
    const GrantBook& grants;
    const OwnExit& own_exit;
    const PeerTable& peers;
    const std::optional<rtjson::FleetSession>& fleet;
    const MeshClock& clock;
  };
  MeshView(Sources from, EffectQueue& queue) : from_(from), queue_(queue) {}

  // Something the snapshot shows changed.
  void changed() { snapshot_changed_ = true; }
  void tell_device(MeshDevice& device);
  void host_settings(bool stopped);
  // A peer's path that went quiet, or came up, is news for the view too.
  void snapshot(bool stopped);

 private:
  Sources from_;
  EffectQueue& queue_;
  bool snapshot_changed_ = false;
  std::optional<out::HostSettings> host_settings_;
  std::optional<MeshAddr> device_addr4_;
  bool device_addr4_known_ = false;
  std::map<Key, PeerPath> paths_;
};

}  // namespace qorv::mesh
