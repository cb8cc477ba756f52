// The mesh slot: the daemon's one place where the device mesh runs. It is
// empty or running; every call happens under the Runner lock (the control
// requests, the session pass and the "qorv-mesh" worker all take it), so the
// runtime inside is never touched by two threads at once.
//
// A start checks that the mesh is on, that "mesh.keys" holds the two
// secrets and that "mesh.credential" names their public keys and carries
// the issuer's signature; only then are threads started, so a refused
// start never has a thread to wait for. A running slot owns the runtime,
// the worker inbox and its "qorv-mesh" thread, the connections
// (MeshTransport), the mesh I/O thread and what the mesh put into the
// tunnel engine. A stop feeds the runtime "mesh off" and drops what that
// produced, ends the connections (their threads are joined), takes the
// mesh's identity, peers and hooks out of the engine, ends exit serving and
// posts the stop message to the worker (which is not waited for: it may be
// waiting for the Runner lock the caller holds).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/identity.hpp"
#include "mesh/transport.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "qorv-proto/event.hpp"
#include "qorv-proto/mesh.hpp"

namespace qorv::quantum::device {
class DeviceHandle;
}

namespace qorv::service::mesh {

using qorv::mesh::MeshAddr;
using HostSettings = qorv::mesh::out::HostSettings;
using HostMode = qorv::mesh::out::HostMode;
using FleetSession = qorv::mesh::rtjson::FleetSession;

// What this device admits as an exit, as the exit NAT needs it.
struct ExitServePlan {
  std::vector<IpAddr> own4, own6;
  std::vector<IpAddr> guest4, guest6;
  std::vector<IpAddr> device4, device6;
  std::optional<IpAddr> mesh4, mesh6;
  std::optional<IpAddr> public4, public6;
  bool operator==(const ExitServePlan&) const = default;
};

// The host under the mesh, as the slot drives it (mesh/mesh_host.cpp).
class MeshHost {
 public:
  virtual ~MeshHost() = default;
  // The tunnel engine: the session's, or, when `open` is set and none is
  // open, qorvd0 opened for the mesh. Null when there is none.
  virtual std::shared_ptr<quantum::device::DeviceHandle> mesh_device(bool open) = 0;
  // Addresses, routes, rules and split DNS for the mesh on qorvd0.
  virtual std::expected<void, ReasonCode> os_apply(const HostSettings& settings) = 0;
  // Exit serving on (a plan) or off (none).
  virtual std::expected<void, ReasonCode> exit_serving(const std::optional<ExitServePlan>& plan) = 0;
  // The host's own addresses on its uplinks.
  virtual std::vector<IpAddr> local_addrs() = 0;
};

// Runs on the "qorv-mesh" thread with each batch of worker messages of the
// running record `generation`; returns when the next batch is due (ms since
// the Unix epoch), or none.
using BatchHandler =
    std::function<std::optional<std::int64_t>(std::uint64_t generation, std::vector<MeshWorkerMsg> batch)>;

struct SlotOptions {
  std::string state_dir;
  // Empty: the build's sync host. A value with "://" is the whole base of
  // the URL (a test server's "wss://host:port").
  std::string sync_host;
  std::optional<Bytes32> issuer_key;      // none: the build's issuer key
  DialSettings dial;
  bool exit_capable = false;              // this host can serve as a mesh exit
  bool reselect = true;                   // a start re-applies the saved exit selection
  std::function<void(proto::MeshEvent)> publish;  // mesh events to the control socket
  FrontedHost fronted;
  std::string dns_zone = "mesh";
  // Finds this host's public addresses for the exit NAT's quarantine, on a
  // thread of its own ("qorv-mesh-pubip"); empty: probe_public_addrs with
  // `dial`. It gives up when `cancel_fd` becomes readable.
  std::function<PublicAddrs(const std::vector<qorv::mesh::MeetHost>& hosts, int cancel_fd)> public_addr_prober;
  // How the slot writes into the tunnel engine (the attach, the mesh key's
  // clearing); empty: the engine's own set request. Answers an errno.
  std::function<std::uint32_t(quantum::device::DeviceHandle&, std::string_view)> engine_config;
  // The host's mesh status and mesh credential state, which a start and a
  // stop set; a slot made without them keeps its own.
  std::shared_ptr<MeshStatusBlock> status = std::make_shared<MeshStatusBlock>();
  std::shared_ptr<vouchers::MeshCredentialState> credential = std::make_shared<vouchers::MeshCredentialState>();
};

// What a new slot starts from: the build's values. Only test programs (the
// test build of the daemon among them) can replace them (sync host, issuer
// key, dial map, trust).
SlotOptions slot_defaults();

class MeshSlot {
 public:
  explicit MeshSlot(SlotOptions options);
  ~MeshSlot();
  MeshSlot(const MeshSlot&) = delete;
  MeshSlot& operator=(const MeshSlot&) = delete;

