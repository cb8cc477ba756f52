// A host network control that records what the session asked of it and
// fails where a test tells it to.
#pragma once

#include <string>
#include <vector>

#include "session/host_network.hpp"

namespace qorv::service::testing {

using hostnet::RecoveryOutcome;
using session::HostNetError;

class FakeHostNetwork final : public session::HostNetwork {
 public:
  std::vector<std::string> calls;
  bool fail_arm = false;
  bool fail_disarm = false;
  bool fail_guard = false;

  static HostNetError refused() {
    return HostNetError::from(hostnet::FirewallError::differs("applying a table the test refuses"));
  }

  std::expected<void, HostNetError> arm_kill_switch(const session::KillSwitchMode& mode) override {
    calls.push_back(std::holds_alternative<session::KillSwitchIdle>(mode) ? "arm idle" : "arm tunnel");
    if (fail_arm) return std::unexpected(refused());
    return {};
  }
  std::expected<void, HostNetError> disarm_kill_switch() override {
    calls.push_back("disarm");
    if (fail_disarm) return std::unexpected(refused());
    return {};
  }
  std::expected<void, HostNetError> apply_guard_table() override {
    calls.push_back("apply guard");
    if (fail_guard) return std::unexpected(refused());
    return {};
  }
  std::expected<void, HostNetError> remove_guard_table() override {
    calls.push_back("remove guard");
    return {};
  }
  std::expected<void, HostNetError> remove_boot_guard_marker(const std::string&) override {
    calls.push_back("remove marker");
    return {};
  }
  std::expected<RecoveryOutcome, HostNetError> reset_firewall_tables(const std::string&) override {
    calls.push_back("reset firewall");
    return RecoveryOutcome::already_clean();
  }
  std::expected<RecoveryOutcome, HostNetError> recover_dns(const std::string&) override { return RecoveryOutcome::already_clean(); }
  std::expected<RecoveryOutcome, HostNetError> recover_routes() override { return RecoveryOutcome::already_clean(); }
  std::expected<RecoveryOutcome, HostNetError> remove_tunnel_adapter() override { return RecoveryOutcome::already_clean(); }
  std::expected<void, HostNetError> clear_exit_nat() override {
    calls.push_back("clear exit nat");
    return {};
  }
  void remove_mesh_routes() override { calls.push_back("remove mesh routes"); }
  void revert_tunnel_dns() override { calls.push_back("revert tunnel dns"); }
  std::expected<void, HostNetError> repoint_dns(const std::vector<hostnet::IpAddress>& servers,
                                                const std::string&) override {
    std::string call = "repoint dns";
    for (const auto& s : servers) call += " " + hostnet::to_string(s);
    calls.push_back(call);
    return {};
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_network_watcher(
      hostnet::NetworkWatcherLinks) override {
    return std::unexpected(HostNetError::not_built("watcher"));
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_integrity_watcher(std::function<void()>) override {
    return std::unexpected(HostNetError::not_built("watcher"));
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_integrity_worker(
      session::IntegrityWorkerLinks) override {
    return std::unexpected(HostNetError::not_built("watcher"));
  }
  std::optional<hostnet::UnderlayRoute> lookup_underlay(const std::optional<hostnet::IpAddress>&) override {
    calls.push_back("refresh underlay");
    return std::nullopt;
  }
};

}  // namespace qorv::service::testing
