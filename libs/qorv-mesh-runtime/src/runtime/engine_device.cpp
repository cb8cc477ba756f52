/*
 * Implements MeshDevice on a shared device handle, each method forwarding to the matching device
 * operation. engine_mesh_device is how the runtime gets one, as a plain MeshDevice. The handle
 * stays alive as long as this object does.
 */
#include "qorv-mesh-runtime/runtime/engine_device.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "quorvane-quantum/device/device.hpp"
#include "quorvane-quantum/device/operations.hpp"

namespace qorv::mesh {

namespace {

namespace qd = quantum::device;

class EngineMeshDevice final : public MeshDevice {
 public:
  explicit EngineMeshDevice(std::shared_ptr<qd::DeviceHandle> handle) : handle_(std::move(handle)) {}

  std::uint32_t set_config(std::string_view text) override { return qd::engine_set_config(*handle_, text); }

  void set_peer_mesh_mode(const Key& key, MeshScope mode) override {
    qd::device_set_peer_mesh_mode(*handle_, key.bytes, mode);
  }

  void set_mesh_ipv4(const std::optional<MeshAddr>& addr) override {
    std::optional<std::array<std::uint8_t, 4>> octets;
    // An empty address clears the mesh IPv4; otherwise its four octets are copied in.
    if (addr) std::memcpy(octets.emplace().data(), addr->octets().data(), 4);
    qd::device_set_mesh_ipv4(*handle_, octets);
  }

  bool send_udp(const SocketAddr& to, std::span<const std::uint8_t> datagram) override {
    return qd::device_send_udp(*handle_, to, datagram);
  }

  bool send_packet(std::span<const std::uint8_t> packet) override { return qd::device_send_packet(*handle_, packet); }

  bool write_tun(std::span<const std::uint8_t> packet) override { return qd::device_write_tun(*handle_, {packet}); }

  std::vector<MeshPeerSeen> list_mesh_peers() override {
    std::vector<MeshPeerSeen> out;
    // Durations become whole milliseconds, truncated toward zero, with negatives clamped to 0:
    // 1,500,000 ns gives 1 and -2 ms gives 0; an unknown duration stays unknown.
    auto ms = [](const std::optional<std::chrono::nanoseconds>& d) -> std::optional<std::int64_t> {
      if (!d) return std::nullopt;
      return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
    };
    for (const auto& p : qd::device_list_mesh_peers(*handle_)) {
      MeshPeerSeen seen;
      seen.key.bytes = p.public_key;
      seen.received_ms_ago = ms(p.since_last_received);
      seen.direct_ms_ago = ms(p.since_last_direct);
      seen.endpoint = p.endpoint;
      out.push_back(seen);
    }
    return out;
  }

  // Holds the device's read lock while scanning; a device with no peers counts as true.
  bool only_mesh_peers() override {
    auto device = handle_->lock()->read();
    for (const auto& [id, peer] : device->peers)
      if (id.identity != qd::PeerIdentity::Mesh) return false;
    return true;
  }

 private:
  std::shared_ptr<qd::DeviceHandle> handle_;
};

}  // namespace

std::unique_ptr<MeshDevice> engine_mesh_device(std::shared_ptr<quantum::device::DeviceHandle> handle) {
  return std::make_unique<EngineMeshDevice>(std::move(handle));
}

}  // namespace qorv::mesh
