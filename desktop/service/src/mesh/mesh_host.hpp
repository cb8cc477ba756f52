// What the mesh puts on the host, and taking it off again: the exit NAT
// and forwarding, the mesh's routes and split DNS, the session's DNS
// pointed at the mesh resolver, and the kill switch around them.
#pragma once

#include <optional>
#include <vector>

#include "mesh/slot.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "quorvane-exitnat/exitnat.hpp"

namespace qorv::service::session {

struct LinuxHost;
class Runner;

inline constexpr std::string_view kMeshResolver = "100.80.0.53";

// What the session passes about its DNS when it applies or restores it.
struct SessionDnsPlan {
  std::vector<hostnet::IpAddress> servers;  // the location's DNS servers
  std::optional<hostnet::IpAddress> addr_v4, addr_v6;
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

// The session applied (plan) or restored (none) its DNS.
void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan);
// The session took what the mesh had applied on qorvd0 away (its end, or
// a connect readdressing the device the mesh kept): the running mesh puts
// its settings back on its next pass.
void mesh_effects_commit_pending(LinuxHost& host);
// Removes everything of the host's MeshOsState, in a fixed order; each
// step logs its own failure and the withdrawal goes on.
void withdraw_mesh_host(LinuxHost& host);
// Points the session's applied DNS at the mesh resolver (true) or back at
// the plan's servers (false).
void repoint_mesh_dns(LinuxHost& host, bool mesh_on);
// Takes back what routing the host through a mesh exit changed: the
// routes, the bypass, the kill switch and the host's DNS.
void disarm_mesh_host(LinuxHost& host);
// Ends exit serving on the host: the exit NAT goes, forwarding comes back.
void mesh_remove_exit_nat(LinuxHost& host);
// Arms the kill switch again from the host state.
void mesh_reapply_session_guards(LinuxHost& host);
// Puts the kill switch back as the settings want it while no session runs.
void mesh_restore_idle_guards(LinuxHost& host);

inline constexpr std::uint32_t kMeshTunnelMtu = 1416;

// The mesh's addresses, routes, policy rules and split DNS on qorvd0.
std::expected<void, proto::ReasonCode> mesh_os_apply(LinuxHost& host, const mesh::HostSettings& settings);
// Exit serving on (a plan: the exit NAT and forwarding) or off (none).
std::expected<void, proto::ReasonCode> mesh_exit_serving(LinuxHost& host, const std::optional<mesh::ExitServePlan>& plan);
// The host as the mesh slot drives it.
std::unique_ptr<mesh::MeshHost> linux_mesh_host(LinuxHost& host);

// The mesh slot of the Runner's host, made on first use with the batch
// handler that takes the Runner lock. Callers hold the lock.
mesh::MeshSlot& ensure_mesh_slot(const std::shared_ptr<Runner>& runner);
// Starts the slot when it is empty and the mesh is on (the daemon's start,
// the session pass, a fresh credential).
void run_mesh_slot(const std::shared_ptr<Runner>& runner);
// Stops the slot and takes back what the mesh put on the host; an error
// names a step that failed (and was logged).
std::expected<void, proto::ReasonCode> stop_mesh_slot(LinuxHost& host);
// The user's switch: saves "mesh.json", then starts or stops the slot.
std::expected<void, proto::ReasonCode> switch_mesh(const std::shared_ptr<Runner>& runner, bool on);
// A connect takes the device's traffic back from a mesh exit: the
// runtime is told to use the VPN, the saved exit choice is cleared, and
// what the mesh changed on the host to reach its exit is taken back first.
void mesh_hand_back_to_fleet(LinuxHost& host);
// The session pass's turn: a fresh credential restarts the slot, and an
// empty slot is started again while the mesh is on.
void mesh_pass(LinuxHost& host);
// The state of the host after a slot change: mesh_running and, once the
// slot is empty, the mesh's host changes withdrawn.
void settle_mesh_host(LinuxHost& host, bool was_running);

}  // namespace qorv::service::session
