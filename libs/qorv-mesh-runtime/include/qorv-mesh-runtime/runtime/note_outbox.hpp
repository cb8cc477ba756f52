// The two notes this device seals for the other devices through the sync
// server: the note (LAN addresses, the port mapping, the home meet) and the
// live note (reflexive and global IPv6 addresses, for direct paths).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qorv-mesh-runtime/runtime/echo_probes.hpp"
#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/note_channel.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/port_mapper.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class NoteOutbox {
 public:
  // What the notes are made from.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const PeerTable& peers;
    const MeetRelays& meets;
    const PortMapper& port_map;
    const EchoProbes& echo;
    const std::vector<IpAddr>& local_addrs;
    const MeshClock& clock;
  };
  NoteOutbox(Sources from, EffectQueue& queue) : from_(from), queue_(queue) {}

  // What a note carries may have changed: it goes out again.
  void mark_note() { note_.mark(); }
  void mark_live() { live_.mark(); }
  void send(bool stopped);
  // When the live note is due again.
  void deadline(std::optional<std::int64_t>& best) const;

 private:
  void own_note(bool stopped);
  void live_note(bool stopped);

  Sources from_;
  EffectQueue& queue_;
  NoteChannel<NotePlain> note_;
  NoteChannel<LiveNotePlain> live_;
};

}  // namespace qorv::mesh
