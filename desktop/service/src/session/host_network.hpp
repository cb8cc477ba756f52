// What the session asks of host network control, behind one interface so
// the session code can be driven without touching the host in tests.
//
// LinuxHostNetwork reaches the firewall tables and the recovery of DNS,
// policy routing and the tunnel interface for real. The steps whose host
// side is not part of this daemon yet (the exit NAT clean-up, the network
// and integrity watchers, the underlay lookup) change nothing, say so in
// the log, and report that they did nothing: none of them claims a host
// change it did not make.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorv::service::session {

struct KillSwitchIdle {
  bool allow_local_network = true;
  bool block_ipv6 = false;
  bool operator==(const KillSwitchIdle&) const = default;
};
struct KillSwitchTunnel {
  std::uint64_t tunnel_index = 0;
  bool allow_local_network = true;
  bool block_ipv6 = false;
  bool operator==(const KillSwitchTunnel&) const = default;
};
struct KillSwitchOpen {
  bool operator==(const KillSwitchOpen&) const = default;
};
using KillSwitchMode = std::variant<KillSwitchIdle, KillSwitchTunnel, KillSwitchOpen>;

// A running watcher thread; stop() sets its stop flag and joins it.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void stop() = 0;
};

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;

  // Firewall tables. Errors carry the failure's text.
  virtual std::expected<void, std::string> arm_kill_switch(const KillSwitchMode& mode) = 0;
  virtual std::expected<void, std::string> disarm_kill_switch() = 0;
  virtual std::expected<void, std::string> apply_guard_table() = 0;
  virtual std::expected<void, std::string> remove_guard_table() = 0;
  virtual std::expected<void, std::string> remove_boot_guard_marker(const std::string& state_dir) = 0;
  // Removes the kill-switch, guard and bridge-mark tables and the boot-guard
  // marker; gives what it did (AlreadyClean or Changed("removed ...")).
  virtual std::expected<std::string, std::string> reset_firewall_tables(const std::string& state_dir) = 0;

  // Recovery of what a previous run left; each gives its outcome in the
  // log form, AlreadyClean or Changed("...").
  virtual std::expected<std::string, std::string> recover_dns(const std::string& state_dir) = 0;
  virtual std::expected<std::string, std::string> recover_routes() = 0;
  virtual std::expected<std::string, std::string> remove_tunnel_adapter() = 0;
  // Removes every exit NAT rule a previous run left.
  virtual void clear_exit_nat() = 0;

  // Watchers; an error text when the watcher could not start.
  virtual std::expected<std::unique_ptr<Watcher>, std::string> start_network_watcher() = 0;
  virtual std::expected<std::unique_ptr<Watcher>, std::string> start_integrity_watcher() = 0;
  virtual std::expected<std::unique_ptr<Watcher>, std::string> start_integrity_worker() = 0;
  // Looks the underlay route up again.
  virtual void refresh_underlay() = 0;
};

// The host network control of this machine.
std::shared_ptr<HostNetwork> make_linux_host_network();

// Logs once per process and step that `step` is not built in this daemon
// and was skipped.
void note_not_built(std::string_view step);

}  // namespace qorv::service::session
