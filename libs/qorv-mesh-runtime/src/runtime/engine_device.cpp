#include "qorv-mesh-runtime/runtime/engine_device.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "quorvane-quantum/device/device.hpp"

namespace qorv::mesh {

namespace {

namespace qd = quantum::device;

class EngineMeshDevice final : public MeshDevice {
 public:
  explicit EngineMeshDevice(std::shared_ptr<qd::DeviceHandle> handle) : handle_(std::move(handle)) {}

  std::uint32_t set_config(std::string_view text) override { return qd::engine_set_config(*handle_, text); }

  // Mode changes are rare (admissions); taking the device exclusively is
  // what lets the workers see the table without a lock of their own.
  void set_peer_mesh_mode(const Key& key, MeshScope mode) override {
    handle_->lock()->write([&](qd::Device& d) {
      std::lock_guard lock(d.mesh_scope_mutex);
      const qd::PeerId id{qd::PeerIdentity::Mesh, key.bytes};
      // A member has no entry: the table holds only restricted peers.
      if (mode == MeshScope::Member)
        d.mesh_scope.erase(id);
      else
        d.mesh_scope[id] = mode;
    });
  }

  void set_mesh_ipv4(const std::optional<MeshAddr>& addr) override {
    std::uint32_t net = 0;
    if (addr) std::memcpy(&net, addr->octets().data(), 4);
    handle_->lock()->write([&](qd::Device& d) { d.mesh_ipv4.store(net); });
  }

  bool send_udp(const SocketAddr& to, std::span<const std::uint8_t> datagram) override {
    auto target = qd::SocketAddress::parse(to.to_string());
    if (!target) return false;
    sockaddr_storage sa{};
    const socklen_t len = target->to_sockaddr(sa);
    auto device = handle_->lock()->read();
    const int fd = target->ip.v6 ? device->listeners.mesh6.get() : device->listeners.mesh4.get();
    if (fd < 0) return false;
    return sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len) >= 0;
  }

 private:
  std::shared_ptr<qd::DeviceHandle> handle_;
};

}  // namespace

std::unique_ptr<MeshDevice> engine_mesh_device(std::shared_ptr<quantum::device::DeviceHandle> handle) {
  return std::make_unique<EngineMeshDevice>(std::move(handle));
}

}  // namespace qorv::mesh
