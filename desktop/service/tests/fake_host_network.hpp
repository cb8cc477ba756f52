// A host network control and the engine of its tunnel device in one, so
// that one list records what the session asked of both in order, and fails
// where a test tells it to.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/host_network.hpp"

namespace qorv::service::testing {

using hostnet::RecoveryOutcome;
using session::HostNetError;

// Each override appends a fixed label to `calls` before it acts. A test can therefore check the
// order of firewall, route, DNS, tunnel and engine steps in one list. The `fail_*` fields pick
// which step returns an error.
class FakeHostNetwork final : public session::HostNetwork, public session::TunnelEngine {
 public:
  std::vector<std::string> calls;
  // Each of these makes its step return `refused()`. The call is still recorded, and for arming,
  // the exit is still stored.
  bool fail_arm = false;
  bool fail_disarm = false;
  bool fail_guard = false;
  // The bring-up steps a test makes fail.
  std::optional<proto::ReasonCode> fail_open_tunnel;
  // Unset or 0 makes the engine accept the config; any other value makes it fail as an OS error of
  // kind SetRequest carrying that number.
  std::optional<int> engine_errno;  // set_engine_config answers it
  bool fail_routes = false;
  bool fail_dns = false;
  // Set by a successful open_tunnel and cleared by close_tunnel. While it is false, readdressing
  // and configuring the engine fail, and the lost, MTU and status queries answer nothing.
  bool tunnel_open = false;
  // Every text the engine took while the tunnel was open, including texts then failed through
  // `engine_errno`.
  std::vector<std::string> engine_texts;
  // Answered as the handshake age when `handshake_at` or `handshake_clock` is unset.
  std::optional<std::chrono::nanoseconds> handshake_age;
  // Where set, the handshake was made at this time of `handshake_clock`
  // and its age grows with that clock.
  std::optional<core::MonoTime> handshake_at;
  // Not owned; it must outlive any age query made while `handshake_at` is set.
  const core::Clock* handshake_clock = nullptr;
  // Sees each engine text the open tunnel takes before the engine answers.
  std::function<void(std::string_view)> on_engine_text;
  // The exit serving the last kill switch armed and the last route-mark
  // table rendered with.
  std::optional<hostnet::ExitServing> armed_exit;
  std::optional<hostnet::ExitServing> route_marks_exit;
  // An engine the test opened itself, for the direct device operations.
  std::shared_ptr<quantum::device::DeviceHandle> engine;

  // One shared error for the arm, disarm and guard failures, so a test can expect a single value.
  static HostNetError refused() {
    return HostNetError::from(hostnet::FirewallError::differs("applying a table the test refuses"));
  }

