// The TUN reader: packets from the TUN interface into the tunnel.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/packet.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kPacketTarget = "qorv::net::packet";
constexpr const char* kBatchTarget = "quorvane_quantum::device::handlers::tx_batch";
constexpr int kTunBudget = 100;

constexpr const char* kDeviceTarget = "quorvane_quantum::device";

// A TUN read that can never succeed again stops every worker: the device
// keeps the cause for its owner, which decides what the loss means. Each
// worker's queue fails alike; the first to meet it logs it.
HandlerAction fatal_read(const Device& device, const std::string& debug_form) {
  if (device.fault.set("tun read: " + debug_form))
    QORV_ERROR(kDeviceTarget, "Fatal read error on tun interface; the device stops", {"iface", device.name},
               {"error", debug_form});
  return HandlerAction::Exit;
}

bool is_mesh_dns(const IpAddress& a) {
  if (!a.v6) return a.v4_host_order() == packet::kMeshDns4;
  return a.bytes == packet::kMeshDns6;
}

// The TUN reader's state for one call. It fills transmit batches and posts
// them to the worker's ring, which seals and sends them in order while the
// reader goes on; batches still on their way when the call returns keep
// going (the worker settles its ring before it lets the device go).
class TunCall {
 public:
  TunCall(EngineDataPath& path, const Device& device, WorkerScratch& scratch, TxRing& ring)
      : path_(path),
        device_(device),
        scratch_(scratch),
        ring_(ring),
        routes_(device.routes()),
        clock_(device.timer_clock()),
        mesh_on_(device.mesh_identity_on()),
        batched_(device.tun->mtu + 64 <= TxBatch::kMinFree) {}

  ~TunCall() { flush(); }

  // Posts the filling batch; the next one is taken when a packet needs it.
  void flush() {
    if (held_.owns_lock()) held_.unlock();
    if (!started_) return;
    started_ = false;
    ring_.post(device_);
  }

  // Lets the peer go while the worker waits for the TUN interface, so its
  // receiving side is not held up by this batch longer than one frame.
  void release_peer() {
    if (held_.owns_lock()) held_.unlock();
  }

  // A read from the TUN interface came: its packets leave at this time
  // (one reading of the clock for all the segments of a frame).
  void read_done() { read_at_ = boot_now(clock_); }

  // Where the next packet of a split frame is best cut: in the filling
  // batch, right behind the room for a data message header (and an inner
  // frame's header when the last peer's session frames payloads), so that
  // the packet is sealed where it lies. Empty when packets are not batched.
  std::span<std::uint8_t> segment_room() {
    if (!batched_) return {};
    if (started_ && filling().full()) flush();
    return filling().free_space().subspan(kDataHeaderSize + payload_offset_);
  }

  void packet(std::span<std::uint8_t> pkt) {
    path_.source_nat(device_, pkt);
    auto dst = packet::destination_address(pkt);
    if (!dst) return;
    if (is_mesh_dns(*dst)) {
      if (auto hook = path_.local_service_hook()) {
        auto src = packet::source_address(pkt);
        hook->queue_local_packet(src ? *src : *dst, pkt);
        return;
      }
      if (mesh_on_) {
        QORV_TRACE(kPacketTarget, "mesh: own local-service query with no hook installed, dropping");
        return;
      }
    }
    const RouteEntry* entry = routes_ ? route_lookup(*routes_, *dst, mesh_on_) : nullptr;
    if (entry == nullptr || !entry->peer) {
      QORV_TRACE(kPacketTarget, "drop: no peer publishes this destination", {"dst_addr", dst->to_string()});
      return;
    }
    if (batched_) to_batch(entry->peer, pkt);
    else single(*entry->peer, pkt);
  }

 private:
  // Waits for a free batch only without the peer's lock held: flush let it
  // go before the last post.
  TxBatch& filling() { return ring_.filling(); }

