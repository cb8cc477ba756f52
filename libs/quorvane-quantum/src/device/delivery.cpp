// Inbound delivery: what may reach the TUN interface, and the flow tables
// and hooks the rules rely on.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/packet.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kPacketTarget = "qorv::net::packet";

Delivery drop(const char* why) {
  QORV_TRACE(kPacketTarget, why);
  return Delivery::Dropped;
}

bool is_mesh_dns(const IpAddress& a) {
  // IPv4 is compared as a host-order number against kMeshDns4; IPv6 compares all 16 bytes against
  // kMeshDns6.
  if (!a.v6) return a.v4_host_order() == packet::kMeshDns4;
  return a.bytes == packet::kMeshDns6;
}

bool in_mesh_prefix_of(const IpAddress& a) {
  // Only the yes/no answer is wanted; the prefix length that in_mesh_prefix writes is discarded.
  unsigned len = 0;
  return in_mesh_prefix(a, len);
}

// The destination is this host: the own mesh IPv4 address, or for IPv6 the
// mesh prefix's /96 followed by it.
bool is_this_host(const IpAddress& dst, std::uint32_t mesh_net_order) {
  // A zero mesh address means none is set, so no destination counts as this host.
  if (mesh_net_order == 0) return false;
  std::array<std::uint8_t, 4> mesh;
  // Logs the reason at trace level and returns Dropped, so each rejecting branch of decide_inbound
  // stays a single return.
  std::memcpy(mesh.data(), &mesh_net_order, 4);
  if (!dst.v6) return std::equal(mesh.begin(), mesh.end(), dst.bytes.begin());
  // The /96 is checked as six bytes of kMeshPrefix6 followed by six zero bytes; the last four
  // bytes must be the IPv4 mesh address.
  for (std::size_t i = 0; i < 6; ++i)
    if (dst.bytes[i] != packet::kMeshPrefix6[i]) return false;
  for (std::size_t i = 6; i < 12; ++i)
    if (dst.bytes[i] != 0) return false;
  return std::equal(mesh.begin(), mesh.end(), dst.bytes.begin() + 12);
}

// A UDP packet (whole or first fragment) whose source port is 53.
bool is_dns_answer(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return false;
  // For IPv4, later fragments carry no UDP header and are rejected. The two bytes at the transport
  // offset are the source port. For IPv6, only a UDP header directly after the 40-byte fixed
  // header is checked: byte 6 is the next-header field, and 42 is 40 plus the 2-byte port.
  if ((pkt[0] >> 4) == 4) {
    auto t = packet::ipv4_transport(pkt);
    return t && !t->later_fragment && t->protocol == packet::kProtoUdp && t->offset + 2 <= pkt.size() &&
           packet::load_be16(pkt.data() + t->offset) == 53;
  }
  return (pkt[0] >> 4) == 6 && pkt.size() >= 42 && pkt[6] == packet::kProtoUdp && packet::load_be16(pkt.data() + 40) == 53;
}
}  // namespace

MeshScope mesh_scope_of(const Device& device, const Key32& key) {
  std::lock_guard lock(device.mesh_scopes.mutex);
  auto it = device.mesh_scopes.map.find(PeerId{PeerIdentity::Mesh, key});
  // A key with no entry in the scope map is treated as Member.
  return it == device.mesh_scopes.map.end() ? MeshScope::Member : it->second;
}

void EngineDataPath::note_outbound_mesh_flow(const Device& device, const Peer& peer,
                                             std::span<const std::uint8_t> pkt) {
  // Only cross-account mesh peers that are not exit_serve have their outbound flows noted.
  // decide_inbound then lets through only inbound packets from such a peer whose flow was noted
  // here.
  if (peer.identity != PeerIdentity::Mesh || peer.exit_serve) return;
  if (mesh_scope_of(device, peer.public_key) != MeshScope::CrossAccount) return;
  packet::FlowKey key;
  if (packet::flow_key(pkt, false, key) == packet::FlowParse::Ok) mesh_flows.note(peer.public_key, key);
}

