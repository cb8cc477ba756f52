// Sending: the transmit batch of the TUN reader and single datagrams.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/port_flows.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum::device {

namespace {
constexpr const char* kHandlers = "quorvane_quantum::device::handlers";
constexpr const char* kBatchTarget = "quorvane_quantum::device::handlers::tx_batch";
}  // namespace

// Records a datagram that is already written into buffer at offset `used`. The caller keeps count
// below kMaxDatagrams and the length within 16 bits. sealed=false marks the datagram as still owed
// a seal. For example, appending 100 and then 60 bytes gives offsets 0 and 100, with used at 160.
void TxBatch::append(std::size_t length, bool sealed) {
  offsets[count] = static_cast<std::uint32_t>(used);
  lengths[count] = static_cast<std::uint16_t>(length);
  owed_[count] = !sealed;
  ++count;
  used += length;
}

// A datagram that was not owed a seal can never be marked failed. The call writes only entry i.
void TxBatch::seal_one(std::size_t i) { failed_[i] = owed_[i] && !pending[i].seal(); }

void TxBatch::seal() {
  start_seal();
  finish_seal();
}

// With a helper, the sealing of all `count` entries is handed to seal_job_ and finish_seal waits
// for it through helper->finish. Without a helper, each entry is sealed inline here.
void TxBatch::start_seal() {
  if (helper) {
    helper->start(count, used, seal_job_);
  } else {
    for (std::size_t i = 0; i < count; ++i) seal_one(i);
  }
}

void TxBatch::finish_seal() {
  if (helper) helper->finish();
  finish_sealed();
}

// After sealing, this masks the 32-byte head of each owed, sealed datagram that has a mask and at
// least 32 bytes. Runs of consecutive datagrams sharing one key go into one apply_masks call. For
// example, keys A, A, B give one call with two heads and one with a single head. Then any failed
// datagrams are dropped.
void TxBatch::finish_sealed() {
  // The masks of a run of datagrams with one key (a batch is one peer's)
  // in one call, which goes through eight at a time.
  std::array<std::array<std::uint8_t, 32>, kMaxDatagrams> heads;
  std::array<std::uint8_t*, kMaxDatagrams> messages;
  for (std::size_t i = 0; i < count;) {
    const crypto::Key32* key = nullptr;
    std::size_t n = 0;
    for (; i < count; ++i) {
      const PeerSending::PendingSeal& p = pending[i];
      if (!owed_[i] || failed_[i] || !p.mask || p.message.size() < 32) continue;
      // A new key ends the run; i stays on that datagram so the outer loop starts the next run
      // there.
      if (key && *p.mask != *key) break;
      key = &*p.mask;
      messages[n] = p.message.data();
      std::memcpy(heads[n++].data(), p.message.data(), 32);
    }
    // n is zero only when the inner loop reached the end without a match, so this continue ends
    // the outer loop.
    if (n == 0) continue;
    apply_masks(std::span(heads).first(n), *key);
    // Only the first 16 masked bytes of each copy replace the message's head.
    for (std::size_t k = 0; k < n; ++k) std::memcpy(messages[k], heads[k].data(), 16);
  }

  bool any_failed = false;
  for (std::size_t i = 0; i < count; ++i) any_failed |= failed_[i];
  if (!any_failed) return;
  // Close the gaps, so the send carries only sealed datagrams.
  std::size_t kept = 0, at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (failed_[i]) continue;
    // memmove, because a datagram moved toward the front can overlap its old place.
    if (offsets[i] != at) std::memmove(buffer.data() + at, buffer.data() + offsets[i], lengths[i]);
    offsets[kept] = static_cast<std::uint32_t>(at);
    lengths[kept] = lengths[i];
    at += lengths[i];
    ++kept;
  }
  count = kept;
  used = at;
}

// Drops peer, target and duplicate as well, so a later batch cannot inherit an old destination.
void TxBatch::clear() {
  count = 0;
  used = 0;
  peer.reset();
  target.reset();
  duplicate.reset();
}

// With a helper, the ring holds CryptoPool::kDepth slots of kBatchBytes each, carved from one
// buffer; without a helper it holds one slot. Slots are held through unique_ptr, so a slot's
// address stays fixed while a helper works on it.
TxRing::TxRing(CryptoHelper* helper)
    : helper_(helper), buffer_((helper ? CryptoPool::kDepth : 1) * kBatchBytes, 0) {
  const std::size_t n = buffer_.size() / kBatchBytes;
  slots_.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    slots_.push_back(std::make_unique<Slot>(std::span(buffer_).subspan(i * kBatchBytes, kBatchBytes)));
}

// Drains the helper first, so no job still points into buffer_ when it is freed.
TxRing::~TxRing() { settle(); }

TxRing::Slot& TxRing::current() { return *slots_[helper_ ? helper_->slot() : 0]; }

