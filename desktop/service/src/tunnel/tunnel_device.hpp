// The tunnel interface qorvd0: the tunnel engine opened on a new TUN
// device, and its MTU and addresses set through `ip`. An existing qorvd0 is
// never adopted. The adapter record and the interface's index are host
// state that qorvctl reads as well (qorv-hostnet/adapter.hpp).
//
// The engine is reached through TunnelEngineDevice, the few services the
// interface code needs of it; the device is built by the tunnel engine
// (quorvane-quantum); only test programs can install another construction.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/thread.hpp"
#include "qorv-hostnet/ip_prefix.hpp"
#include "qorv-proto/reason_code.hpp"
#include "quorvane-quantum/device/event_poll.hpp"

namespace qorv::quantum::device {
class DeviceHandle;
}

namespace qorv::service::tunnel {

inline constexpr unsigned kTunnelWorkers = 2;

// Receives the exit-bound IP packets that mesh members send through this
// device.
class ExitEgressHook {
 public:
  virtual ~ExitEgressHook() = default;
  virtual void egress(std::span<const std::uint8_t> packet) = 0;
};

// The running engine as the interface code holds it. The last holder
// releasing its reference closes the device (its destructor runs close()).
class TunnelEngineDevice {
 public:
  virtual ~TunnelEngineDevice() = default;
  // Applies configuration text (key=value lines ended by an empty line);
  // 0 or an errno value.
  virtual int set_config(std::string_view text) = 0;
  // Marks the device closing and wakes its workers; idempotent.
  virtual void close() = 0;
  // Replaces the exit-egress hook atomically (null removes it).
  virtual void set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook) = 0;
  // The engine's own handle, for configuring peers; none for stand-ins.
  virtual std::shared_ptr<quantum::device::DeviceHandle> engine() const { return nullptr; }
};

using DeviceHandle = std::shared_ptr<TunnelEngineDevice>;

struct DeviceStart {
  DeviceHandle device;
  std::vector<core::Thread> workers;  // in start order; empty when the engine keeps its own
};

using DeviceStartResult = std::expected<DeviceStart, quantum::device::DeviceError>;
// Builds the engine on a new TUN interface `ifname` with `workers`
// data-plane threads; the error is the engine's.
using DeviceFactory = std::function<DeviceStartResult(std::string_view ifname, unsigned workers)>;
// The construction open_tunnel_device uses; empty (the built-in one) unless
// a test program installed another.
DeviceFactory device_factory();
// The tunnel engine's construction (its workers are its own; `workers`
// stays empty and closing waits for them to end).
DeviceStartResult open_engine_device(std::string_view ifname, unsigned workers);

// The mesh's kernel exit writer as the device holder keeps it.
struct ExitWriter {
  std::function<void()> join;  // waits for the writer thread to end
};

struct TunnelDevice {
  DeviceHandle device;
  std::vector<core::Thread> workers;
  std::mutex exit_writer_mu;
  std::optional<ExitWriter> exit_writer;
};

using proto::ReasonCode;

std::expected<std::unique_ptr<TunnelDevice>, ReasonCode> open_tunnel_device();
std::expected<void, ReasonCode> set_tunnel_link_up(std::uint32_t mtu);
// v4 as /32; v6 as /128 without duplicate-address detection, and only
// while IPv6 is enabled on qorvd0.
std::expected<void, ReasonCode> set_tunnel_addresses(const core::IpAddress& v4,
                                                     const std::optional<core::IpAddress>& v6);
// qorvd0's "disable_ipv6" reads 0.
bool ipv6_enabled_on_tunnel();
void flush_tunnel_addresses();
// Removes the exit-egress hook and ends the exit writer (holding its lock).
void stop_exit_writer(TunnelDevice& device);
void stop_tunnel_device(TunnelDevice& device);
void close_tunnel_device(std::unique_ptr<TunnelDevice> device);
void close_tunnel_device_opt(std::unique_ptr<TunnelDevice>& device);

}  // namespace qorv::service::tunnel
