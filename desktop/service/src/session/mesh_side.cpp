/*
 * Adapts the session's LinuxHost to mesh::HostAccess, and forwards each of the session's mesh
 * steps to its mesh:: version through a short-lived LinuxMeshSide. A side built with a Runner can
 * hand the mesh thread a way back onto the host under the Runner lock; one without a Runner
 * cannot. The DNS and exit-serving methods take the host state's apply lock for their whole run
 * and its record lock only to read or write flags and snapshots.
 */
#include "session/mesh_side.hpp"

#include "qorv-hostnet/adapter.hpp"
#include "quorvane-log/log.hpp"
#include "session/connect.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kMeshSideTarget = "qorv_service::session::linux::mesh";
}  // namespace

LinuxMeshSide::LinuxMeshSide(LinuxHost& host, std::weak_ptr<Runner> runner)
    : HostAccess(host.mesh_record), host_(host), runner_(std::move(runner)) {}

const std::string& LinuxMeshSide::state_dir() const { return host_.state_dir; }
std::shared_ptr<access::AccessHandle> LinuxMeshSide::control_plane() const { return host_.access; }

std::function<void(proto::MeshEvent)> LinuxMeshSide::event_publisher() const {
  // The sink is captured by value, so the publisher works after this side is gone; an empty sink
  // drops each event.
  return [sink = host_.event_sink](proto::MeshEvent event) {
    if (sink) sink(proto::ServiceEvent(proto::service_event::Mesh{std::move(event)}));
  };
}

mesh::LockedHost LinuxMeshSide::locked_host() const {
  // Without a live Runner the mesh gets an empty LockedHost and cannot run steps on the host
  // later.
  if (runner_.expired()) return {};
  return [weak = runner_](const std::function<void(mesh::HostAccess&)>& step) {
    auto runner = weak.lock();
    if (!runner) return false;
    auto lock = lock_runner(*runner);
    // The step returns false and is not run when the Runner is gone or its host is stopping;
    // otherwise it runs under the Runner lock on a side built anew.
    if (runner->host.stopping->load()) return false;
    LinuxMeshSide side(runner->host, weak);
    step(side);
    return true;
  };
}

bool LinuxMeshSide::kill_switch_wanted() const { return !host_.settings_error && host_.settings.kill_switch; }
bool LinuxMeshSide::block_ipv6() const { return host_.settings.block_ipv6; }
// A session tunnel counts as present exactly when the device has an IPv4 address.
bool LinuxMeshSide::session_tunnel() const { return host_.device.v4().has_value(); }

std::shared_ptr<quantum::device::DeviceHandle> LinuxMeshSide::engine() { return host_.tunnel_engine->engine_handle(); }

std::expected<void, ReasonCode> LinuxMeshSide::open_device(std::uint32_t mtu) {
  if (auto opened = host_.net->open_mesh_tunnel(mtu); !opened) return opened;
  // The device is marked held by the mesh only after it opened.
  host_.device.held_by_mesh();  // a connect readdresses this device rather than opening one
  return {};
}

void LinuxMeshSide::close_device() {
  host_.net->close_tunnel();
  host_.device.closed();
}

std::optional<hostnet::RoutePlan> LinuxMeshSide::route_plan() const {
  std::lock_guard l(host_.host_state->mu);
  return host_.host_state->route_plan;
}

std::expected<void, ReasonCode> LinuxMeshSide::install_routes(const hostnet::RoutePlan& plan) {
  return install_route_plan(host_, plan);
}
// The result of restoring routes is discarded here.
void LinuxMeshSide::restore_routes() { (void)session::restore_routes(host_); }
void LinuxMeshSide::set_bypass_active(bool active) { host_.net->set_bypass_active(active); }
void LinuxMeshSide::remove_mesh_routes() { host_.net->remove_mesh_routes(); }

std::expected<void, ReasonCode> LinuxMeshSide::arm_tunnel_kill_switch() {
  // The tunnel kill switch needs the tunnel's interface index; a failed read is returned as it is.
  auto index = hostnet::read_tunnel_ifindex();
  if (!index) return std::unexpected(index.error());
  const auto& s = host_.settings;
  return set_kill_switch(host_, KillSwitchTunnel{*index, s.allow_local_network, s.block_ipv6});
}

std::expected<void, ReasonCode> LinuxMeshSide::restore_idle_kill_switch() {
  // With unreadable settings nothing is changed and success is returned.
  if (host_.settings_error) return {};
  return set_kill_switch(host_, idle_kill_switch_mode(host_.settings));
}

