// A host network control that records what the session asked of it and
// fails where a test tells it to.
#pragma once

#include <string>
#include <vector>

#include "session/host_network.hpp"

namespace qorv::service::testing {

class FakeHostNetwork final : public session::HostNetwork {
 public:
  std::vector<std::string> calls;
  bool fail_arm = false;
  bool fail_disarm = false;
  bool fail_guard = false;

  std::expected<void, std::string> arm_kill_switch(const session::KillSwitchMode& mode) override {
    calls.push_back(std::holds_alternative<session::KillSwitchIdle>(mode) ? "arm idle" : "arm tunnel");
    if (fail_arm) return std::unexpected("nft refused");
    return {};
  }
  std::expected<void, std::string> disarm_kill_switch() override {
    calls.push_back("disarm");
    if (fail_disarm) return std::unexpected("nft refused");
    return {};
  }
  std::expected<void, std::string> apply_guard_table() override {
    calls.push_back("apply guard");
    if (fail_guard) return std::unexpected("nft refused");
    return {};
  }
  std::expected<void, std::string> remove_guard_table() override {
    calls.push_back("remove guard");
    return {};
  }
  std::expected<void, std::string> remove_boot_guard_marker(const std::string&) override {
    calls.push_back("remove marker");
    return {};
  }
  std::expected<std::string, std::string> reset_firewall_tables(const std::string&) override {
    calls.push_back("reset firewall");
    return std::string("nothing to remove");
  }
  std::expected<std::string, std::string> recover_dns(const std::string&) override { return std::string("clean"); }
  std::expected<std::string, std::string> recover_routes() override { return std::string("clean"); }
  std::expected<std::string, std::string> remove_tunnel_adapter() override { return std::string("clean"); }
  void clear_exit_nat() override {}
  std::expected<std::unique_ptr<session::Watcher>, std::string> start_network_watcher() override {
    return std::unexpected("none");
  }
  std::expected<std::unique_ptr<session::Watcher>, std::string> start_integrity_watcher() override {
    return std::unexpected("none");
  }
  std::expected<std::unique_ptr<session::Watcher>, std::string> start_integrity_worker() override {
    return std::unexpected("none");
  }
  void refresh_underlay() override { calls.push_back("refresh underlay"); }
};

}  // namespace qorv::service::testing
