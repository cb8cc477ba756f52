// The runtime's side of exits: which own member's exit carries this
// device's traffic (the user's selection, the failover that watches it and
// the selections held until the first map), the shares granted to this
// account and the one selected, and this device's own exit as the sync
// server hears of it.
#pragma once

#include <cstdint>
#include <optional>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/notice_board.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"
#include "qorv-mesh-runtime/runtime/view.hpp"

namespace qorv::mesh {

class ExitSide {
 public:
  // What the exits read.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const PeerTable& peers;
    const MeshClock& clock;
  };
  // What the exits own.
  struct State {
    ExitChoice& exits;
    OwnExit& own_exit;
    GrantBook& grants;
  };
  // Where their changes go.
  struct Sinks {
    PeerSync& peers;
    MeetRelays& meets;
    NoteReplayTable& note_replay;
    NoticeBoard& notices;
    MeshView& view;
    EffectQueue& queue;
  };
  ExitSide(Sources from, State state, Sinks to) : from_(from), state_(state), to_(to) {}

  // The user's choice of an own member's exit, or of none; before the
  // first map it waits, and the traffic with it.
  void choose(const std::optional<MemberId>& member);
  // The user's choice of a share's exit; before the first map it waits.
  void choose_shared(const GrantId& grant);
  // Back to the VPN session, or the mesh switched off: every selection and
  // the default route go. Before the first map the selections held for it
  // are replayed then, so the clear waits among them as well.
  void drop_selections();
  // The first map came: the selections made before it, in order.
  void replay_held_selections();
  void set_default_route(bool on);

  // What the failover watches.
  void after_map();
  void tick();
  void presence(const MemberId& member, bool healthy);
  void verdict(bool no_code);

  // The shares as the map lists them now.
  void merge_grants_in();
  void revoke_grant(const GrantId& grant);
  // A note from a device that is not an own member: the exit of a share.
  void open_guest_note(const MemberId& sender, const SealedBox& box);

  // This device's own exit: its state, and the reports and heartbeats the
  // sync server gets.
  void exit_state(const rtjson::ExitState& state);
  void report(bool stopped);
  // When a heartbeat, a held-back report or the failover's recheck is due.
  void deadline(std::optional<std::int64_t>& best, bool stopped) const;

 private:
  class FailoverHost;
  // A selection by the user: the exit, and a fresh failover record.
  void select_exit(const std::optional<MemberId>& member);
  void select_shared(const GrantId& grant);
  void set_active_exit(const std::optional<MemberId>& member);
  void exit_fallback(const MemberId& wanted);
  void leave_exit();
  void withdraw_selected_grant();
  void end_share(const GrantId& grant);
  void retry_guest_notes();
  void raise_notice(Notice n);

  Sources from_;
  State state_;
  Sinks to_;
};

}  // namespace qorv::mesh
