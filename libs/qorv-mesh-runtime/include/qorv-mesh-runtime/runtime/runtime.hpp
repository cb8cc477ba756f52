// The mesh runtime: a state machine without threads, sockets or timers of its
// own. The controller steps it with one input and the current time, then
// drains its output queue and carries each output out; it asks
// next_deadline() when to step it again with a tick.
//
// The runtime holds the state and routes each input; every concern (the
// peers, the notes, the exits, the meet relays, discovery, mesh DNS, the
// view) is a class of its own that takes only the state it reads and the
// queue its effects go to, and the drive step runs them in order.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qorv-core/secret.hpp"
#include "qorv-mesh-runtime/messages/client.hpp"
#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"
#include "qorv-mesh-runtime/runtime/bridge.hpp"
#include "qorv-mesh-runtime/runtime/device.hpp"
#include "qorv-mesh-runtime/runtime/discovery_side.hpp"
#include "qorv-mesh-runtime/runtime/echo_probes.hpp"
#include "qorv-mesh-runtime/runtime/effects.hpp"
#include "qorv-mesh-runtime/runtime/engine_modes.hpp"
#include "qorv-mesh-runtime/runtime/exit_failover.hpp"
#include "qorv-mesh-runtime/runtime/exit_side.hpp"
#include "qorv-mesh-runtime/runtime/exits.hpp"
#include "qorv-mesh-runtime/runtime/grant_book.hpp"
#include "qorv-mesh-runtime/runtime/mesh_state.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"
#include "qorv-mesh-runtime/runtime/peer_sync.hpp"
#include "qorv-mesh-runtime/runtime/peer_table.hpp"
#include "qorv-mesh-runtime/runtime/port_mapper.hpp"
#include "qorv-mesh-runtime/runtime/sync_session.hpp"
#include "qorv-mesh-runtime/runtime/sync_state.hpp"
#include "qorv-mesh-runtime/runtime/tunnel_pokes.hpp"
#include "qorv-mesh-runtime/runtime/view.hpp"
#include "qorv-core/secret_text.hpp"
#include "qorv-proto/mesh.hpp"
#include "quorvane-disco/echo.hpp"
#include "quorvane-disco/hook.hpp"
#include "quorvane-meet/choice.hpp"
#include "quorvane-meet/session.hpp"
#include "qorv-mesh-runtime/runtime/io_thread.hpp"
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"
#include "qorv-mesh-runtime/runtime/meet_side.hpp"
#include "qorv-mesh-runtime/runtime/mesh_dns_side.hpp"
#include "qorv-mesh-runtime/runtime/note_inbox.hpp"
#include "qorv-mesh-runtime/runtime/note_outbox.hpp"
#include "qorv-mesh-runtime/runtime/notice_board.hpp"
#include "quorvane-meshdns/service.hpp"
#include "quorvane-portmap/driver.hpp"

namespace qorv::mesh {

// ---------------------------------------------------------------------------
// The runtime

class MeshRuntime {
 public:
  // Refuses a configuration whose own credential does not parse. Without a
  // discovery of the caller's the runtime runs its own discovery engine
  // behind datagram_hook().
  static std::expected<std::unique_ptr<MeshRuntime>, MeshError> create(
      MeshConfig config, std::unique_ptr<MeshDiscovery> discovery = nullptr);
  ~MeshRuntime();
  MeshRuntime(const MeshRuntime&) = delete;
  MeshRuntime& operator=(const MeshRuntime&) = delete;

  // One step: the input, then the drive step. `now_ms` is wall-clock time in
  // ms since the Unix epoch; the runtime's clock never goes back. `device`
  // is the attached tunnel engine, or null.
  void handle_input(MeshInput input, std::int64_t now_ms, MeshDevice* device);

  std::optional<MeshOutput> pop_output() { return queue_.pop_output(); }
  // Takes every engine text out of the effect queue, in queue order, and
  // leaves the other effects in theirs.
  std::vector<std::string> take_engine_config_lines() { return queue_.take_engine_config_lines(); }
  // The earliest time (runtime clock, ms) at which a timer falls due.
  std::optional<std::int64_t> next_deadline() const;

  // One message received on meet connection `conn` (the service reads the
  // connection); ends with the drive step like an input.
  void handle_meet_bytes(std::uint32_t conn, std::span<const std::uint8_t> message, std::int64_t now_ms,
                         MeshDevice* device);
  // The next message to send on a meet connection.
  std::optional<std::pair<std::uint32_t, Bytes>> pop_meet_send() { return parts_.meets.pop_send(); }