// The first call after a post waits for the helper, so the slot it returns is free again. ready_
// then stays true until the next post.
TxBatch& TxRing::filling() {
  if (!ready_) {
    if (helper_) helper_->wait();
    ready_ = true;
  }
  return current().batch;
}

// An empty batch is only cleared. A batch with no target or no peer is passed to batch_send
// unsealed. Otherwise the slot remembers the device for its later delivery, and ready_ is reset so
// the next filling waits.
void TxRing::post(const Device& device) {
  Slot& slot = current();
  TxBatch& batch = slot.batch;
  if (batch.empty()) {
    batch.clear();
    return;
  }
  if (!batch.target || !batch.peer) {
    batch_send(device, batch);  // nothing to seal: it says why and empties the batch
    return;
  }
  slot.device = &device;
  ready_ = false;
  if (helper_) {
    helper_->post(batch.count, batch.used, slot);
  } else {
    // Inline path: seal every entry, then deliver masks, compacts, sends and clears.
    for (std::size_t i = 0; i < batch.count; ++i) batch.seal_one(i);
    slot.deliver();
  }
}

void TxRing::settle() {
  if (helper_) helper_->drain();
}

// Runs once every entry of the slot's batch is sealed. It uses the device stored by post.
void TxRing::Slot::deliver() {
  batch.finish_sealed();
  batch_send(*device, batch);
}

WorkerScratch::~WorkerScratch() { settle(); }

// Drains both the transmit ring and the pending receives; the destructor calls this as well.
void WorkerScratch::settle() {
  if (tx_ring) tx_ring->settle();
  if (inbound) settle_receives(*inbound);
}

// Maps the first message byte: 1, 2 and 3 are handshake messages, and any other value, 4 included,
// counts as data.
SendKind send_kind_for(std::uint8_t message_type) {
  switch (message_type) {
    case 1: return SendKind::Initiation;
    case 2: return SendKind::Response;
    case 3: return SendKind::CookieReply;
    default: return SendKind::Data;
  }
}

// Order: the link's own target, then the relay when a path is set, then the direct endpoint, and
// finally the relay, which may also be empty.
std::optional<SocketAddress> peer_send_target(const Peer& peer) {
  if (peer.link) return qlink_send_target(peer);
  if (peer.path && peer.relay_endpoint) return peer.relay_endpoint;
  if (peer.endpoint) return peer.endpoint;
  return peer.relay_endpoint;
}

// Mesh peers prefer the mesh socket of the target's address family. Everything else, and a mesh
// peer without such a socket, uses the matching listener, which may be negative.
int send_socket(const Device& device, const Peer& peer, const SocketAddress& target) {
  const Listeners& l = device.listeners;
  if (peer.identity == PeerIdentity::Mesh) {
    int fd = target.ip.v6 ? l.mesh6.get() : l.mesh4.get();
    if (fd >= 0) return fd;
  }
  return target.ip.v6 ? l.listener6 : l.listener4;
}

