// What the session asks of host network control, behind one interface so
// the session code can be driven without touching the host in tests.
//
// LinuxHostNetwork reaches the firewall tables, the recovery of DNS, policy
// routing, the tunnel interface and the exit NAT, the underlay lookup and
// the network and integrity watchers for real. The engine inside the open
// tunnel device is reached through its own interface, session::TunnelEngine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qorv-core/channel.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/network_watcher.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/recovery.hpp"
#include "qorv-hostnet/underlay.hpp"
#include "qorv-proto/reason_code.hpp"
#include "quorvane-exitnat/exitnat.hpp"
#include "session/tunnel_engine.hpp"

namespace qorv::service::session {

// Why a host-network step failed. The library's own error is kept as it
// came until the caller turns it into a reason code or a log line.
struct HostNetError {
  enum class Kind : std::uint8_t {
    Firewall,         // a firewall table step
    BootGuardMarker,  // removing the boot-guard marker
    Recovery,         // a recovery step
    ModeNotArmable,   // arming was asked for the open mode
    Watcher,          // a watcher thread did not start
    ExitNat,          // removing the exit NAT or giving forwarding back
    Dns,              // a DNS step
    Routing,          // a policy-routing step
  };
  Kind kind = Kind::Firewall;
  // Firewall and BootGuardMarker: the FirewallError; Recovery: the
  // RecoveryError; Watcher: why it did not start.
  std::variant<std::monostate, hostnet::FirewallError, hostnet::RecoveryError, hostnet::WatcherStartError,
               exitnat::ExitNatError, hostnet::DnsError, hostnet::RoutingError>
      detail;

  static HostNetError from(hostnet::FirewallError e);
  static HostNetError from(hostnet::RecoveryError e);
  static HostNetError boot_guard_marker(hostnet::FirewallError e);
  static HostNetError mode_not_armable();
  static HostNetError from(hostnet::WatcherStartError e);
  static HostNetError from(exitnat::ExitNatError e);
  static HostNetError from(hostnet::DnsError e);
  static HostNetError from(hostnet::RoutingError e);