  std::expected<void, HostNetError> arm_kill_switch(const session::KillSwitchMode& mode,
                                                    hostnet::ExitServing exit) override {
    calls.push_back(std::holds_alternative<session::KillSwitchIdle>(mode) ? "arm idle" : "arm tunnel");
    // Stored before the failure check, so a refused arm still shows the exit it was asked for.
    armed_exit = exit;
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
  // Recorded, unlike the other recovery steps below, which answer "already clean" without a trace
  // in `calls`.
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
  // Like the real one, starting a running writer or stopping none is no change.
  void set_kernel_exit_writer(bool on) override {
    if (on != exit_writer) calls.push_back(on ? "exit writer on" : "exit writer off");
    exit_writer = on;
  }
  bool exit_writer = false;
  // Records the servers in the order given; it never fails.
  std::expected<void, HostNetError> repoint_dns(const std::vector<core::IpAddress>& servers,
                                                const std::string&) override {
    std::string call = "repoint dns";
    for (const auto& s : servers) call += " " + s.to_string();
    calls.push_back(call);
    return {};
  }
  std::expected<std::uint64_t, proto::ReasonCode> open_tunnel(const core::IpAddress& v4,
                                                              const std::optional<core::IpAddress>& v6,
                                                              std::uint32_t mtu) override {
    // The addresses and MTU are recorded before the failure check, so a failed bring-up still
    // shows what was asked for.
    calls.push_back("open tunnel " + v4.to_string() + (v6 ? " " + v6->to_string() : "") + " mtu " +
                    std::to_string(mtu));
    if (fail_open_tunnel) return std::unexpected(*fail_open_tunnel);
    tunnel_open = true;
    return 7;
  }
  std::expected<std::uint64_t, proto::ReasonCode> readdress_tunnel(const core::IpAddress& v4,
                                                                  const std::optional<core::IpAddress>& v6,
                                                                  std::uint32_t mtu) override {
    calls.push_back("readdress tunnel " + v4.to_string() + (v6 ? " " + v6->to_string() : "") +
                    " mtu " + std::to_string(mtu));
    // A closed tunnel is checked before `fail_open_tunnel`, so readdressing with no open tunnel
    // always gives NeNoTunFd. Readdressing never opens the tunnel.
    if (!tunnel_open) return std::unexpected(proto::ReasonCode::NeNoTunFd);
    if (fail_open_tunnel) return std::unexpected(*fail_open_tunnel);
    return 7;
  }
  void flush_tunnel_addresses() override { calls.push_back("flush tunnel addresses"); }
  void close_tunnel() override {
    calls.push_back("close tunnel");
    tunnel_open = false;
  }
  std::expected<void, quantum::device::DeviceError> set_engine_config(std::string_view text) override {
    using quantum::device::DeviceError, quantum::device::DeviceErrorKind;
    // A text starting with an empty peer replacement is labelled "clear peers", so tests can tell
    // clearing from configuring.
    calls.push_back(text.starts_with("replace_peers=true\n\n") ? "clear peers" : "configure engine");
    if (!tunnel_open) return std::unexpected(DeviceError::value(DeviceErrorKind::NoDevice));
    engine_texts.emplace_back(text);
    // Runs before the errno check, so the observer sees texts the engine then rejects.
    if (on_engine_text) on_engine_text(text);
    if (engine_errno && *engine_errno != 0)
      return std::unexpected(DeviceError::os(DeviceErrorKind::SetRequest, *engine_errno));
    return {};
  }
  std::optional<std::chrono::nanoseconds> session_handshake_age() override {
    // Age grows with the test clock: a handshake at 10 s read at 13 s answers 3 s.
    if (handshake_at && handshake_clock) return handshake_clock->monotonic() - *handshake_at;
    return handshake_age;
  }
  // What tunnel_lost() answers while the tunnel is open.
  std::optional<std::string> lost;
  std::optional<std::string> tunnel_lost() override { return tunnel_open ? lost : std::nullopt; }
  // What tunnel_mtu() answers while the tunnel is open.
  std::optional<std::uint32_t> interface_mtu;
  std::optional<std::uint32_t> tunnel_mtu() override { return tunnel_open ? interface_mtu : std::nullopt; }
  // The engine's state while the tunnel is open, answered as the engine's
  // writer renders it; `reply`, when set, is answered as it stands instead.
  std::optional<quantum::device::EngineStatus> status;
  std::optional<std::string> reply;
  std::optional<core::SecretText> engine_get_reply() override {
    if (!tunnel_open) return std::nullopt;
    // A raw `reply` wins over `status`, so a test can feed text the status writer would never
    // produce.
    if (reply) return core::SecretText(*reply);
    if (!status) return std::nullopt;
    return quantum::device::write_status_text(*status);
  }
  void set_bypass_active(bool active) override { calls.push_back(active ? "bypass on" : "bypass off"); }
  std::expected<hostnet::Underlay, HostNetError> install_routes(const hostnet::RoutePlan& plan,
                                                               hostnet::ExitServing exit) override {
    // Stored before the failure check; a refused install still records its exit.
    route_marks_exit = exit;
    std::string call = "install routes";
    for (const auto& p : plan.exclusions) call += " " + hostnet::to_string(p);
    calls.push_back(call);
    if (fail_routes) return std::unexpected(HostNetError::from(hostnet::RoutingError::failed("the test refuses")));
    return hostnet::Underlay{};
  }
  // Updates only `route_marks_exit`; it adds nothing to `calls` and never fails.
  std::expected<void, HostNetError> reapply_route_marks(const hostnet::RoutePlan&, hostnet::ExitServing exit) override {
    route_marks_exit = exit;
    return {};
  }
  std::expected<void, HostNetError> clear_routes() override {
    calls.push_back("clear routes");
    return {};
  }
  std::expected<hostnet::DnsBackend, HostNetError> apply_dns(const std::vector<core::IpAddress>& servers,
                                                             const std::string&) override {
    std::string call = "apply dns";
    for (const auto& s : servers) call += " " + s.to_string();
    calls.push_back(call);
    if (fail_dns) return std::unexpected(HostNetError::from(hostnet::DnsError::from_io("the test refuses", 5)));
    // Every successful DNS apply reports the static-file backend.
    return hostnet::DnsBackend::StaticFile;
  }
  std::expected<void, HostNetError> restore_dns(const std::string&) override {
    calls.push_back("restore dns");
    return {};
  }
  // The fake starts no watcher threads: a start fails as a thread that could not spawn.
  static HostNetError fake_watcher_start_error() {
    return HostNetError::from(hostnet::WatcherStartError{hostnet::WatcherStartError::Kind::Spawn, std::nullopt,
                                                         "fake watcher",
                                                         std::make_error_code(std::errc::operation_not_supported)});
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_network_watcher(
      hostnet::NetworkWatcherLinks) override {
    return std::unexpected(fake_watcher_start_error());
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_integrity_watcher(std::function<void()>) override {
    return std::unexpected(fake_watcher_start_error());
  }
  std::expected<std::unique_ptr<session::Watcher>, HostNetError> start_integrity_worker(
      session::IntegrityWorkerLinks) override {
    return std::unexpected(fake_watcher_start_error());
  }
  std::optional<hostnet::UnderlayRoute> lookup_underlay(const std::optional<core::IpAddress>&) override {
    // Recorded as a refresh, but no underlay route is ever found.
    calls.push_back("refresh underlay");
    return std::nullopt;
  }
  // Returns the engine the test set, or null when none was opened.
  std::shared_ptr<quantum::device::DeviceHandle> engine_handle() override { return engine; }
};

}  // namespace qorv::service::testing
