// What the mesh runtime, the mesh controller, exit serving and the carrier
// roads call on a running device besides the configuration text. Each takes
// the device's read guard for its duration (the mesh-mode change takes the
// device exclusively, so the workers read the scope table unlocked). None
// may be called from a hook: hooks run on workers that hold the guard, so
// a call from a worker is refused (logged, nothing done).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/device.hpp"

namespace qorv::quantum::device {

// Sends a packet the caller made as if the TUN interface had produced it,
// without source rewriting or the local-service step. False when the
// peer's tunnel did not take it: a packet over 9216 bytes, one whose
// destination no peer publishes, a peer without a tunnel, or a failed
// encryption. A packet taken while a handshake runs waits for it.
bool device_send_packet(DeviceHandle& handle, std::span<const std::uint8_t> packet);
// Writes the packets to the TUN interface; false when there is none, or
// when a write failed.
bool device_write_tun(DeviceHandle& handle, const std::vector<std::span<const std::uint8_t>>& packets);
// From the mesh listener of the destination's family; false when that
// socket is missing or the send failed.
bool device_send_udp(DeviceHandle& handle, const SocketAddress& to, std::span<const std::uint8_t> datagram);
// Member (no entry), device scope or cross-account; the flows remembered
// for a cross-account peer are forgotten unless it stays cross-account.
void device_set_peer_mesh_mode(DeviceHandle& handle, const Key32& key, MeshScope scope);
void device_set_mesh_ipv4(DeviceHandle& handle, std::optional<std::array<std::uint8_t, 4>> address);

struct MeshPeerRecord {
  Key32 public_key{};
  std::optional<std::chrono::nanoseconds> since_last_received;  // none: nothing received yet
  // The last datagram that did not come through the relay endpoint.
  std::optional<std::chrono::nanoseconds> since_last_direct;
  std::optional<SocketAddress> endpoint;  // the direct one; none while there is none
  std::uint64_t rx_data_bytes = 0;
  bool via_relay = false;
};
std::vector<MeshPeerRecord> device_list_mesh_peers(DeviceHandle& handle);

// The hooks; false when the device runs a data path without them.
bool device_set_local_service_hook(DeviceHandle& handle, std::shared_ptr<LocalServiceHook> hook);
bool device_set_datagram_hook(DeviceHandle& handle, std::shared_ptr<DatagramHook> hook);
bool device_set_exit_egress_hook(DeviceHandle& handle, std::shared_ptr<ExitEgressHook> hook);

}  // namespace qorv::quantum::device