  void start_batch(const std::shared_ptr<Peer>& peer) {
    TxBatch& batch = filling();
    started_ = true;
    held_ = std::unique_lock(peer->mutex);
    if (peer->link) multipath_upkeep(device_, *peer);
    batch.peer = peer;
    batch.target = peer_send_target(*peer);
    batch.duplicate = qlink_duplicate_target(*peer);
  }

  void to_batch(const std::shared_ptr<Peer>& peer_ref, std::span<std::uint8_t> pkt) {
    if (!started_ || filling().peer != peer_ref || filling().full()) {
      flush();
      start_batch(peer_ref);
    } else if (!held_.owns_lock()) {
      // The peer was let go while the TUN interface was read.
      held_ = std::unique_lock(peer_ref->mutex);
    }
    TxBatch& batch_ = filling();
    Peer& peer = *peer_ref;
    if (!batch_.target) {
      // One event per call, not one per packet.
      if (!no_endpoint_logged_) QORV_ERROR(kBatchTarget, "No endpoint");
      no_endpoint_logged_ = true;
      return;
    }
    path_.note_outbound_mesh_flow(device_, peer, pkt);
    // A data message's encryption waits for the send, outside the peer's
    // lock and shared with the worker's helper.
    Encapsulation e = encapsulate_packet(peer, pkt, batch_.free_space(), &batch_.next_pending(), read_at_);
    payload_offset_ = peer.tunnel ? peer.tunnel->sending().payload_offset() : 0;
    switch (e.kind) {
      case Encapsulation::Kind::Write:
        if (e.message_type == 4) {
          batch_.append(e.data.size(), false);
          return;
        }
        multipath_upkeep(device_, peer);
        send_single(device_, peer, e.data, send_kind_for(e.message_type));
        flush();
        return;
      case Encapsulation::Kind::Done:
        multipath_upkeep(device_, peer);
        return;
      case Encapsulation::Kind::Error:
        handle_encapsulation(device_, peer, e, true);
        multipath_upkeep(device_, peer);
        return;
    }
  }

  void single(Peer& peer, std::span<std::uint8_t> pkt) {
    std::lock_guard lock(peer.mutex);
    path_.note_outbound_mesh_flow(device_, peer, pkt);
    Encapsulation e = encapsulate_packet(peer, pkt, scratch_.send);
    handle_encapsulation(device_, peer, e, true);
  }

  EngineDataPath& path_;
  const Device& device_;
  WorkerScratch& scratch_;
  TxRing& ring_;
  bool started_ = false;  // the filling batch has its peer
  std::unique_lock<std::mutex> held_;
  std::shared_ptr<const RouteTable> routes_;
  const Clock& clock_;
  std::optional<Instant> read_at_;
  bool mesh_on_;
  bool batched_;
  bool no_endpoint_logged_ = false;
  std::size_t payload_offset_ = 0;  // the last peer's, for the next segment's place
};

}  // namespace

