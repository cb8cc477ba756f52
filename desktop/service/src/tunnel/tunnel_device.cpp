/*
 * Opens the tunnel engine on a new qorvd0, sets its MTU and addresses through `ip`, and tears it
 * all down again. QuantumDevice wraps the engine's handle; when the last holder drops it, the
 * destructor waits for the engine's workers and the interface to go. An exit-egress hook set on
 * the device is wrapped in EngineEgress and handed to the engine's data path. Teardown runs in a
 * fixed order: the exit writer stops while the device is still held, then the device reference is
 * dropped, then any worker threads are joined.
 */
#include "tunnel/tunnel_device.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "qorv-core/text.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/adapter.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/device.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::tunnel {

namespace {

using hostnet::kTunnelInterface;

constexpr std::string_view kLogTarget = "qorv_service::tunnel";

std::string ifname_text() { return std::string(kTunnelInterface); }

// The engine's exit-egress hook passing packets on to the device holder's.
class EngineEgress final : public quantum::device::ExitEgressHook {
 public:
  explicit EngineEgress(std::shared_ptr<tunnel::ExitEgressHook> hook) : hook_(std::move(hook)) {}
  // The engine's first argument is dropped, so the device holder's hook sees only the packet
  // bytes.
  void send_exit(std::uint32_t, std::span<const std::uint8_t> packet) override { hook_->egress(packet); }

 private:
  std::shared_ptr<tunnel::ExitEgressHook> hook_;
};

// The tunnel engine's device behind the interface code's view of it.
class QuantumDevice final : public TunnelEngineDevice {
 public:
  QuantumDevice(std::shared_ptr<quantum::device::DeviceHandle> handle, std::string ifname)
      : handle_(std::move(handle)), ifname_(std::move(ifname)) {}
  ~QuantumDevice() override {
    // Read before the reset, because only the last holder waits. The weak lock is taken now so the
    // wait can see the engine's workers free the device after this handle is gone.
    const bool last = handle_.use_count() == 1;
    std::weak_ptr<quantum::device::DeviceLock> lock = handle_->weak_lock();
    handle_.reset();
    if (!last) return;
    // The engine's workers hold the device until they leave their loops
    // and then free it with its TUN queue; waiting for that (and for the
    // interface to go) is the join, so a new open right after a close does
    // not find qorvd0 still there.
    const std::string sys = "/sys/class/net/" + ifname_;
    auto gone = [&] {
      struct stat st{};
      return lock.expired() && ::stat(sys.c_str(), &st) != 0;
    };
    // At most 500 checks 10 ms apart, about 5 s. The loop leaves early once the lock has expired
    // and /sys/class/net/qorvd0 no longer stats.
    for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone()) QORV_WARN(kLogTarget, "the tunnel engine's workers did not end within 5 s");
  }

  int set_config(std::string_view text) override {
    // The engine's result is cast to int: 0 on success, otherwise an errno value.
    return static_cast<int>(quantum::device::engine_set_config(*handle_, text));
  }
  void close() override { handle_->close(); }
  void set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook) override {
    // The lock serialises replacements, so the kept hook_ and the one the engine holds stay the
    // same.
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
    // The engine's data path hands the exit-bound packets of the peers this
    // device serves to the hook; a stand-in data path has no such packets.
    auto guard = handle_->lock()->read();
    auto* path = dynamic_cast<quantum::device::EngineDataPath*>(guard->data_path.get());
    if (!path) return;
    // A null hook clears the engine's hook rather than wrapping null in an EngineEgress.
    path->set_exit_egress_hook(hook_ ? std::make_shared<EngineEgress>(hook_) : nullptr);
  }
  std::shared_ptr<quantum::device::DeviceHandle> engine() const override { return handle_; }

 private:
  std::shared_ptr<quantum::device::DeviceHandle> handle_;
  std::string ifname_;
  std::mutex hook_mu_;
  std::shared_ptr<ExitEgressHook> hook_;
};

}  // namespace

// Weak, so that a test program's construction, when the program links one,
// is the one that counts.
[[gnu::weak]] DeviceFactory device_factory() { return {}; }

DeviceStartResult open_engine_device(std::string_view ifname, unsigned workers) {
  quantum::device::DeviceConfig config;
  config.worker_count = workers;
  auto handle = quantum::device::DeviceHandle::create(ifname, config);
  if (!handle) return std::unexpected(std::move(handle.error()));
  DeviceStart start;
  start.device = std::make_shared<QuantumDevice>(std::move(*handle), std::string(ifname));
  return start;
}

