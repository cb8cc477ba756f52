/*
 * Entry points through which a device's owner acts on a running device via its handle: it can push
 * a packet into a peer's tunnel, write packets to the TUN queue, send raw UDP from a mesh
 * listener, change mesh state and install hooks on the engine data path. Every call first refuses
 * to run on a device worker. It then holds the device's read guard for the whole call; changing a
 * mesh scope takes the write guard instead. Calls that need the engine data path return false when
 * the device runs another data path.
 */
#include "quorvane-quantum/device/operations.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/offload.hpp"
#include "quorvane-quantum/device/packet.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/noise/timers.hpp"

namespace qorv::quantum::device {

namespace {

// Largest plaintext device_send_packet takes; its output buffer adds 64 bytes of room for
// encapsulation.
constexpr std::size_t kOperationsMaxPacket = 9216;
constexpr Instant kHandshakeTimeout = std::chrono::seconds(5);

// Null when the device's data path is absent or of another type.
EngineDataPath* engine_path(const Device& device) { return dynamic_cast<EngineDataPath*>(device.data_path.get()); }

// A hook runs on a worker that holds the device's read guard: an operation
// called from there would wait for a writer that waits for that worker.
// Hooks queue instead; a call from a worker is refused.
bool refused_on_worker(const char* operation) {
  if (!on_device_worker()) return false;
  QORV_ERROR("qorv::net::packet", "device operation called from a device worker (a hook?); refused",
             {"operation", operation});
  return true;
}

// Runs `set` on the device's engine data path; false when it runs another.
template <typename F>
bool with_engine_path(DeviceHandle& handle, F&& set) {
  if (refused_on_worker("set hook")) return false;
  // The read guard lives until return, so `set` runs under it.
  auto device = handle.lock()->read();
  auto* path = engine_path(*device);
  if (!path) return false;
  set(*path);
  return true;
}

}  // namespace

bool device_send_packet(DeviceHandle& handle, std::span<const std::uint8_t> packet) {
  // The size test comes first, so an oversized packet is refused without the worker check or its
  // log.
  if (packet.size() > kOperationsMaxPacket || refused_on_worker("send_packet")) return false;
  auto device = handle.lock()->read();
  auto dst = packet::destination_address(packet);
  if (!dst) return false;
  auto routes = device->routes();
  const RouteEntry* entry = routes ? route_lookup(*routes, *dst, device->mesh_identity_on()) : nullptr;
  if (!entry || !entry->peer) return false;
  Peer& peer = *entry->peer;
  // The peer's lock stays held through encapsulation and handle_encapsulation.
  std::lock_guard lock(peer.mutex);
  if (!peer.tunnel) return false;
  if (auto* path = engine_path(*device)) path->note_outbound_mesh_flow(*device, peer, packet);
  PeerTunnel& t = *peer.tunnel;
  // An initiation sent at t=0 is timed out by a send at t=5s or later, before this packet is
  // encapsulated.
  if (handshake_in_flight(t) && t.now() - t.handshake().current_initiation().sent >= kHandshakeTimeout)
    path_on_handshake_timeout(peer, t.now());
  // 9216 + 64 = 9280 bytes on the stack.
  std::array<std::uint8_t, kOperationsMaxPacket + 64> out;
  Encapsulation e = encapsulate_packet(peer, packet, out);
  handle_encapsulation(*device, peer, e, true);
  // True for Write and Done; handle_encapsulation has already run for every kind, Error included.
  return e.kind != Encapsulation::Kind::Error;
}

bool device_write_tun(DeviceHandle& handle, const std::vector<std::span<const std::uint8_t>>& packets) {
  if (refused_on_worker("write_tun")) return false;
  auto device = handle.lock()->read();
  if (!device->tun || !device->tun->queue) return false;
  bool all = true;
  // `write_packet` comes before `&& all`, so every packet is written even after one fails; the
  // result is false if any failed.
  for (auto p : packets) all = write_packet(*device->tun->queue, p) && all;
  return all;
}

bool device_send_udp(DeviceHandle& handle, const SocketAddress& to, std::span<const std::uint8_t> datagram) {
  if (refused_on_worker("send_udp")) return false;
  auto device = handle.lock()->read();
  // The listener matches the destination's family; a negative fd means that listener is not open.
  const int fd = to.ip.v6 ? device->listeners.mesh6.get() : device->listeners.mesh4.get();
  if (fd < 0) return false;
  sockaddr_storage sa{};
  const socklen_t len = to.to_sockaddr(sa);
  // Non-blocking: a full socket buffer, an error (-1) or a short send all give false.
  return ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len) ==
         static_cast<ssize_t>(datagram.size());
}

