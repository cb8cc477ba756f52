/*
 * Carries out the session's host network and tunnel engine on Linux. A single LinuxTunnelSlot is
 * shared between LinuxHostNetwork, which opens, readdresses and closes the tunnel device, and
 * LinuxTunnelEngine, which configures and reads the engine inside that device; both take the
 * slot's mutex. Most other host-network methods forward to the host-network and exit-NAT libraries
 * and wrap their errors in a HostNetError through lift. make_linux_host_network builds both
 * objects around one slot and one AppliedTables. The tables and the routing bypass are also handed
 * to the integrity worker that start_integrity_worker starts.
 */
#include "session/host_network.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>

#include "qorv-hostnet/guard.hpp"
#include "qorv-hostnet/integrity.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/nft.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "qorv-hostnet/recovery.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/event_poll.hpp"
#include "session/integrity_worker.hpp"
#include "tunnel/exit_writer.hpp"
#include "tunnel/tunnel_device.hpp"

namespace qorv::service::session {

// Each factory pairs a Kind with the library error it holds.
HostNetError HostNetError::from(hostnet::FirewallError e) { return {Kind::Firewall, std::move(e)}; }
HostNetError HostNetError::from(hostnet::RecoveryError e) { return {Kind::Recovery, std::move(e)}; }
// This holds the same FirewallError type as Kind::Firewall; only the kind tells them apart, and
// text reads it.
HostNetError HostNetError::boot_guard_marker(hostnet::FirewallError e) { return {Kind::BootGuardMarker, std::move(e)}; }
HostNetError HostNetError::mode_not_armable() { return {Kind::ModeNotArmable, std::monostate{}}; }
HostNetError HostNetError::from(hostnet::WatcherStartError e) { return {Kind::Watcher, std::move(e)}; }
HostNetError HostNetError::from(exitnat::ExitNatError e) { return {Kind::ExitNat, std::move(e)}; }
HostNetError HostNetError::from(hostnet::DnsError e) { return {Kind::Dns, std::move(e)}; }
HostNetError HostNetError::from(hostnet::RoutingError e) { return {Kind::Routing, std::move(e)}; }

std::string HostNetError::text() const {
  // A boot-guard marker error is reported through its cause_text rather than its text.
  if (const auto* marker = std::get_if<hostnet::FirewallError>(&detail); marker && kind == Kind::BootGuardMarker)
    return marker->cause_text();
  struct Text {
    std::string operator()(std::monostate) const { return "arming needs the idle or tunnel mode"; }
    std::string operator()(const hostnet::FirewallError& e) const { return e.text(); }
    std::string operator()(const hostnet::RecoveryError& e) const { return e.text(); }
    std::string operator()(const hostnet::WatcherStartError& e) const { return e.text(); }
    std::string operator()(const exitnat::ExitNatError& e) const { return e.text(); }
    std::string operator()(const hostnet::DnsError& e) const { return e.text(); }
    std::string operator()(const hostnet::RoutingError& e) const { return e.text(); }
  };
  return std::visit(Text{}, detail);
}

// The value is copied out under the host state's lock, so the caller reads it without holding the
// lock.
hostnet::ExitServing read_exit_serving(HostState& state) {
  std::lock_guard l(state.mu);
  return state.exit_serving;
}

// Only the idle and tunnel modes give a config; only the tunnel mode sets the tunnel index. Any
// other mode gives none, which arm_kill_switch turns into mode_not_armable.
std::optional<hostnet::KillSwitchConfig> kill_switch_config(const KillSwitchMode& mode) {
  hostnet::KillSwitchConfig config;
  if (auto* idle = std::get_if<KillSwitchIdle>(&mode)) {
    config.allow_local_network = idle->allow_local_network;
    config.block_ipv6 = idle->block_ipv6;
  } else if (auto* tunnel = std::get_if<KillSwitchTunnel>(&mode)) {
    config.tunnel = tunnel->tunnel_index;
    config.allow_local_network = tunnel->allow_local_network;
    config.block_ipv6 = tunnel->block_ipv6;
  } else {
    return std::nullopt;
  }
  return config;
}

namespace {

// The library's result with its error kept inside a HostNetError.
template <typename T, typename E>
std::expected<T, HostNetError> lift(std::expected<T, E> r) {
  // The overload of HostNetError::from that matches E picks the kind. A void result keeps only
  // success.
  if (!r) return std::unexpected(HostNetError::from(std::move(r.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// A watcher thread of the host-network library behind the session's
// Watcher interface.
class ThreadWatcher final : public Watcher {
 public:
  // Stopping the watcher stops its thread.
  explicit ThreadWatcher(hostnet::StoppableThread thread) : thread_(std::move(thread)) {}
  void stop() override { thread_.stop(); }

 private:
  hostnet::StoppableThread thread_;
};

std::expected<std::unique_ptr<Watcher>, HostNetError> watcher(
    std::expected<hostnet::StoppableThread, hostnet::WatcherStartError> started) {
  // A thread that failed to start becomes a Watcher error.
  if (!started) return std::unexpected(HostNetError::from(std::move(started.error())));
  return std::make_unique<ThreadWatcher>(std::move(*started));
}

// The log target of the tunnel messages here.
constexpr std::string_view kTunnelTarget = "qorv_service::session::linux::tunnel";

// The open tunnel device, shared by the host plumbing that opens and closes
// it and the engine side that configures and reads the engine inside it.
struct LinuxTunnelSlot {
  std::mutex mu;
  // Empty while no tunnel is open. open_tunnel and open_mesh_tunnel refuse to replace it.
  std::unique_ptr<tunnel::TunnelDevice> device;

  // The open device's engine; null without one.
  std::shared_ptr<quantum::device::DeviceHandle> engine() {
    // The engine pointer is copied out under the lock, so the caller may use it after the lock is
    // released.
    std::lock_guard lock(mu);
    if (!device || !device->device) return nullptr;
    return device->device->engine();
  }
};

class LinuxTunnelEngine final : public TunnelEngine {
 public:
  explicit LinuxTunnelEngine(std::shared_ptr<LinuxTunnelSlot> slot) : slot_(std::move(slot)) {}

  std::expected<void, quantum::device::DeviceError> set_engine_config(std::string_view text) override {
    using quantum::device::DeviceError, quantum::device::DeviceErrorKind;
    std::lock_guard lock(slot_->mu);
    // The lock is held across set_config, so close_tunnel cannot take the device away while the
    // config is being written. A nonzero return becomes an OS error of kind SetRequest.
    if (!slot_->device || !slot_->device->device) return std::unexpected(DeviceError::value(DeviceErrorKind::NoDevice));
    if (int err = slot_->device->device->set_config(text); err != 0)
      return std::unexpected(DeviceError::os(DeviceErrorKind::SetRequest, err));
    return {};
  }
  // The reply states the handshake on the wall clock the engine keeps,
  // the system's.
  std::optional<std::chrono::nanoseconds> session_handshake_age() override {
    // No status, no session peer, or a zero handshake time gives no age. For example, a handshake
    // at 1000 s + 500000000 ns read at 1010 s gives 9.5 s.
    auto status = read_engine_status(*this);
    const auto* peer = status ? session_peer(*status) : nullptr;
    if (!peer || !peer->last_handshake || peer->last_handshake->sec == 0) return std::nullopt;
    const std::chrono::nanoseconds at =
        std::chrono::seconds(peer->last_handshake->sec) + std::chrono::nanoseconds(peer->last_handshake->nsec);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A handshake stamped later than the system clock gives no age rather than a negative one.
    if (at > now) return std::nullopt;
    return now - at;
  }
  std::optional<core::SecretText> engine_get_reply() override {
    // The status is written outside the slot lock, on the copied engine pointer.
    auto engine = slot_->engine();
    if (!engine) return std::nullopt;
    return quantum::device::engine_write_status(*engine);
  }
  std::shared_ptr<quantum::device::DeviceHandle> engine_handle() override { return slot_->engine(); }

 private:
  std::shared_ptr<LinuxTunnelSlot> slot_;
};

class LinuxHostNetwork final : public HostNetwork {
 public:
  LinuxHostNetwork(std::shared_ptr<LinuxTunnelSlot> slot, std::shared_ptr<hostnet::AppliedTables> tables,
                   std::shared_ptr<hostnet::BindState> bypass)
      : slot_(std::move(slot)), tables_(std::move(tables)), bypass_(std::move(bypass)) {}
  // Closing on destruction leaves no tunnel device behind. A second call does nothing.
  ~LinuxHostNetwork() override { close_tunnel(); }

  std::expected<std::uint64_t, proto::ReasonCode> open_tunnel(const core::IpAddress& v4,
                                                              const std::optional<core::IpAddress>& v6,
                                                              std::uint32_t mtu) override {
    std::lock_guard lock(slot_->mu);
    // An open device is refused with NeAdapterCreateFailed.
    if (slot_->device) return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
    auto opened = tunnel::open_tunnel_device();
    if (!opened) return std::unexpected(opened.error());
    auto index = hostnet::read_tunnel_ifindex();
    bool ok = index.has_value();
    if (ok) {
      // A failed adapter record is only logged here, and the tunnel opens anyway.
      if (auto w = hostnet::write_adapter_record(*index); !w)
        QORV_ERROR(kTunnelTarget, "writing the adapter record failed", {"error", w.error().message()});
      ok = tunnel::set_tunnel_link_up(mtu) && tunnel::set_tunnel_addresses(v4, v6);
    }
    // Any failure after the device opened closes it and clears the record, and reports
    // NeSettingsRejected whatever the cause. The slot is filled only on success.
    if (!ok) {
      QORV_ERROR(kTunnelTarget, "configuring the tunnel interface failed");
      tunnel::close_tunnel_device(std::move(*opened));
      remove_record();
      return std::unexpected(proto::ReasonCode::NeSettingsRejected);
    }
    slot_->device = std::move(*opened);
    return *index;
  }
  std::expected<std::uint64_t, proto::ReasonCode> readdress_tunnel(const core::IpAddress& v4,
                                                                  const std::optional<core::IpAddress>& v6,
                                                                  std::uint32_t mtu) override {
    std::lock_guard lock(slot_->mu);
    // Readdressing works only on an open device. It keeps the device and reapplies the MTU and
    // addresses, passing each step's reason code through.
    if (!slot_->device) return std::unexpected(proto::ReasonCode::NeNoTunFd);
    auto index = hostnet::read_tunnel_ifindex();
    if (!index) return std::unexpected(index.error());
    if (auto up = tunnel::set_tunnel_link_up(mtu); !up) return std::unexpected(up.error());
    if (auto set = tunnel::set_tunnel_addresses(v4, v6); !set) return std::unexpected(set.error());
    return *index;
  }
  void flush_tunnel_addresses() override {
    std::lock_guard lock(slot_->mu);
    if (slot_->device) tunnel::flush_tunnel_addresses();
  }
  // The mesh tunnel gets no addresses here. Unlike open_tunnel, a failed adapter record ends the
  // open, and every failure closes the device before returning.
  std::expected<void, proto::ReasonCode> open_mesh_tunnel(std::uint32_t mtu) override {
    std::lock_guard lock(slot_->mu);
    if (slot_->device) return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
    auto opened = tunnel::open_tunnel_device();
    if (!opened) return std::unexpected(opened.error());
    auto index = hostnet::read_tunnel_ifindex();
    if (!index) {
      tunnel::close_tunnel_device(std::move(*opened));
      return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
    }
    if (auto w = hostnet::write_adapter_record(*index); !w) {
      tunnel::close_tunnel_device(std::move(*opened));
      return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
    }
    if (auto up = tunnel::set_tunnel_link_up(mtu); !up) {
      tunnel::close_tunnel_device(std::move(*opened));
      remove_record();
      return std::unexpected(up.error());
    }
    slot_->device = std::move(*opened);
    return {};
  }
  std::optional<std::string> tunnel_lost() override {
    std::shared_ptr<quantum::device::DeviceHandle> engine;
    {
      std::lock_guard lock(slot_->mu);
      if (!slot_->device || !slot_->device->device) return std::nullopt;
      // The engine is copied under the lock, and its fault is read after the lock is released.
      engine = slot_->device->device->engine();
    }
    if (engine)
      if (auto fault = engine->fault()) return "the tunnel engine stopped: " + *fault;
    // A missing tunnel device gives no loss; a missing interface index counts as the interface
    // gone.
    if (!hostnet::read_tunnel_ifindex()) return std::string(hostnet::kTunnelInterface) + " is gone";
    return std::nullopt;
  }
  std::optional<std::uint32_t> tunnel_mtu() override {
    {
      std::lock_guard lock(slot_->mu);
      // The lock only confirms that a device is open; the MTU is then read from the interface by
      // name.
      if (!slot_->device) return std::nullopt;
    }
    auto mtu = quantum::device::tun_get_mtu(hostnet::kTunnelInterface);
    if (!mtu) return std::nullopt;
    return static_cast<std::uint32_t>(*mtu);
  }
  std::expected<void, HostNetError> reapply_route_marks(const hostnet::RoutePlan& plan,
                                                        hostnet::ExitServing exit) override {
    auto r = hostnet::reapply_route_marks(*tables_, plan, exit);
    if (!r) return std::unexpected(HostNetError::from(std::move(r.error())));
    return {};
  }
  void close_tunnel() override {
    std::lock_guard lock(slot_->mu);
    // Addresses are flushed, then the device is closed, then the adapter record is removed. The
    // slot is left empty, so a later open can proceed.
    if (!slot_->device) return;
    tunnel::flush_tunnel_addresses();
    tunnel::close_tunnel_device(std::move(slot_->device));
    remove_record();
  }
  // The result of switching the bypass is discarded.
  void set_bypass_active(bool active) override { (void)bypass_->set_active(active); }
  std::expected<hostnet::Underlay, HostNetError> install_routes(const hostnet::RoutePlan& plan,
                                                               hostnet::ExitServing exit) override {
    auto installed = hostnet::install_policy_routing(*tables_, plan, exit);
    // The daemon's own connections leave beside the tunnel through these
    // uplinks; without them no control-plane request gets out while it is up.
    if (installed) bypass_->set_underlay(*installed);
    return lift(std::move(installed));
  }
  // The bypass loses its underlay before the tables are cleared, even when clearing fails.
  std::expected<void, HostNetError> clear_routes() override {
    bypass_->set_underlay(std::nullopt);
    if (auto r = hostnet::clear_policy_routing(*tables_); !r)
      return std::unexpected(HostNetError::from(std::move(r.error())));
    return {};
  }
  std::expected<hostnet::DnsBackend, HostNetError> apply_dns(const std::vector<core::IpAddress>& servers,
                                                             const std::string& state_dir) override {
    return lift(hostnet::apply_linux_dns(servers, state_dir));
  }
  std::expected<void, HostNetError> restore_dns(const std::string& state_dir) override {
    return lift(hostnet::restore_dns(state_dir));
  }

  std::expected<void, HostNetError> arm_kill_switch(const KillSwitchMode& mode, hostnet::ExitServing exit) override {
    auto config = kill_switch_config(mode);
    if (!config) return std::unexpected(HostNetError::mode_not_armable());
    return lift(hostnet::arm_kill_switch(*tables_, *config, exit));
  }
  std::expected<void, HostNetError> disarm_kill_switch() override {
    return lift(hostnet::disarm_kill_switch(*tables_));
  }
  std::expected<void, HostNetError> apply_guard_table() override { return lift(hostnet::apply_guard_table(*tables_)); }
  std::expected<void, HostNetError> remove_guard_table() override {
    return lift(hostnet::remove_guard_table(*tables_));
  }
  std::expected<void, HostNetError> remove_boot_guard_marker(const std::string& state_dir) override {
    if (auto r = hostnet::remove_boot_guard_marker(state_dir); !r)
      return std::unexpected(HostNetError::boot_guard_marker(r.error()));
    return {};
  }
  std::expected<hostnet::RecoveryOutcome, HostNetError> reset_firewall_tables(const std::string& state_dir) override {
    return lift(hostnet::reset_firewall_tables(*tables_, state_dir));
  }
  std::expected<hostnet::RecoveryOutcome, HostNetError> recover_dns(const std::string& state_dir) override {
    return lift(hostnet::recover_dns(state_dir));
  }
  std::expected<hostnet::RecoveryOutcome, HostNetError> recover_routes() override {
    return lift(hostnet::recover_routes(*tables_));
  }
  std::expected<hostnet::RecoveryOutcome, HostNetError> remove_tunnel_adapter() override {
    return lift(hostnet::remove_tunnel_adapter());
  }
  std::expected<void, HostNetError> clear_exit_nat() override {
    // Forwarding is given back even when the clean-up failed: the saved
    // value is the host's own.
    auto cleared = lift(exitnat::exitnat_clear());
    auto restored = lift(exitnat::exitnat_restore_forwarding());
    // Both steps always run. The clean-up error is returned first, then the restore's result.
    return cleared ? restored : cleared;
  }
  void remove_mesh_routes() override {
    // Each step's failure is ignored, so a missing rule or route does not stop the rest.
    hostnet::delete_mesh_rules();
    (void)core::run_host_tool_checked(
        "ip", {"-4", "route", "del", std::string(exitnat::kMeshV4), "dev", std::string(hostnet::kTunnelInterface)});
    (void)core::run_host_tool_checked(
        "ip", {"-6", "route", "del", std::string(exitnat::kMeshV6), "dev", std::string(hostnet::kTunnelInterface)});
  }
  void revert_tunnel_dns() override {
    (void)core::run_host_tool_checked("resolvectl", {"revert", std::string(hostnet::kTunnelInterface)});
  }
  void set_kernel_exit_writer(bool on) override {
    // Without an open device, nothing changes.
    if (slot_->device) tunnel::set_kernel_exit_writer(*slot_->device, on);
  }
  std::expected<void, HostNetError> repoint_dns(const std::vector<core::IpAddress>& servers,
                                                const std::string& state_dir) override {
    return lift(hostnet::repoint_dns(servers, state_dir));
  }
  std::expected<std::unique_ptr<Watcher>, HostNetError> start_network_watcher(
      hostnet::NetworkWatcherLinks links) override {
    return watcher(hostnet::start_network_watcher(std::move(links)));
  }
  std::expected<std::unique_ptr<Watcher>, HostNetError> start_integrity_watcher(std::function<void()> wake) override {
    return watcher(hostnet::start_integrity_watch(std::move(wake)));
  }
  std::expected<std::unique_ptr<Watcher>, HostNetError> start_integrity_worker(IntegrityWorkerLinks links) override {
    // The worker gets this host network's tables and bypass, so its checks see the state that the
    // routing and kill switch applied.
    links.tables = tables_;
    links.bypass = bypass_;
    // The thread's function holds the worker's shared pointer, which keeps the worker alive while
    // the thread runs it.
    auto worker = std::make_shared<IntegrityWorker>(std::move(links));
    return watcher(hostnet::StoppableThread::start(
        "qorv-integrity", "the integrity worker", [worker](const std::atomic<bool>& stop) { worker->run(stop); }));
  }
  std::optional<hostnet::UnderlayRoute> lookup_underlay(const std::optional<core::IpAddress>& destination) override {
    // The underlay route is looked up with nothing given for the second argument.
    return hostnet::lookup_underlay_route(destination, std::nullopt);
  }

 private:
  // A failure to remove the record is only logged; the caller's result does not change.
  static void remove_record() {
    if (auto r = hostnet::remove_adapter_record(); !r)
      QORV_ERROR(kTunnelTarget, "clearing the adapter record failed", {"error", r.error().message()});
  }

  std::shared_ptr<LinuxTunnelSlot> slot_;
  // The memory of the tables this host network applied; shared with its
  // integrity worker.
  std::shared_ptr<hostnet::AppliedTables> tables_;
  // The routing bypass its routing sets; shared with its integrity worker.
  std::shared_ptr<hostnet::BindState> bypass_;
};

}  // namespace

// The tunnel engine and the host network share the slot, and the tables are also returned to the
// caller.
LinuxHostParts make_linux_host_network(std::shared_ptr<hostnet::BindState> bypass) {
  auto slot = std::make_shared<LinuxTunnelSlot>();
  auto tables = std::make_shared<hostnet::AppliedTables>();
  return {std::make_shared<LinuxHostNetwork>(slot, tables, std::move(bypass)), std::make_shared<LinuxTunnelEngine>(slot),
          tables};
}

}  // namespace qorv::service::session
