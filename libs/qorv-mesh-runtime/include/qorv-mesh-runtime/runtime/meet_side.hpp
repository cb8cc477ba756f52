// The runtime's side of the meet relays: which peer a relayed packet is
// from, which ones a relay accepts, bridges for the peers that need one,
// the meet key pair of each server day, and the relays' requests carried
// out as outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/io_thread.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

namespace qorv::mesh {

class MeetSide {
 public:
  // What the relays' side reads.
  struct Sources {
    const MeshConfig& config;
    const SyncState& sync;
    const GrantBook& grants;
    const MeshClock& clock;
    // Bridges run on the I/O thread, when there is one.
    const std::unique_ptr<MeshIoThread>& io;
    const std::shared_ptr<core::WakeSignal>& wake;
  };
  struct Peers {
    PeerTable& table;
    PeerSync& sync;
  };
  MeetSide(Sources from, MeetRelays& meets, Peers peers, MeshDiscovery& discovery, NoteOutbox& notes,
           EffectQueue& queue)
      : from_(from), meets_(meets), peers_(peers), discovery_(discovery), notes_(notes), queue_(queue) {}

  void opened(std::uint32_t conn);
  void closed(std::uint32_t conn);
  // One message received on a meet connection.
  void receive(std::uint32_t conn, std::span<const std::uint8_t> message, MeshDevice* device);
  // Draws the meet key pair of the current server day when there is none
  // yet; returns the new day and public key.
  std::optional<client::MeetEph> check_day_rollover();
  // A new server day brings a new key pair, announced for a ticket.
  void roll_day(bool stopped, bool closed);
  // A member whose note names its home meet gets a bridge, so that the
  // engine has a relay endpoint for it while no direct path is known; so
  // does the exit of a share in use.
  void bridge_member(const MemberId& member, MeshDevice* device);
  void send_to_peer(const Key& mesh_pk, Bytes datagram);
  // The drive step's part: bridges closed and drained, the relays chosen,
  // their accept lists and their requests.
  void step(bool stopped);

 private:
  void end(std::uint32_t conn, meet::SessionError error);
  void inbound(std::uint32_t conn, std::deque<meet::frame::PacketFrom> packets, MeshDevice* device);
  void wake_from_relay(std::uint32_t conn, std::deque<meet::Key32> present);
  std::optional<std::uint16_t> open_bridge(const Key& mesh_pk, MeshDevice* device);
  void bridge_grant_exit(const MemberId& exit, MeshDevice* device);
  void close_stale_bridges();
  void drain_bridges();
  void accept_list();
  void actions();

  Sources from_;
  MeetRelays& meets_;
  Peers peers_;
  MeshDiscovery& discovery_;
  NoteOutbox& notes_;
  EffectQueue& queue_;
};

}  // namespace qorv::mesh