  // Installed by the session before the first start: builds the handler
  // for each new "qorv-mesh" thread.
  void set_handler_factory(std::function<BatchHandler()> factory) { handler_factory_ = std::move(factory); }

  // Starts the slot when it is empty and the mesh is on.
  void run();
  // Stops a running slot; `host` ends exit serving and gives the engine
  // (null: neither). Publishes the status flag off also when empty. The slot is
  // stopped either way; an error says a step failed (each is logged): exit
  // serving still on, or the mesh key still in the engine.
  std::expected<void, ReasonCode> stop(MeshHost* host);
  bool running() const { return running_ != nullptr; }
  std::uint64_t generation() const;
  // Joins the "qorv-mesh" threads of stopped runs (stop() first). Called
  // without the Runner lock: a worker's last batch may wait for it.
  void join_workers() { workers_.join_all(); }

  // One user command: applied, or the code of its refusal.
  std::expected<void, ReasonCode> apply_command(const proto::MeshCommand& command);
  // The view of the running mesh (empty when stopped); enabled and offered
  // come from "mesh.json".
  proto::MeshView view() const;

  // The worker's batch: attach, feed, root pass. None: no wake wanted.
  std::optional<std::int64_t> handle_batch(std::uint64_t generation, std::vector<MeshWorkerMsg> batch, MeshHost& host);
  // Whether the last batch found this device removed from its mesh (the
  // slot has then stopped itself and deleted the key files).
  bool removed() const { return removed_; }

  // The VPN session's addresses for the mesh (none: no session).
  void set_fleet(std::optional<FleetSession> fleet);
  // Wakes the worker for a network change.
  void network_changed();
  // The host lost what the mesh put on qorvd0 (the session ended, or a
  // connect took the device over and readdressed it): the next pass puts
  // the newest network settings and exit serving back.
  void host_changed();

  const qorv::mesh::MeshRuntime* runtime() const;
  const SlotOptions& options() const { return options_; }

  struct Running;

 private:
  void feed(qorv::mesh::MeshInput input);
  std::optional<std::int64_t> root_pass(Running& r, MeshHost& host);
  void tick_when_due(Running& r, std::int64_t now);
  void probe_exit_liveness(Running& r, std::int64_t now);
  bool carry_outputs(Running& r, std::int64_t now);
  void pass_notice(Running& r, const qorv::mesh::Notice& n, std::int64_t now);
  void take_snapshot(Running& r, const qorv::mesh::out::ViewSnapshot& snapshot);
  bool serve_as_exit(Running& r, MeshHost& host);
  void attach(Running& r, MeshHost& host);
  void spawn_public_addr_probe(Running& r);

  SlotOptions options_;
  std::function<BatchHandler()> handler_factory_;
  std::unique_ptr<Running> running_;
  std::optional<FleetSession> fleet_;
  std::uint64_t next_generation_ = 1;
  bool removed_ = false;
  // The "qorv-mesh" threads; a stop tells its run's worker to end, and the
  // slot's going joins them.
  core::ThreadGroup workers_;
};

// The runtime input a command becomes, or the code of its refusal
// (cp.bad_request; ne.settings_rejected for exit_on without exit support).
std::expected<qorv::mesh::MeshInput, ReasonCode> mesh_command_input(const proto::MeshCommand& command,
                                                                    bool exit_capable);
// Whether the input is a message for the sync server.
bool is_sync_input(const qorv::mesh::MeshInput& input);

// The view of a runtime, without enabled and offered.
proto::MeshView write_mesh_view(const qorv::mesh::MeshRuntime* rt,
                                const std::optional<qorv::mesh::out::ViewSnapshot>& snapshot, proto::MeshPhase phase,
                                HostMode mode);

// The control interface's notice event for a runtime notice: the exit a
// failover or a block names, a share's exit and label, a new device's name.
proto::mesh_event::Notice mesh_notice_event(const qorv::mesh::Notice& n);

// The worker loop of "qorv-mesh": batches from the inbox, a stop ends it.
void mesh_worker_loop(core::Receiver<MeshWorkerMsg>& inbox, const BatchHandler& handler, std::uint64_t generation);

}  // namespace qorv::service::mesh
