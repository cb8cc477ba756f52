// The runtime's side of the sync session: the hello that answers a
// challenge, the welcome and the ticket request after it, the map and its
// patches, presence, the notes and wakes the server passes on, and the
// messages this device sends with labels sealed for the members.
#pragma once

#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"
#include "qorv-mesh-runtime/runtime/echo_probes.hpp"
#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/exit_side.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/meet_side.hpp"
#include "qorv-mesh-runtime/runtime/mesh_state.hpp"
#include "qorv-mesh-runtime/runtime/note_inbox.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/notice_board.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/view.hpp"

namespace qorv::mesh {

// A set_self message that switches this device's exit is the user's word.
void note_own_exit_choice(OwnExit& own_exit, const ClientMsg& msg);

// Labels of shares open with this device's note key; the notice board names
// a share by them.
NoticeBoard::LabelOpener labels_of(const PeerSync& peers);

class SyncSession {
 public:
  // What the session reads.
  struct Sources {
    const MeshConfig& config;
    const MeshCredential& own_cred;
    // The welcome sets the server's time on it.
    MeshClock& clock;
  };
  // The parts a server message moves on.
  struct Parts {
    MeetRelays& meets;
    EchoProbes& echo;
    NoteOutbox& notes;
    MeshView& view;
    MeetSide& meet_side;
    PeerSync& peer_sync;
    ExitSide& exit_side;
    NoteInbox& note_inbox;
    NoticeBoard& notices;
  };
  // `closed` is the runtime's: set once the server removed this device.
  SyncSession(Sources from, MeshState& state, bool& closed, Parts parts, EffectQueue& queue)
      : from_(from), state_(state), closed_(closed), parts_(parts), queue_(queue) {}

  void server(const ServerFrame& frame);
  // A message whose label is sealed for every member before it leaves;
  // nothing leaves once this device was removed.
  void send_labeled(in::SendLabeled s);

 private:
  void before_welcome(const server::Welcome& w);
  void after_map_change(bool first_map);
  void remove_self();
  void raise_notice(Notice n);

  Sources from_;
  MeshState& state_;
  bool& closed_;
  Parts parts_;
  EffectQueue& queue_;
};

}  // namespace qorv::mesh