  // The text for the log: the library error's own text (the boot-guard
  // marker's: its cause alone, the errno message).
  std::string text() const;
};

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

// What the firewall holds, and what the daemon's stop and the next start
// keep of it. Only the session's firewall steps write it (session.cpp:
// set_kill_switch, recover_firewall, reset_firewall and the stop's and the
// start's steps); everything else reads a copy.
struct FirewallRecord {
  KillSwitchMode mode = KillSwitchOpen{};  // the kill-switch table armed
  bool guard_applied = false;              // the guard table is in place
  // The machine is held: a kill switch is armed, or the guard stands in for
  // it across a restart.
  bool armed = false;
  // The stop's decisions: the guard stays for the resume, or, when the
  // guard could not be applied, the kill-switch table stays instead.
  bool hold_guard_at_stop = false;
  bool hold_kill_switch_at_stop = false;
  // The start keeps the guard through recovery: the resume wants the kill
  // switch.
  bool guard_for_resume = false;
};

// What the session has put on the host, shared with the integrity worker.
// `mu` guards the fields and is held only to read or write them. A change
// of the host (arming, routing, DNS) holds `apply_mu` from before the
// fields change until the tools have run, so the worker's repairs, which
// hold only `apply_mu`, never interleave with one. Order: apply_mu, then mu.
struct HostState {
  std::mutex apply_mu;
  std::mutex mu;
  FirewallRecord firewall;
  std::optional<hostnet::RoutePlan> route_plan;  // while policy routing is installed
  std::optional<hostnet::Underlay> underlay;     // recorded with the route plan
  // The mesh serves as an exit: the forward chains of the kill switch and
  // of the route-mark table let its members through. Only the mesh's exit
  // step writes it; every table step reads it here.
  hostnet::ExitServing exit_serving = hostnet::ExitServing::Off;
  bool dns_applied = false;
  // The snapshot of the applied DNS, read back right after the apply: what
  // the integrity worker puts back, whatever happens to the file.
  std::optional<hostnet::DnsSnapshot> dns_snapshot;
};

// The exit serving the tables are applied with now (under `state.mu`).
hostnet::ExitServing read_exit_serving(HostState& state);

// The kill-switch table's configuration for a mode; none for the open mode.
std::optional<hostnet::KillSwitchConfig> kill_switch_config(const KillSwitchMode& mode);

// One message of the integrity watch thread: events have settled.
struct IntegrityWake {};

// What the integrity worker works with.
struct IntegrityWorkerLinks {
  std::shared_ptr<HostState> state;
  std::string state_dir;
  // Publishes a notice to the control-socket subscribers.
  std::function<void(proto::ReasonCode)> notice;
  // Absent when the watch thread did not start: passes run every 5 s.
  std::optional<core::Receiver<IntegrityWake>> wake;
  const core::Clock* clock = &core::Clock::system();
  // What the host network applied to the tables, compared by the checks;
  // the host network that starts the worker fills it in.
  std::shared_ptr<hostnet::AppliedTables> tables;
  // The routing bypass, whose underlay the worker keeps up to date; filled
  // in by the host network as well.
  std::shared_ptr<hostnet::BindState> bypass;
};

// A running watcher thread; stop() sets its stop flag and joins it.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void stop() = 0;
};

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;

  // Firewall tables.
  virtual std::expected<void, HostNetError> arm_kill_switch(const KillSwitchMode& mode, hostnet::ExitServing exit) = 0;
  virtual std::expected<void, HostNetError> disarm_kill_switch() = 0;
  virtual std::expected<void, HostNetError> apply_guard_table() = 0;
  virtual std::expected<void, HostNetError> remove_guard_table() = 0;
  virtual std::expected<void, HostNetError> remove_boot_guard_marker(const std::string& state_dir) = 0;
  // Removes the kill-switch, guard and bridge-mark tables and the boot-guard
  // marker; gives what it did.
  virtual std::expected<hostnet::RecoveryOutcome, HostNetError> reset_firewall_tables(const std::string& state_dir) = 0;

  // Recovery of what a previous run left; each gives what it did.
  virtual std::expected<hostnet::RecoveryOutcome, HostNetError> recover_dns(const std::string& state_dir) = 0;
  virtual std::expected<hostnet::RecoveryOutcome, HostNetError> recover_routes() = 0;
  virtual std::expected<hostnet::RecoveryOutcome, HostNetError> remove_tunnel_adapter() = 0;
  // Removes every exit NAT rule a previous run left and gives back the IP
  // forwarding it found before serving.
  virtual std::expected<void, HostNetError> clear_exit_nat() = 0;

  // Mesh host effects.
  // Deletes the mesh's policy rules and its two network routes on qorvd0;
  // what is not there is no failure.
  virtual void remove_mesh_routes() = 0;
  // Gives qorvd0's DNS settings back to systemd-resolved; failures ignored.
  virtual void revert_tunnel_dns() = 0;
  // Starts or stops the kernel exit writer of the open tunnel device;
  // without a device nothing changes.
  virtual void set_kernel_exit_writer(bool on) = 0;
  // Points the applied DNS at `servers` (see hostnet::repoint_dns).
  virtual std::expected<void, HostNetError> repoint_dns(const std::vector<core::IpAddress>& servers,
                                                        const std::string& state_dir) = 0;

  // The session's tunnel. open_tunnel opens qorvd0 with the engine, writes
  // the adapter record, brings the link up with `mtu` and sets the
  // addresses (v4 as /32, v6 as /128 when given); it gives the interface
  // index. A failure leaves no device and no adapter record behind.
  virtual std::expected<std::uint64_t, proto::ReasonCode> open_tunnel(const core::IpAddress& v4,
                                                                      const std::optional<core::IpAddress>& v6,
                                                                      std::uint32_t mtu) = 0;
  // The device the mesh kept open gets a new session: the link comes up
  // with `mtu` and takes the addresses as open_tunnel sets them; it gives
  // the interface index. A failure gives the step's code.
  virtual std::expected<std::uint64_t, proto::ReasonCode> readdress_tunnel(
      const core::IpAddress& v4, const std::optional<core::IpAddress>& v6, std::uint32_t mtu) = 0;
  // Flushes the tunnel addresses and leaves the device open (for the mesh).
  virtual void flush_tunnel_addresses() = 0;
  // Flushes the tunnel addresses, closes the device and removes the adapter
  // record; nothing when no device is open.
  virtual void close_tunnel() = 0;
  // qorvd0 for the mesh while no session runs: the device with the engine,
  // the adapter record, the link up with `mtu` and no addresses (the mesh
  // sets its own). Fails when a device is already open.
  virtual std::expected<void, proto::ReasonCode> open_mesh_tunnel(std::uint32_t mtu) {
    (void)mtu;
    return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
  }
  // Why the open tunnel device no longer carries anything: the interface
  // is gone, or the engine stopped on a fatal error. None while it works,
  // and without an open device.
  virtual std::optional<std::string> tunnel_lost() { return std::nullopt; }
  // The MTU the tunnel interface carries now; none without one.
  virtual std::optional<std::uint32_t> tunnel_mtu() { return std::nullopt; }
  // Renders the route-mark table again for the installed routes.
  virtual std::expected<void, HostNetError> reapply_route_marks(const hostnet::RoutePlan& plan,
                                                                hostnet::ExitServing exit) {
    (void)plan;
    (void)exit;
    return {};
  }
  // Whether control-plane sockets must carry the bypass mark.
  virtual void set_bypass_active(bool active) = 0;
  // The session's policy routing.
  virtual std::expected<hostnet::Underlay, HostNetError> install_routes(const hostnet::RoutePlan& plan,
                                                                       hostnet::ExitServing exit) = 0;
  virtual std::expected<void, HostNetError> clear_routes() = 0;
  // The session's DNS; restore_dns puts back the snapshot apply_dns took.
  virtual std::expected<hostnet::DnsBackend, HostNetError> apply_dns(const std::vector<core::IpAddress>& servers,
                                                                     const std::string& state_dir) = 0;
  virtual std::expected<void, HostNetError> restore_dns(const std::string& state_dir) = 0;

  // Watchers. The network watcher reads the cells of `links` and reports
  // through its callbacks.
  virtual std::expected<std::unique_ptr<Watcher>, HostNetError> start_network_watcher(
      hostnet::NetworkWatcherLinks links) = 0;
  // The integrity watch thread calls `wake` once netlink events settle.
  virtual std::expected<std::unique_ptr<Watcher>, HostNetError> start_integrity_watcher(std::function<void()> wake) = 0;
  virtual std::expected<std::unique_ptr<Watcher>, HostNetError> start_integrity_worker(IntegrityWorkerLinks links) = 0;
  // The underlay route towards `destination` (the IPv4 probe address when
  // none); none when the lookup fails.
  virtual std::optional<hostnet::UnderlayRoute> lookup_underlay(const std::optional<core::IpAddress>& destination) = 0;
};

// The host network control of this machine and the engine of the tunnel
// device it opens. The routing it installs sets `bypass` (its underlay, and
// whether it is active).
struct LinuxHostParts {
  std::shared_ptr<HostNetwork> net;
  std::shared_ptr<TunnelEngine> engine;
  // The memory of the tables `net` applies (its integrity worker shares it).
  std::shared_ptr<hostnet::AppliedTables> tables;
};
LinuxHostParts make_linux_host_network(std::shared_ptr<hostnet::BindState> bypass);

}  // namespace qorv::service::session