EngineDataPath::DeliveryView EngineDataPath::delivery_view(const Device& device) const {
  // Takes the routes, local-service hook and mesh flag once, so the view overloads can reuse one
  // snapshot across many packets.
  return DeliveryView{device.routes(), local_service_hook(), device.mesh_identity_on()};
}

Delivery EngineDataPath::decide_inbound(const Device& device, const Peer& peer, std::span<std::uint8_t> pkt) {
  return decide_inbound(device, delivery_view(device), peer, pkt);
}

void EngineDataPath::deliver_inbound(const Device& device, const Peer& peer, Coalescer& coalescer,
                                     std::span<std::uint8_t> pkt) {
  deliver_inbound(device, delivery_view(device), peer, coalescer, pkt);
}

Delivery EngineDataPath::decide_inbound(const Device& device, const DeliveryView& view, const Peer& peer,
                                        std::span<std::uint8_t> pkt) {
  auto src = packet::source_address(pkt);
  // The inner source must route back to this exact peer. A missing route table, an unparsable
  // source, or a route to another peer all drop the packet.
  const RouteEntry* entry = src && view.routes ? route_lookup(*view.routes, *src, view.mesh_on) : nullptr;
  if (entry == nullptr || entry->peer.get() != &peer) {
    QORV_TRACE(kPacketTarget, "drop: inner source not published by the sending peer",
               {"src_addr", src ? src->to_string() : std::string("?")}, {"ipv", src && src->v6 ? 6 : 4});
    return Delivery::Dropped;
  }
  const std::uint32_t mesh_net = device.mesh_ipv4.load(std::memory_order_relaxed);

  // Mesh branches are taken in this order. Device scope accepts only this host. Mesh DNS goes to
  // the hook, and only for Member scope. A cross-account peer that is not exit_serve gets only
  // answers. Non-exit-serve traffic, or Member traffic to this host, passes. Everything else is
  // exit egress.
  if (peer.identity == PeerIdentity::Mesh) {
    if (auto dst = packet::destination_address(pkt)) {
      const MeshScope scope = mesh_scope_of(device, peer.public_key);
      const bool this_host = is_this_host(*dst, mesh_net);
      if (scope == MeshScope::Device) {
        if (!this_host) return drop("mesh: device-scope destination is not this host, dropping");
      } else if (is_mesh_dns(*dst)) {
        const auto& hook = view.local_service;
        if (scope != MeshScope::Member || !hook) return drop("mesh: local-service packet not for the hook, dropping");
        hook->queue_local_packet(*src, pkt);
        return Delivery::Hooked;
      } else if (scope == MeshScope::CrossAccount && !peer.exit_serve) {
        packet::FlowKey key;
        auto parsed = packet::flow_key(pkt, true, key);
        // A later fragment has no ports to match, so it is admitted without a flow lookup.
        bool answer = parsed == packet::FlowParse::LaterFragment ||
                      (parsed == packet::FlowParse::Ok && mesh_flows.contains(peer.public_key, key));
        if (!answer) return drop("mesh: unsolicited packet from a cross-account peer this device does not serve, dropping");
      } else if (!peer.exit_serve || (scope == MeshScope::Member && this_host)) {
        // Ordinary mesh traffic for this host.
      } else {
        // Exit egress refuses destinations inside the mesh prefix. For cross-account peers it also
        // notes the flow before handing the packet to the hook.
        if (in_mesh_prefix_of(*dst)) return drop("mesh: exit-serve destination inside the mesh prefix, dropping");
        if (scope == MeshScope::CrossAccount) {
          packet::FlowKey key;
          if (packet::flow_key(pkt, false, key) == packet::FlowParse::Ok) mesh_flows.note(peer.public_key, key);
        }
        // The acquire load pairs with the release store in set_exit_egress_hook.
        auto hook = exit_egress_.load(std::memory_order_acquire);
        if (!hook) return drop("mesh: exit_serve peer with no ExitEgressHook installed, dropping");
        hook->send_exit(peer.mesh_tag(), pkt);
        return Delivery::Hooked;
      }
    }
  }

  // Reverse source rewriting of packets addressed to the own mesh address.
  const std::uint32_t mesh = ntohl(mesh_net);
  if (mesh != 0 && pkt.size() >= 20 && (pkt[0] >> 4) == 4 && packet::load_be32(pkt.data() + 16) == mesh) {
    auto t = packet::ipv4_transport(pkt);
    std::uint32_t from = packet::load_be32(pkt.data() + 12);
    // A source outside the mesh net gets its destination set to nat_origin, but only when that is
    // nonzero and the mesh default route is on. A source inside the mesh net has its original
    // destination looked up in nat_flows by source, ports and protocol. First fragments only,
    // since later ones carry no ports.
    if (!packet::in_mesh_net(from)) {
      std::uint32_t origin = nat_origin.load(std::memory_order_relaxed);
      if (origin != 0 && device.options.mesh_default_route && t) packet::rewrite_ipv4_destination(pkt, origin, t);
    } else if (t && !t->later_fragment) {
      if (auto ports = packet::ipv4_ports(pkt, *t)) {
        if (auto original = nat_flows.lookup(NatKey{from, ports->first, ports->second, t->protocol}))
          packet::rewrite_ipv4_destination(pkt, *original, t);
      }
    }
  }

  // A DNS answer the hook accepts is consumed here. Anything the hook declines still goes to the
  // TUN.
  if (const auto& hook = view.local_service; hook && is_dns_answer(pkt) && hook->take_local_answer(pkt))
    return Delivery::Hooked;
  return Delivery::ToTun;
}

