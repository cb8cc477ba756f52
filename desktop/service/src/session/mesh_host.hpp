// What the mesh puts on the host, and taking it off again: the exit NAT
// and forwarding, the mesh's routes and split DNS, the session's DNS
// pointed at the mesh resolver, and the kill switch around them.
#pragma once

#include <optional>
#include <vector>

#include "qorv-hostnet/ip_prefix.hpp"
#include "quorvane-exitnat/exitnat.hpp"

namespace qorv::service::session {

struct LinuxHost;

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
};

// The session applied (plan) or restored (none) its DNS.
void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan);
// Removes everything of the host's MeshOsState, in a fixed order; each
// step logs its own failure and the withdrawal goes on.
void withdraw_mesh_host(LinuxHost& host);
// Points the session's applied DNS at the mesh resolver (true) or back at
// the plan's servers (false).
void repoint_mesh_dns(LinuxHost& host, bool mesh_on);
// Ends exit serving on the host: the exit NAT goes, forwarding comes back.
void mesh_remove_exit_nat(LinuxHost& host);
// Arms the kill switch again from the host state.
void mesh_reapply_session_guards(LinuxHost& host);
// Puts the kill switch back as the settings want it while no session runs.
void mesh_restore_idle_guards(LinuxHost& host);

}  // namespace qorv::service::session