  // The mesh DNS side, whose engine hook the mesh slot installs in the
  // tunnel engine as its local-service hook, and the work-pending signal it
  // (and every other producer on another thread) wakes.
  const MeshDnsSide& dns() const { return parts_.dns; }
  const std::shared_ptr<core::WakeSignal>& wake_signal() const { return wake_; }
  // The discovery hook the mesh slot installs in the tunnel engine's data
  // path; none when the runtime was created with a discovery of its own.
  std::shared_ptr<quantum::device::DatagramHook> datagram_hook() const { return disco_.hook; }

  // The I/O thread the mesh slot started; without one the runtime keeps no
  // port mapping and no meet bridges. `make_protocols` builds the port-mapping driver's list.
  void set_io(std::unique_ptr<MeshIoThread> io,
              std::function<portmap::ProtocolList()> make_protocols = portmap::default_protocols);
  // The meet servers: the candidates, the home meet, the bridges kept for
  // peers and the tunnel packets they could not deliver.
  const MeetRelays& meets() const { return parts_.meets; }
  // The echo probes, with the device's own addresses as the meet servers'
  // echo ports saw them.
  const EchoProbes& echo() const { return parts_.echo; }

  // The peers' credentials and receive times: the engine's last receive from
  // a mesh peer goes in here (the exit's silence check reads it), and share
  // labels sealed for this device open here.
  PeerSync& peer_sync() { return parts_.peer_sync; }
  const PeerSync& peer_sync() const { return parts_.peer_sync; }

  // The meet side, whose day roll-over the controller checks at start (the
  // welcome checks it again).
  MeetSide& meet_side() { return parts_.meet_side; }

  // Read-only state for the controller's view and for tests.
  // The runtime clock (ms) and the sync server's seconds.
  const MeshClock& clock() const { return basis_.clock; }
  bool stopped() const { return life_.stopped; }
  // The state the parts share: what the sync session said (the welcome,
  // the map, presence, the cap), the own member's exit in use and the
  // failover that watches it, the shares granted to this account, and the
  // engine's peers with the admissions they are built from.
  const MeshState& state() const { return state_; }
  const PortMapper& port_map() const { return port_map_; }
  // The mesh's whole engine configuration as of now, for a tunnel device
  // the runtime is attached to after it ran without one (the texts of those
  // steps went nowhere): the identity lines unless closed, the default
  // route, the selected shared exit and every live peer. The texts still
  // queued are not part of it (take_engine_config_lines). None when the
  // renderer refuses a value.
  std::optional<core::SecretText> engine_attach_text() const;
  // Each peer's mesh mode as the engine was last told it.
  const EngineModes& engine_modes() const { return parts_.engine_modes; }

 private:
  MeshRuntime(MeshConfig config, MeshCredential own, std::unique_ptr<MeshDiscovery> discovery);

  // Inputs
  void apply_input(Input input);
  void raise_notice(Notice n);

  // The drive step, and its parts that stay the runtime's.
  void drive(MeshDevice* device);
  void effect_pass(MeshDevice* device);

  // What the runtime was made with, and its clock.
  struct Basis {
    MeshConfig config;
    MeshCredential own_cred;
    MeshClock clock;
  };
  // Closed once the map drops this device's own member (its identity is
  // cleared); stopped by the stop effect that follows, or by a mesh switch-off.
  struct Lifecycle {
    bool closed = false;
    bool stopped = false;
  };
  // The meet servers, the echo probes, the notices and the concerns the
  // drive step runs, over the state the runtime holds. Built in this order:
  // each takes references to the ones above it.
  struct Parts {
    explicit Parts(MeshRuntime& rt);
    MeetRelays meets;
    EchoProbes echo;
    NoticeBoard notices;
    MeshDnsSide dns;
    MeshView view;
    NoteOutbox notes;
    PeerSync peer_sync;
    TunnelPokes pokes;
    EngineModes engine_modes;
    NoteInbox note_inbox;
    ExitSide exit_side;
    MeetSide meet_side;
    DiscoverySide discovery_side;
    SyncSession session;
  };

  // The discovery engine: the caller's, or the runtime's own behind the
  // hook the mesh slot installs in the tunnel engine.
  struct Discovery {
    std::shared_ptr<disco::DiscoHook> hook;
    std::unique_ptr<MeshDiscovery> engine;
  };

  Basis basis_;
  std::shared_ptr<core::WakeSignal> wake_ = std::make_shared<core::WakeSignal>();
  Discovery disco_;
  EffectQueue queue_;
  // Port mapping and meet bridges run on the I/O thread.
  std::unique_ptr<MeshIoThread> io_;
  PortMapper port_map_;

  MeshState state_;
  Lifecycle life_;
  Parts parts_{*this};
};

}  // namespace qorv::mesh