void EngineDataPath::deliver_inbound(const Device& device, const DeliveryView& view, const Peer& peer,
                                     Coalescer& coalescer, std::span<std::uint8_t> pkt, TunQueue* through) {
  if (decide_inbound(device, view, peer, pkt) != Delivery::ToTun) return;
  // An explicit queue overrides the device's own. With neither present, a ToTun packet is quietly
  // discarded.
  if (!through && (!device.tun || !device.tun->queue)) return;
  write_inbound(through ? *through : *device.tun->queue, coalescer, pkt);
}

void write_inbound(TunQueue& queue, Coalescer& coalescer, std::span<const std::uint8_t> pkt, bool in_place) {
  if (coalescing_enabled(queue)) {
    auto take = [&] { return in_place ? coalescer.coalesce_in_place(pkt) : coalescer.coalesce(pkt); };
    if (take()) return;
    // A packet of no flow the frames hold leaves before them; any other
    // waits for its flow's frame, so no flow's packets are reordered.
    if (!Coalescer::passes_by(pkt)) {
      // make_room flushes frames so that a packet of a held flow can join one. If it still cannot
      // be taken, it is written on its own.
      coalescer.make_room(queue, pkt);
      if (take()) return;
    }
  }
  write_packet(queue, pkt);
}

void EngineDataPath::close_peer_flows(Peer& peer) {
  // The mesh flow entries go first, then the base class disconnects the endpoint.
  if (peer.identity == PeerIdentity::Mesh) mesh_flows.forget(peer.public_key);
  DataPath::close_peer_flows(peer);
}

void EngineDataPath::set_local_service_hook(std::shared_ptr<LocalServiceHook> hook) {
  // Both hooks share hook_mutex_. The getters return shared_ptr copies, so a hook stays alive for
  // a caller even if it is replaced meanwhile.
  std::lock_guard lock(hook_mutex_);
  local_service_ = std::move(hook);
}

void EngineDataPath::set_datagram_hook(std::shared_ptr<DatagramHook> hook) {
  std::lock_guard lock(hook_mutex_);
  datagram_ = std::move(hook);
}

void EngineDataPath::set_exit_egress_hook(std::shared_ptr<ExitEgressHook> hook) {
  exit_egress_.store(std::move(hook), std::memory_order_release);
}

std::shared_ptr<LocalServiceHook> EngineDataPath::local_service_hook() const {
  std::lock_guard lock(hook_mutex_);
  return local_service_;
}

std::shared_ptr<DatagramHook> EngineDataPath::datagram_hook() const {
  std::lock_guard lock(hook_mutex_);
  return datagram_;
}

}  // namespace qorv::quantum::device