void device_set_peer_mesh_mode(DeviceHandle& handle, const Key32& key, MeshScope scope) {
  if (refused_on_worker("set_peer_mesh_mode")) return;
  // The write guard waits for every worker's read guard, which is why a worker may not call this.
  handle.lock()->write([&](Device& d) {
    {
      std::lock_guard lock(d.mesh_scopes.mutex);
      const PeerId id{PeerIdentity::Mesh, key};
      // Member is not stored, so the map holds only the other scopes.
      if (scope == MeshScope::Member) d.mesh_scopes.map.erase(id);
      else d.mesh_scopes.map[id] = scope;
    }
    if (scope != MeshScope::CrossAccount)
      if (auto* path = engine_path(d)) path->mesh_flows.forget(key);
    // Routing is rebuilt under the same write guard, after the scope map changes.
    peer_routing_rebuild(d);
  });
}

void device_set_mesh_ipv4(DeviceHandle& handle, std::optional<std::array<std::uint8_t, 4>> address) {
  if (refused_on_worker("set_mesh_ipv4")) return;
  std::uint32_t net = 0;
  // The bytes are copied as they stand, so `net` holds network order; no address stores 0, which
  // source_nat reads as "no mesh address".
  if (address) std::memcpy(&net, address->data(), 4);
  auto device = handle.lock()->read();
  // The field is atomic, so it is stored under the read guard; const_cast drops the guard's const
  // view.
  const_cast<Device&>(*device).mesh_ipv4.store(net, std::memory_order_relaxed);
}

std::vector<MeshPeerRecord> device_list_mesh_peers(DeviceHandle& handle) {
  std::vector<MeshPeerRecord> out;
  if (refused_on_worker("list_mesh_peers")) return out;
  auto device = handle.lock()->read();
  for (const auto& [id, peer] : device->peers) {
    if (id.identity != PeerIdentity::Mesh) continue;
    std::lock_guard lock(peer->mutex);
    MeshPeerRecord r;
    r.public_key = peer->public_key;
    // Both durations need the tunnel's clock; without a tunnel they keep their defaults.
    if (peer->reception.last && peer->tunnel) r.since_last_received = peer->tunnel->now() - *peer->reception.last;
    if (peer->reception.last_direct && peer->tunnel)
      r.since_last_direct = peer->tunnel->now() - *peer->reception.last_direct;
    r.endpoint = peer->endpoint;
    if (peer->tunnel) r.rx_data_bytes = peer->tunnel->counters().rx_data_wire_bytes;
    // Counts as relayed only when both a path and a relay endpoint are set.
    r.via_relay = peer->path.has_value() && peer->relay_endpoint.has_value();
    out.push_back(r);
  }
  return out;
}

bool device_set_local_service_hook(DeviceHandle& handle, std::shared_ptr<LocalServiceHook> hook) {
  return with_engine_path(handle, [&](EngineDataPath& p) { p.set_local_service_hook(std::move(hook)); });
}

bool device_set_datagram_hook(DeviceHandle& handle, std::shared_ptr<DatagramHook> hook) {
  return with_engine_path(handle, [&](EngineDataPath& p) { p.set_datagram_hook(std::move(hook)); });
}

bool device_set_exit_egress_hook(DeviceHandle& handle, std::shared_ptr<ExitEgressHook> hook) {
  return with_engine_path(handle, [&](EngineDataPath& p) { p.set_exit_egress_hook(std::move(hook)); });
}

}  // namespace qorv::quantum::device