bool EngineDataPath::source_nat(const Device& device, std::span<std::uint8_t> pkt) {
  std::uint32_t mesh = ntohl(device.mesh_ipv4.load(std::memory_order_relaxed));
  if (mesh == 0 || pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  std::uint32_t src = packet::load_be32(pkt.data() + 12);
  if (!packet::in_tunnel_net(src) || packet::in_mesh_net(src)) return false;
  auto t = packet::ipv4_transport(pkt);
  if (!t) return false;
  std::uint32_t dst = packet::load_be32(pkt.data() + 16);
  if (!packet::in_mesh_net(dst)) {
    if (!device.options.mesh_default_route) return false;
    nat_origin.store(src, std::memory_order_relaxed);
    packet::rewrite_ipv4_source(pkt, mesh, t);
    return true;
  }
  if (dst == packet::kMeshDns4 || dst == mesh) return false;
  if (!t->later_fragment) {
    if (auto ports = packet::ipv4_ports(pkt, *t))
      nat_flows.record(NatKey{dst, ports->second, ports->first, t->protocol}, src);
  }
  packet::rewrite_ipv4_source(pkt, mesh, t);
  return true;
}

namespace {
// Asks for the cache lines of n bytes at p, to be written. The lines of a
// transmit batch were last written by the pool thread that sealed them;
// asked for a segment ahead, they travel while this segment is copied.
// (Processors without the instruction take it as a no-op.)
// A prefetch never faults, so the range may run past the batch's end.
void prefetch_for_write(const std::uint8_t* p, std::size_t n) {
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  for (std::uintptr_t at = from; at < from + n; at += 64) {
#if defined(__x86_64__)
    asm volatile("prefetchw (%0)" : : "r"(at));
#else
    __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
#endif
  }
}

HandlerAction read_tun(EngineDataPath& path, const Device& device, TunQueue& queue, WorkerScratch& scratch) {
  TunCall call(path, device, scratch, *scratch.tx_ring);
  std::uint8_t* buf = scratch.tun_read.data();
  const std::size_t size = scratch.tun_read.size();
  int budget = kTunBudget;
  while (budget > 0) {
    call.release_peer();
    ssize_t n = ::read(queue.fd, buf, size);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
      call.flush();
      return fatal_read(device, "Os { code: " + std::to_string(err) + ", message: \"" + std::strerror(err) + "\" }");
    }
    if (n == 0) break;
    call.read_done();
    auto len = static_cast<std::size_t>(n);
    if (len == size) {  // truncated
      --budget;
      continue;
    }
    if (!queue.vnet_hdr) {
      --budget;
      call.packet(std::span(buf, len));
      continue;
    }
    if (len < VirtioNetHeader::kSize) {
      call.flush();
      return fatal_read(device, "Custom { kind: InvalidData, error: \"short vnet_hdr frame\" }");
    }
    auto header = VirtioNetHeader::decode(std::span<const std::uint8_t, VirtioNetHeader::kSize>(buf, VirtioNetHeader::kSize));
    std::span<std::uint8_t> frame(buf + VirtioNetHeader::kSize, len - VirtioNetHeader::kSize);
    if (header.gso_type == VirtioNetHeader::kGsoTcpV4 || header.gso_type == VirtioNetHeader::kGsoTcpV6) {
      if (auto splitter = SegmentSplitter::prepare(header, frame)) {
        // Every segment of the frame leaves, however many there are and
        // whatever budget is left: TCP data cut off here would be lost until
        // the sender times out. Each segment is cut where its data message
        // will lie in the transmit batch, and sealed there; the segmentation
        // buffer takes it only when packets are not batched.
        bool any = false;
        while (!splitter->done()) {
          std::span<std::uint8_t> room = call.segment_room();
          const std::size_t size = splitter->next_size();
          if (room.size() < size) room = scratch.segment;
          // The next segment lies behind this one's tag, padding and the
          // next message's header.
          else prefetch_for_write(room.data() + size, size + 64);
          auto seg = splitter->next(room);
          if (!seg) break;
          any = true;
          --budget;
          call.packet(room.first(*seg));
        }
        if (any) continue;
      }
    }
    --budget;
    if (header.flags & VirtioNetHeader::kNeedsChecksum) complete_checksum(frame, header.csum_start, header.csum_offset);
    call.packet(frame);
  }
  return HandlerAction::Continue;
}
}  // namespace

HandlerAction EngineDataPath::on_tun_readable(const Device& device, TunQueue& queue, WorkerScratch& scratch) {
  if (!scratch.tx_ring || scratch.tx_ring->helper() != scratch.crypto.get()) {
    if (scratch.tx_ring) scratch.tx_ring->settle();
    scratch.tx_ring = std::make_unique<TxRing>(scratch.crypto.get());
  }
  HandlerAction action = read_tun(*this, device, queue, scratch);
  // Workers that share one event queue take turns at the TUN queue: a
  // flow keeps its order only if one turn's batches have left before the
  // next worker reads on.
  if (!device.has_worker_queues() && device.worker_count > 1) scratch.tx_ring->settle();
  return action;
}

}  // namespace qorv::quantum::device