// Does nothing for an empty batch or a negative fd. With no target, msg_name stays null and the
// socket's own destination is used. When a GSO segment size fits the lengths, the whole buffer
// goes out in one sendmsg. If that sendmsg fails, or GSO is off, each datagram goes out through
// sendmmsg, whose result is not checked.
void send_batch(int fd, const std::optional<SocketAddress>& target, const TxBatch& batch) {
  if (batch.count == 0 || fd < 0) return;
  sockaddr_storage ss{};
  socklen_t sslen = target ? target->to_sockaddr(ss) : 0;
  if (udp_gso_enabled()) {
    if (auto seg = packet::gso_segment_size(std::span(batch.lengths.data(), batch.count))) {
      iovec iov{batch.buffer.data(), batch.used};
      // Aligned for cmsghdr and sized for exactly one 16-bit segment size.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
      msghdr msg{};
      msg.msg_name = target ? &ss : nullptr;
      msg.msg_namelen = sslen;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s = *seg;
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
      if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return;
    }
  }
  // Sized for the most a batch can hold, since append never lets count exceed kMaxDatagrams.
  mmsghdr msgs[TxBatch::kMaxDatagrams];
  iovec iovs[TxBatch::kMaxDatagrams];
  for (std::size_t i = 0; i < batch.count; ++i) {
    iovs[i] = {batch.buffer.data() + batch.offsets[i], batch.lengths[i]};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = target ? &ss : nullptr;
    msgs[i].msg_hdr.msg_namelen = sslen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  (void)::sendmmsg(fd, msgs, static_cast<unsigned>(batch.count), MSG_DONTWAIT);
}

// The synchronous path: seal in place, then send and clear.
void batch_flush(const Device& device, TxBatch& batch) {
  if (batch.empty()) return;
  if (batch.target && batch.peer) batch.seal();
  batch_send(device, batch);
}

// With no target the batch is logged and dropped. With no peer it is dropped silently. Both cases,
// and every send, end with the batch cleared. A duplicate address gets the same bytes through
// send_socket, never through a peer flow.
void batch_send(const Device& device, TxBatch& batch) {
  if (batch.empty()) return;
  if (!batch.target) {
    QORV_ERROR(kBatchTarget, "No endpoint");
  } else if (batch.peer) {
    auto flow = peer_send_flow(*batch.peer, *batch.target);
    send_batch(flow ? flow->fd.get() : send_socket(device, *batch.peer, *batch.target), batch.target, batch);
    if (batch.duplicate) send_batch(send_socket(device, *batch.peer, *batch.duplicate), batch.duplicate, batch);
  }
  batch.clear();
}

// Returns 0 on success or an errno value; EDESTADDRREQ means the peer has nowhere to send.
int send_single(const Device& device, Peer& peer, std::span<const std::uint8_t> datagram, SendKind kind) {
  auto target = peer_send_target(peer);
  if (!target) {
    QORV_ERROR(kHandlers, "No endpoint");
    return EDESTADDRREQ;
  }
  // An initiation may start a dial to another server port, or go through
  // the flow of a home dial.
  if (kind == SendKind::Initiation && !peer.path && !peer.link) {
    // A returned flow has its own socket and is written with send, with no address. When there is
    // no flow, the target is read again, because the call takes the peer as mutable.
    if (auto flow = rotation_before_initiation(device, peer)) {
      if (::send(flow->fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT) < 0) return errno;
      return 0;
    }
    target = peer_send_target(peer);
  }
  return send_single_to(device, peer, *target, datagram);
}

// Returns EAFNOSUPPORT when no socket fits the target's family, errno when sendmmsg fails, and
// EAGAIN when it sent nothing.
int send_single_to(const Device& device, const Peer& peer, const SocketAddress& target,
                   std::span<const std::uint8_t> datagram) {
  auto flow = peer_send_flow(peer, target);
  int fd = flow ? flow->fd.get() : send_socket(device, peer, target);
  if (fd < 0) return EAFNOSUPPORT;
  sockaddr_storage ss{};
  socklen_t len = target.to_sockaddr(ss);
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  mmsghdr m{};
  m.msg_hdr.msg_name = &ss;
  m.msg_hdr.msg_namelen = len;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  int n = ::sendmmsg(fd, &m, 1, MSG_DONTWAIT);
  if (n < 0) return errno;
  return n == 1 ? 0 : EAGAIN;
}

// Without a tunnel this is an Error with NoCurrentSession. With a data session it is a Write of
// message type 4. Otherwise the packet is queued and an initiation of type 1 may be written. When
// no initiation is written, e keeps its default kind.
Encapsulation encapsulate_packet(Peer& peer, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                                 PeerSending::PendingSeal* pending, std::optional<Instant> now) {
  Encapsulation e;
  if (!peer.tunnel) {
    e.kind = Encapsulation::Kind::Error;
    e.error = TunnelError::NoCurrentSession;
    return e;
  }
  PeerTunnel& t = *peer.tunnel;
  if (auto msg = t.sending().encapsulate(packet, out, pending, now)) {
    e.kind = Encapsulation::Kind::Write;
    // Read field by field: the answer was stored that way just now, and
    // one wide load of both would wait until those stores reach the cache.
    e.data = std::span<std::uint8_t>(msg->data(), msg->size());
    e.message_type = 4;
    return e;
  }
  // No session for data yet: the packet waits for the handshake (a full
  // queue drops it), and an initiation goes out unless one is running.
  if (!packet.empty()) t.queue().queue_packet(packet);
  auto init = t.handshake().write_initiation(out, false);
  if (!init) {
    e.kind = Encapsulation::Kind::Error;
    e.error = init.error();
    return e;
  }
  if (init->empty()) return e;
  e.kind = Encapsulation::Kind::Write;
  e.data = *init;
  e.message_type = 1;
  return e;
}

// Data messages of a link peer also go to the link's duplicate target. For data, multipath upkeep
// runs in every case except an error. Send results are ignored here.
void handle_encapsulation(const Device& device, Peer& peer, const Encapsulation& e, bool is_data) {
  switch (e.kind) {
    case Encapsulation::Kind::Done:
      if (is_data) multipath_upkeep(device, peer);
      return;
    case Encapsulation::Kind::Error:
      QORV_ERROR(kHandlers, "Encapsulate error", {"error", tunnel_error_name(e.error)});
      return;
    case Encapsulation::Kind::Write: {
      std::uint8_t type = e.message_type;
      if (is_data && type == 4) {
        if (peer.link) {
          multipath_upkeep(device, peer);
          if (auto dup = qlink_duplicate_target(peer)) (void)send_single_to(device, peer, *dup, e.data);
        }
        send_single(device, peer, e.data, SendKind::Data);
        return;
      }
      if (is_data) multipath_upkeep(device, peer);
      send_single(device, peer, e.data, send_kind_for(type));
      return;
    }
  }
}

}  // namespace qorv::quantum::device
