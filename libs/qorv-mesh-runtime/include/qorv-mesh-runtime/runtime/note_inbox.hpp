// The notes the own members sealed for this device: their candidates for
// discovery and their home meets. A replayed or stale note is dropped.
#pragma once

#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class NoteInbox {
 public:
  // What opening a note reads.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const MeshClock& clock;
  };
  NoteInbox(Sources from, PeerSync& peers, MeetRelays& meets, EffectQueue& queue)
      : from_(from), peers_(peers), meets_(meets), queue_(queue) {}

  // A note or live note from an own member; one from anyone else is not
  // this inbox's.
  void open(const server::NotesForYou& n);
  // The notes' replay record, which the notes of a share's exit share.
  NoteReplayTable& replay() { return note_replay_; }
  void forget() {
    note_replay_.clear();
    live_replay_.clear();
  }

 private:
  Sources from_;
  PeerSync& peers_;
  MeetRelays& meets_;
  EffectQueue& queue_;
  NoteReplayTable note_replay_;
  NoteReplayTable live_replay_;
};

}  // namespace qorv::mesh