void LinuxMeshSide::set_exit_serving(hostnet::ExitServing exit) {
  HostState& hs = *host_.host_state;
  std::lock_guard applying(hs.apply_mu);
  KillSwitchMode mode;
  std::optional<hostnet::RoutePlan> plan;
  {
    std::lock_guard l(hs.mu);
    // An unchanged exit value returns before the firewall or the route marks are touched.
    if (hs.exit_serving == exit) return;
    hs.exit_serving = exit;
    mode = hs.firewall.mode;
    plan = hs.route_plan;
  }
  // The kill switch and the route marks are applied again with the new exit value outside the
  // record lock; failures are logged, not returned.
  if (kill_switch_config(mode)) {
    if (auto r = host_.net->arm_kill_switch(mode, exit); !r)
      QORV_ERROR(kMeshSideTarget, "mesh: re-applying the kill switch failed", {"error", r.error().text()});
  }
  if (plan) {
    if (auto r = host_.net->reapply_route_marks(*plan, exit); !r)
      QORV_ERROR(kMeshSideTarget, "mesh: re-applying the route table failed", {"error", r.error().text()});
  }
}

std::expected<void, mesh::HostFault> LinuxMeshSide::clear_exit_nat() {
  if (auto r = host_.net->clear_exit_nat(); !r) return std::unexpected(r.error());
  return {};
}

void LinuxMeshSide::set_kernel_exit_writer(bool on) { host_.net->set_kernel_exit_writer(on); }

std::expected<void, mesh::HostFault> LinuxMeshSide::apply_dns(const std::vector<core::IpAddress>& servers) {
  HostState& hs = *host_.host_state;
  std::lock_guard applying(hs.apply_mu);
  if (auto applied = host_.net->apply_dns(servers, host_.state_dir); !applied)
    return std::unexpected(applied.error());
  // The snapshot is read only after a successful apply; a failed apply leaves dns_applied and the
  // stored snapshot as they were.
  auto snapshot = hostnet::read_dns_snapshot(host_.state_dir);
  std::lock_guard l(hs.mu);
  hs.dns_applied = true;
  hs.dns_snapshot = std::move(snapshot);
  return {};
}

std::expected<bool, mesh::HostFault> LinuxMeshSide::repoint_dns(const std::vector<core::IpAddress>& servers) {
  HostState& hs = *host_.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    // The DNS not being applied is not a fault: it answers false, and a repoint that ran answers
    // true.
    if (!hs.dns_applied) return false;
  }
  if (auto r = host_.net->repoint_dns(servers, host_.state_dir); !r) return std::unexpected(r.error());
  auto snapshot = hostnet::read_dns_snapshot(host_.state_dir);
  std::lock_guard l(hs.mu);
  hs.dns_snapshot = std::move(snapshot);
  return true;
}

std::expected<void, mesh::HostFault> LinuxMeshSide::restore_dns() {
  HostState& hs = *host_.host_state;
  std::lock_guard applying(hs.apply_mu);
  {
    std::lock_guard l(hs.mu);
    // dns_applied is cleared before the restore, so it stays false even when the restore fails.
    hs.dns_applied = false;
  }
  if (auto r = host_.net->restore_dns(host_.state_dir); !r) return std::unexpected(r.error());
  return {};
}

void LinuxMeshSide::revert_tunnel_dns() { host_.net->revert_tunnel_dns(); }

void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan) {
  // These forwarders build a side without a Runner, so the step's locked_host() is empty; only
  // run_mesh_slot, switch_mesh and mesh_pass pass one.
  LinuxMeshSide side(host);
  mesh::mesh_effects_update(side, plan);
}

void mesh_effects_commit_pending(LinuxHost& host) {
  LinuxMeshSide side(host);
  mesh::mesh_effects_commit_pending(side);
}

void withdraw_mesh_host(LinuxHost& host) {
  LinuxMeshSide side(host);
  mesh::withdraw_mesh_host(side);
}

void repoint_mesh_dns(LinuxHost& host, bool mesh_on) {
  LinuxMeshSide side(host);
  mesh::repoint_mesh_dns(side, mesh_on);
}

void disarm_mesh_host(LinuxHost& host) {
  LinuxMeshSide side(host);
  mesh::disarm_mesh_host(side);
}

std::expected<void, ReasonCode> mesh_exit_serving(LinuxHost& host, const std::optional<mesh::ExitServePlan>& plan) {
  LinuxMeshSide side(host);
  return mesh::mesh_exit_serving(side, plan);
}

void run_mesh_slot(const std::shared_ptr<Runner>& runner) {
  LinuxMeshSide side(runner->host, runner);
  mesh::run_mesh_slot(side);
}

std::expected<void, ReasonCode> stop_mesh_slot(LinuxHost& host) {
  LinuxMeshSide side(host);
  return mesh::stop_mesh_slot(side);
}

std::expected<void, ReasonCode> switch_mesh(const std::shared_ptr<Runner>& runner, bool on) {
  LinuxMeshSide side(runner->host, runner);
  return mesh::switch_mesh(side, on);
}

void mesh_hand_back_to_fleet(LinuxHost& host) {
  LinuxMeshSide side(host);
  mesh::mesh_hand_back_to_fleet(side);
}

void mesh_pass(LinuxHost& host, std::weak_ptr<Runner> runner) {
  LinuxMeshSide side(host, std::move(runner));
  mesh::mesh_pass(side);
}

}  // namespace qorv::service::session
