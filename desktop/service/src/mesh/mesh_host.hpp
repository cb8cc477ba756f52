// What the mesh puts on the host, and taking it off again: the exit NAT
// and forwarding, the mesh's routes and split DNS, the session's DNS
// pointed at the mesh resolver, and the kill switch around them.
//
// The host belongs to the session. The mesh reaches it only through
// `HostAccess` below, which the session implements over its host
// (session/mesh_side.*), so nothing here knows the session's types.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mesh/slot.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "quorvane-exitnat/exitnat.hpp"

namespace qorv::service::access {
class AccessHandle;
}

namespace qorv::service::session {
struct HostNetError;
}

namespace qorv::service::mesh {

// What the session passes about its DNS when it applies or restores it.
struct SessionDnsPlan {
  std::vector<core::IpAddress> servers;  // the location's DNS servers
  std::optional<core::IpAddress> addr_v4, addr_v6;
  bool operator==(const SessionDnsPlan&) const = default;
};

// What the mesh has put on the host, with the session's current DNS plan.
struct MeshOsState {
  // Present while this device serves as an exit. The forwarding value from
  // before serving is kept on disk by the exit NAT, so a crash loses
  // nothing.
  std::optional<exitnat::ExitNatConfig> exit;
  std::optional<SessionDnsPlan> dns_plan;  // absent: the session's DNS is not applied
  bool device_opened = false;         // qorvd0 held open for the mesh
  bool mesh_routes = false;           // mesh network routes and the priority-26180 rules
  bool split_dns = false;             // the mesh's split DNS on qorvd0
  bool session_dns_taken = false;     // the mesh applied the tunnel's DNS
  bool session_routes_taken = false;  // the mesh installed the tunnel's routing for an exit member
  bool idle_guard = false;            // the mesh changed the kill switch while no session runs
  // The policy routing the mesh installed for its exit; a session that
  // installs its own over it owns the routing from then on.
  std::optional<hostnet::RoutePlan> exit_routes;
};

// What the mesh keeps on the host between its steps: its record of host
// changes, the slot, whether the slot runs, and the status and credential
// state it shares with voucher issuance and the session pass. The host
// holds it for the mesh and hands it to HostAccess; the session hands the
// last two to issuance.
struct MeshHostRecord {
  MeshOsState os;
  // The mesh slot, made at the first start the mesh asks for.
  std::shared_ptr<MeshSlot> slot;
  bool running = false;
  // The keys the mesh shows the session, and the state of the credential
  // issuance brings for them.
  std::shared_ptr<MeshStatusBlock> status = std::make_shared<MeshStatusBlock>();
  std::shared_ptr<vouchers::MeshCredentialState> credential = std::make_shared<vouchers::MeshCredentialState>();
};

// A failed host step, as the host network reports it (its text() is the
// log's).
using HostFault = session::HostNetError;

class HostAccess;
// Runs `step` on the host under the lock every change of the host takes;
// false, with the step not run, once the host is gone or stopping.
using LockedHost = std::function<bool(const std::function<void(HostAccess&)>& step)>;

// What the mesh asks of the host: the mesh's own record, then the host's
// operations. Every call is made under the Runner lock.
class HostAccess {
 public:
  explicit HostAccess(MeshHostRecord& record) : record_(record) {}
  virtual ~HostAccess() = default;
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;

  MeshOsState& os() { return record_.os; }
  std::shared_ptr<MeshSlot>& slot() { return record_.slot; }
  bool& running() { return record_.running; }
  const std::shared_ptr<MeshStatusBlock>& status() { return record_.status; }
  const std::shared_ptr<vouchers::MeshCredentialState>& credential() { return record_.credential; }

  virtual const std::string& state_dir() const = 0;
  // The daemon's control-plane access (the sync dial follows its fronting);
  // null: none.
  virtual std::shared_ptr<access::AccessHandle> control_plane() const = 0;
  // Mesh events to the control socket.
  virtual std::function<void(proto::MeshEvent)> event_publisher() const = 0;
  // The lock, for the mesh's own thread; empty when this host is not the
  // daemon's published one.
  virtual LockedHost locked_host() const = 0;

  // The settings as the mesh follows them: the kill switch is on in
  // settings that could be read; IPv6 is blocked.
  virtual bool kill_switch_wanted() const = 0;
  virtual bool block_ipv6() const = 0;
  // A connected session's tunnel carries the host's traffic.
  virtual bool session_tunnel() const = 0;

  // The tunnel engine, null while no device is open; qorvd0 opened for the
  // mesh (a connect then readdresses it rather than opening one) and closed.
  virtual std::shared_ptr<quantum::device::DeviceHandle> engine() = 0;
  virtual std::expected<void, ReasonCode> open_device(std::uint32_t mtu) = 0;
  virtual void close_device() = 0;

