// The engine's mesh peers kept in line with what they are built from: the
// map's members whose credentials verify, the admissions the sync server
// sent, the endpoints discovery found and the meet bridges' ports. Every
// change leaves as engine texts and discovery effects on the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class PeerSync {
 public:
  // What the peers are built from.
  struct Sources {
    const MeshConfig& config;
    const MeshCredential& own_cred;
    const SyncState& sync;
    const ExitChoice& exits;
    const GrantBook& grants;
    const MeshClock& clock;
  };
  PeerSync(Sources from, PeerTable& table, MeshDiscovery& discovery, NoteOutbox& notes, EffectQueue& queue)
      : from_(from), table_(table), discovery_(discovery), notes_(notes), queue_(queue) {}

  // A member's credential, when it verifies for this mesh as of now.
  std::optional<MeshCredential> verified(const Member& m) const;
  // The section of a share's exit; none unless an admission proves its key.
  std::optional<PeerText> exit_peer_text(const GrantId& grant) const;
  // A share's or invitation's label as its sealer's member sealed it for
  // this device, cleaned for showing; none when it does not open.
  std::optional<std::string> open_label(const LabelBox& box) const;

  // Rebuilds the peers from their sources and tells the engine and
  // discovery what changed; admissions that ended go first.
  void reconcile();
  void admit(const server::Admit& a);
  void lease(const server::Lease& l);
  // The peers admitted under a revoked share leave.
  void revoke(const GrantId& grant);
  // The map's direct flag, as discovery is told it.
  void map_changed();
  // A peer's direct endpoint (by note key) as discovery found it, or none.
  void set_endpoint(const Key& note_pk, const std::optional<SocketAddr>& addr);
  // The local port of a member's meet bridge.
  void meet_bound(const MemberId& member, std::uint16_t port);
  // Every peer's section again, for the active exit that changed.
  void active_exit_changed();
  // The device was removed from the mesh: every peer leaves.
  void forget_all();

  // When the engine last heard from each mesh peer, at all and directly.
  void read_engine(MeshDevice& device);
  // A receive the controller saw (ms, runtime clock); the exit's silence
  // check reads it.
  void note_receive(const Key& mesh_pk, std::int64_t at_ms);
  // When a peer's use, a credential or an admission next runs out.
  void deadline(std::optional<std::int64_t>& best) const;

 private:
  bool is_active_exit(const Key& key, bool guest) const;

  Sources from_;
  PeerTable& table_;
  MeshDiscovery& discovery_;
  NoteOutbox& notes_;
  EffectQueue& queue_;
};

}  // namespace qorv::mesh