std::expected<std::unique_ptr<TunnelDevice>, ReasonCode> open_tunnel_device() {
  // Any interface already holding the tunnel name makes the open fail, rather than the code taking
  // it over.
  if (hostnet::read_tunnel_ifindex()) {
    QORV_ERROR(kLogTarget, "refusing to open the tunnel device: an interface with this name already exists");
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  const DeviceFactory factory = device_factory();
  // An empty factory falls back to the engine's own construction.
  auto started = factory ? factory(kTunnelInterface, kTunnelWorkers) : open_engine_device(kTunnelInterface, kTunnelWorkers);
  if (!started) {
    QORV_ERROR(kLogTarget, "creating the linux tun device failed", {"error", started.error().debug()});
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  auto device = std::make_unique<TunnelDevice>();
  device->device = std::move(started->device);
  device->workers = std::move(started->workers);
  // The text ends in an empty line, as set_config requires. On failure the device is closed and
  // stopped before the error returns, so no workers outlive the dropped TunnelDevice.
  if (int err = device->device->set_config("fwmark=" + std::to_string(hostnet::kBypassMark) + "\n\n"); err != 0) {
    QORV_ERROR(kLogTarget, "setting the bypass fwmark on the tunnel device failed", {"errno", err});
    device->device->close();
    stop_tunnel_device(*device);
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  }
  return device;
}

std::expected<void, ReasonCode> set_tunnel_link_up(std::uint32_t mtu) {
  // MTU and up go in one `ip` call; any failure of the tool gives NeAdapterCreateFailed.
  if (!core::run_host_tool_checked("ip", {"link", "set", "dev", ifname_text(), "mtu", std::to_string(mtu), "up"}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  return {};
}

std::expected<void, ReasonCode> set_tunnel_addresses(const core::IpAddress& v4,
                                                     const std::optional<core::IpAddress>& v6) {
  if (!core::run_host_tool_checked("ip", {"addr", "replace", v4.to_string() + "/32", "dev", ifname_text()}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  // With IPv6 disabled on qorvd0, the v6 address is skipped without an error.
  if (v6 && ipv6_enabled_on_tunnel() && !core::run_host_tool_checked(
                "ip", {"-6", "addr", "replace", v6->to_string() + "/128", "dev", ifname_text(), "nodad"}))
    return std::unexpected(ReasonCode::NeAdapterCreateFailed);
  return {};
}

bool ipv6_enabled_on_tunnel() {
  std::ifstream f("/proc/sys/net/ipv6/conf/" + ifname_text() + "/disable_ipv6");
  std::string text;
  // A missing or unreadable file reads as disabled; the line is trimmed before it is compared.
  return f && std::getline(f, text) && core::trim(text) == "0";
}

// A failed flush is ignored.
void flush_tunnel_addresses() { (void)core::run_host_tool_checked("ip", {"addr", "flush", "dev", ifname_text()}); }

void stop_exit_writer(TunnelDevice& device) {
  std::lock_guard lock(device.exit_writer_mu);
  if (!device.exit_writer) return;
  // The hook is removed first so the engine stops queueing packets; join then closes the queue and
  // waits for the writer.
  if (device.device) device.device->set_exit_egress_hook(nullptr);
  if (device.exit_writer->join) device.exit_writer->join();
  device.exit_writer.reset();
}

void stop_tunnel_device(TunnelDevice& device) {
  // Nothing held means nothing to stop. The exit writer must stop before the reset, because it
  // uses device.device to remove the hook.
  if (!device.device && device.workers.empty()) return;
  stop_exit_writer(device);
  device.device.reset();
  for (auto& w : device.workers) {
    // Joining stops at the first thread that is not joinable.
    if (!w.joinable()) break;
    w.join();
  }
  device.workers.clear();
}

void close_tunnel_device(std::unique_ptr<TunnelDevice> device) {
  if (device) stop_tunnel_device(*device);
}

void close_tunnel_device_opt(std::unique_ptr<TunnelDevice>& device) {
  if (!device) return;
  // The caller's pointer is moved from, so it is left empty.
  close_tunnel_device(std::move(device));
}

}  // namespace qorv::service::tunnel