  // Routes: the policy routing installed now, installing and taking back
  // the tunnel's, the bypass, and the mesh's own routes and rules.
  virtual std::optional<hostnet::RoutePlan> route_plan() const = 0;
  virtual std::expected<void, ReasonCode> install_routes(const hostnet::RoutePlan& plan) = 0;
  virtual void restore_routes() = 0;
  virtual void set_bypass_active(bool active) = 0;
  virtual void remove_mesh_routes() = 0;

  // Firewall: the kill switch around qorvd0 or idle as the settings want
  // it (nothing when they could not be read), whether the session's kill
  // switch and route marks let members through this exit (armed again when
  // that changes), and the exit NAT.
  virtual std::expected<void, ReasonCode> arm_tunnel_kill_switch() = 0;
  virtual std::expected<void, ReasonCode> restore_idle_kill_switch() = 0;
  virtual void set_exit_serving(hostnet::ExitServing exit) = 0;
  virtual std::expected<void, HostFault> clear_exit_nat() = 0;
  virtual void set_kernel_exit_writer(bool on) = 0;

  // The host's DNS: applied with its snapshot recorded, the applied DNS
  // pointed elsewhere (false: none is applied, nothing done), given back,
  // and the split DNS on qorvd0 reverted.
  virtual std::expected<void, HostFault> apply_dns(const std::vector<core::IpAddress>& servers) = 0;
  virtual std::expected<bool, HostFault> repoint_dns(const std::vector<core::IpAddress>& servers) = 0;
  virtual std::expected<void, HostFault> restore_dns() = 0;
  virtual void revert_tunnel_dns() = 0;

 private:
  MeshHostRecord& record_;
};

inline constexpr std::uint32_t kMeshTunnelMtu = 1416;

// The session applied (plan) or restored (none) its DNS.
void mesh_effects_update(HostAccess& host, const std::optional<SessionDnsPlan>& plan);
// The session took what the mesh had applied on qorvd0 away (its end, or
// a connect readdressing the device the mesh kept): the running mesh puts
// its settings back on its next pass.
void mesh_effects_commit_pending(HostAccess& host);
// Removes everything of the host's MeshOsState, in a fixed order; each
// step logs its own failure and the withdrawal goes on.
void withdraw_mesh_host(HostAccess& host);
// Points the session's applied DNS at the mesh resolver (true) or back at
// the plan's servers (false).
void repoint_mesh_dns(HostAccess& host, bool mesh_on);
// Takes back what routing the host through a mesh exit changed: the
// routes, the bypass, the kill switch and the host's DNS.
void disarm_mesh_host(HostAccess& host);

// The host's own networks for the exit NAT's quarantine, read from what
// `ip -j` prints: the global addresses of every link but loopback, each as
// its network; and the unicast route destinations, leaving out the routes
// through `skip_devs` and those the kernel or router advertisements made.
// A record of another form, or a prefix length its family cannot have, is
// left out; nothing here throws.
std::vector<hostnet::IpPrefix> read_link_prefixes(const nlohmann::json& links);
std::vector<hostnet::IpPrefix> read_route_prefixes(const nlohmann::json& routes, const std::vector<std::string>& skip_devs);

// The mesh's addresses, routes, policy rules and split DNS on qorvd0.
std::expected<void, proto::ReasonCode> mesh_os_apply(HostAccess& host, const HostSettings& settings);
// Exit serving on (a plan: the exit NAT and forwarding) or off (none).
std::expected<void, proto::ReasonCode> mesh_exit_serving(HostAccess& host, const std::optional<ExitServePlan>& plan);

// Starts the slot when it is empty and the mesh is on (the daemon's start,
// the session pass, a fresh credential). The slot, made on first use, runs
// its batches under the host's lock.
void run_mesh_slot(HostAccess& host);
// Stops the slot and takes back what the mesh put on the host; an error
// names a step that failed (and was logged).
std::expected<void, proto::ReasonCode> stop_mesh_slot(HostAccess& host);
// The user's switch: saves "mesh.json", then starts or stops the slot.
std::expected<void, proto::ReasonCode> switch_mesh(HostAccess& host, bool on);
// A connect takes the device's traffic back from a mesh exit: the
// runtime is told to use the VPN, the saved exit choice is cleared, and
// what the mesh changed on the host to reach its exit is taken back first.
void mesh_hand_back_to_fleet(HostAccess& host);
// The session pass's turn: a fresh credential restarts the slot, and an
// empty slot is started again while the mesh is on.
void mesh_pass(HostAccess& host);

}  // namespace qorv::service::mesh
