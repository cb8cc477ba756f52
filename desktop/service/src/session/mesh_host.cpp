/*
 * Takes the mesh's changes back off the host and points the session's applied DNS at or away from
 * the mesh resolver. The host-state functions take the host state's apply lock for their whole run
 * and its record lock only to read flags, so the host calls run outside the record lock. The
 * withdrawal works from a copy of MeshOsState taken before its first step, and failures are logged
 * rather than returned.
 */
#include "session/mesh_host.hpp"

#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kTarget = "qorv_service::session::linux::mesh";
}

// Clearing split_dns means a later withdrawal no longer reverts the tunnel DNS, which the
// session's plan now owns.
void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan) {
  // The session's DNS now replaces the mesh's split DNS on qorvd0.
  if (plan) host.mesh_os.split_dns = false;
  // The plan goes to the mesh slot; without a running mesh there is none
  // and the plan is dropped.
  if (!host.mesh_running) return;
  note_not_built("mesh DNS-plan hand-off");
}

void mesh_remove_exit_nat(LinuxHost& host) {
  // The failure is only logged, under the settings-rejected code, so the withdrawal that calls
  // this carries on.
  if (auto r = host.net->clear_exit_nat(); !r)
    QORV_ERROR(kTarget, "mesh: removing the exit NAT failed",
               {"code", proto::reason_code_text(ReasonCode::NeSettingsRejected)}, {"error", r.error().text()});
}

void mesh_reapply_session_guards(LinuxHost& host) {
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  KillSwitchMode mode;
  bool routed;
  {
    std::lock_guard l(hs.mu);
    mode = hs.mode;
    routed = hs.route_plan.has_value();
  }
  // Only a mode for which kill_switch_config yields a configuration is armed again; any other mode
  // leaves the firewall as it is.
  if (kill_switch_config(mode)) {
    if (auto r = host.net->arm_kill_switch(mode); !r)
      QORV_ERROR(kTarget, "mesh: re-applying the kill switch failed", {"error", r.error().text()});
  }
  if (routed) note_not_built("re-applying the route-mark table for the mesh");
}

void mesh_restore_idle_guards(LinuxHost& host) {
  // The flag is cleared before the settings check, so a settings error still leaves the idle guard
  // marked as undone.
  host.mesh_os.idle_guard = false;
  if (host.settings_error) return;
  const auto& s = host.settings;
  KillSwitchMode mode = KillSwitchOpen{};
  // With the kill switch off in settings the open mode is set; for example, kill switch on, local
  // network allowed and IPv6 not blocked gives KillSwitchIdle{true, false}.
  if (s.kill_switch) mode = KillSwitchIdle{s.allow_local_network, s.block_ipv6};
  if (auto r = set_kill_switch(host, mode); !r)
    QORV_ERROR(kTarget, "mesh: restoring the idle kill switch failed", {"code", proto::reason_code_text(r.error())});
}

void withdraw_mesh_host(LinuxHost& host) {
  // host.mesh_os is already empty while the steps run, so nothing they call sees the mesh state as
  // still present.
  MeshOsState taken = std::exchange(host.mesh_os, MeshOsState{});
  if (taken.exit) {
    mesh_remove_exit_nat(host);
    hostnet::set_exit_serving(false);
    // The kill switch no longer lets mesh traffic through.
    mesh_reapply_session_guards(host);
  }
  host.net->set_kernel_exit_writer(false);
  if (taken.split_dns) host.net->revert_tunnel_dns();
  if (taken.session_routes_taken) {
    note_not_built("restoring the session's routes after the mesh");
    hostnet::bypass_state_init();
    hostnet::set_bypass_active(false);
    mesh_restore_idle_guards(host);
  } else if (taken.idle_guard && !taken.dns_plan) {
    mesh_restore_idle_guards(host);
  }
  if (taken.session_dns_taken) note_not_built("restoring the session's DNS after the mesh");
  if (taken.mesh_routes) host.net->remove_mesh_routes();
  if (taken.device_opened) note_not_built("closing the tunnel interface held for the mesh");
  // The session's DNS plan is the only field that survives a withdrawal.
  host.mesh_os.dns_plan = std::move(taken.dns_plan);
}

void repoint_mesh_dns(LinuxHost& host, bool mesh_on) {
  if (!host.mesh_os.dns_plan) return;
  const SessionDnsPlan plan = *host.mesh_os.dns_plan;
  HostState& hs = *host.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    // Nothing is repointed unless the session's DNS is applied on the host.
    if (!hs.dns_applied) return;
  }
  std::vector<hostnet::IpAddress> servers = plan.servers;
  // For example, a plan with two location servers becomes the single mesh resolver while mesh_on
  // is true; false uses the plan's servers again.
  if (mesh_on) servers = {*hostnet::parse_ip_address(kMeshResolver)};
  if (auto r = host.net->repoint_dns(servers, host.state_dir); !r) {
    QORV_ERROR(kTarget, "mesh: repointing the location's DNS failed", {"error", r.error().text()});
    return;
  }
  QORV_INFO(kTarget, "mesh: the location's DNS follows mesh");
}

}  // namespace qorv::service::session
