// The session's host as the mesh reaches it (mesh::HostAccess), and the
// mesh's host steps as the session calls them on its own host.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "mesh/mesh_host.hpp"

namespace qorv::service::session {

struct LinuxHost;
class Runner;

using mesh::MeshOsState;
using mesh::SessionDnsPlan;

class LinuxMeshSide final : public mesh::HostAccess {
 public:
  // `runner`: the Runner that holds `host`, for the mesh's own thread;
  // none leaves locked_host() empty.
  explicit LinuxMeshSide(LinuxHost& host, std::weak_ptr<Runner> runner = {});

  const std::string& state_dir() const override;
  std::shared_ptr<access::AccessHandle> control_plane() const override;
  std::function<void(proto::MeshEvent)> event_publisher() const override;
  mesh::LockedHost locked_host() const override;
  bool kill_switch_wanted() const override;
  bool block_ipv6() const override;
  bool session_tunnel() const override;
  std::shared_ptr<quantum::device::DeviceHandle> engine() override;
  std::expected<void, proto::ReasonCode> open_device(std::uint32_t mtu) override;
  void close_device() override;
  std::optional<hostnet::RoutePlan> route_plan() const override;
  std::expected<void, proto::ReasonCode> install_routes(const hostnet::RoutePlan& plan) override;
  void restore_routes() override;
  void set_bypass_active(bool active) override;
  void remove_mesh_routes() override;
  std::expected<void, proto::ReasonCode> arm_tunnel_kill_switch() override;
  std::expected<void, proto::ReasonCode> restore_idle_kill_switch() override;
  void set_exit_serving(hostnet::ExitServing exit) override;
  std::expected<void, mesh::HostFault> clear_exit_nat() override;
  void set_kernel_exit_writer(bool on) override;
  std::expected<void, mesh::HostFault> apply_dns(const std::vector<core::IpAddress>& servers) override;
  std::expected<bool, mesh::HostFault> repoint_dns(const std::vector<core::IpAddress>& servers) override;
  std::expected<void, mesh::HostFault> restore_dns() override;
  void revert_tunnel_dns() override;

 private:
  LinuxHost& host_;
  std::weak_ptr<Runner> runner_;
};

// The mesh's steps (mesh/mesh_host.hpp) on the session's host.
void mesh_effects_update(LinuxHost& host, const std::optional<SessionDnsPlan>& plan);
void mesh_effects_commit_pending(LinuxHost& host);
void withdraw_mesh_host(LinuxHost& host);
void repoint_mesh_dns(LinuxHost& host, bool mesh_on);
void disarm_mesh_host(LinuxHost& host);
std::expected<void, proto::ReasonCode> mesh_exit_serving(LinuxHost& host, const std::optional<mesh::ExitServePlan>& plan);
void run_mesh_slot(const std::shared_ptr<Runner>& runner);
std::expected<void, proto::ReasonCode> stop_mesh_slot(LinuxHost& host);
std::expected<void, proto::ReasonCode> switch_mesh(const std::shared_ptr<Runner>& runner, bool on);
void mesh_hand_back_to_fleet(LinuxHost& host);
// The mesh's turn in the session pass; the slot starts only while `runner`,
// the Runner that holds `host`, lives.
void mesh_pass(LinuxHost& host, std::weak_ptr<Runner> runner);

}  // namespace qorv::service::session
