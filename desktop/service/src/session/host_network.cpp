#include "session/host_network.hpp"

#include <mutex>
#include <set>

#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/recovery.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

void note_not_built(std::string_view step) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard l(mu);
    if (!seen.emplace(step).second) return;
  }
  QORV_WARN("qorv_service::session", "not built in this daemon; the step was skipped and changed nothing",
            {"step", step});
}

namespace {

// The outcome in its log form (AlreadyClean or Changed("...")), or the
// error's text.
std::expected<std::string, std::string> outcome_text(
    const std::expected<hostnet::RecoveryOutcome, hostnet::RecoveryError>& r) {
  if (!r) return std::unexpected(r.error().text());
  return r->debug();
}

class LinuxHostNetwork final : public HostNetwork {
 public:
  std::expected<void, std::string> arm_kill_switch(const KillSwitchMode& mode) override {
    hostnet::KillSwitchConfig config;
    if (auto* idle = std::get_if<KillSwitchIdle>(&mode)) {
      config.allow_local_network = idle->allow_local_network;
      config.block_ipv6 = idle->block_ipv6;
    } else if (auto* tunnel = std::get_if<KillSwitchTunnel>(&mode)) {
      config.tunnel = tunnel->tunnel_index;
      config.allow_local_network = tunnel->allow_local_network;
      config.block_ipv6 = tunnel->block_ipv6;
    } else {
      return std::unexpected("arming needs the idle or tunnel mode");
    }
    if (auto r = hostnet::arm_kill_switch(config); !r) return std::unexpected(r.error().text());
    return {};
  }
  std::expected<void, std::string> disarm_kill_switch() override {
    if (auto r = hostnet::disarm_kill_switch(); !r) return std::unexpected(r.error().text());
    return {};
  }
  std::expected<void, std::string> apply_guard_table() override {
    if (auto r = hostnet::apply_guard_table(); !r) return std::unexpected(r.error().text());
    return {};
  }
  std::expected<void, std::string> remove_guard_table() override {
    if (auto r = hostnet::remove_guard_table(); !r) return std::unexpected(r.error().text());
    return {};
  }
  std::expected<void, std::string> remove_boot_guard_marker(const std::string& state_dir) override {
    if (auto r = hostnet::remove_boot_guard_marker(state_dir); !r)
      return std::unexpected(std::error_code(r.error(), std::generic_category()).message());
    return {};
  }
  std::expected<std::string, std::string> reset_firewall_tables(const std::string& state_dir) override {
    auto r = hostnet::reset_firewall_tables(state_dir);
    if (!r) return std::unexpected(r.error().text());
    return r->debug();
  }
  std::expected<std::string, std::string> recover_dns(const std::string& state_dir) override {
    return outcome_text(hostnet::recover_dns(state_dir));
  }
  std::expected<std::string, std::string> recover_routes() override { return outcome_text(hostnet::recover_routes()); }
  std::expected<std::string, std::string> remove_tunnel_adapter() override {
    return outcome_text(hostnet::remove_tunnel_adapter());
  }
  void clear_exit_nat() override { note_not_built("exit NAT clean-up"); }
  std::expected<std::unique_ptr<Watcher>, std::string> start_network_watcher() override {
    note_not_built("network watcher");
    return std::unexpected("the network watcher is not built in this daemon");
  }
  std::expected<std::unique_ptr<Watcher>, std::string> start_integrity_watcher() override {
    note_not_built("integrity watcher");
    return std::unexpected("the integrity watcher is not built in this daemon");
  }
  std::expected<std::unique_ptr<Watcher>, std::string> start_integrity_worker() override {
    note_not_built("integrity worker");
    return std::unexpected("the integrity worker is not built in this daemon");
  }
  void refresh_underlay() override { note_not_built("underlay lookup"); }
};

}  // namespace

std::shared_ptr<HostNetwork> make_linux_host_network() { return std::make_shared<LinuxHostNetwork>(); }

}  // namespace qorv::service::session
