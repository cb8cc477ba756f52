// The state the runtime's parts share: what the sync session said, the
// exits, the shares, the engine's peers, the fleet session and the device's
// own addresses. The runtime owns one; each part takes references to the
// pieces it reads or changes, so that every piece has one owner.
#pragma once

#include <optional>
#include <vector>

#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

struct MeshState {
  SyncState sync;
  // The own member's exit that carries this device's traffic, and this
  // device's own exit.
  ExitChoice exits;
  OwnExit own_exit;
  // The shares granted to this account.
  GrantBook grants;
  std::optional<rtjson::FleetSession> fleet;
  PeerTable peers;
  std::vector<IpAddr> local_addrs;
};

}  // namespace qorv::mesh
