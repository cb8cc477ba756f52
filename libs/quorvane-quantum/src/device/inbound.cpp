// The listener readers: datagrams from the engine's UDP sockets into
// handshake progress, replies and packets for the TUN interface.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/chain.hpp"
#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/ladder.hpp"
#include "quorvane-quantum/device/path.hpp"
#include "quorvane-quantum/device/packet.hpp"
#include "quorvane-quantum/noise/extensions.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum::device {

namespace {
constexpr int kUdpBudget = 100;
// Datagrams delivered under one hold of the peer's lock at most.
constexpr std::size_t kHoldDatagrams = 16;
constexpr std::size_t kSlots = WorkerScratch::kRecvSlots;

Strictness listener_strictness(const Device& device, bool mesh) {
  if (mesh) return Strictness::Either;
  // A peer that requires the post-quantum exchange speaks only extended
  // handshakes.
  if (device.options.pq_mode == PqMode::Require) return Strictness::ExtendedOnly;
  switch (device.options.obfuscation.value_or(ObfuscationMode::Off)) {
    case ObfuscationMode::Off: return Strictness::BaseOnly;
    case ObfuscationMode::Auto: return Strictness::Either;
    case ObfuscationMode::Required: return Strictness::ExtendedOnly;
  }
  return Strictness::BaseOnly;
}

std::optional<CookieAddress> cookie_address(const SocketAddress& a) {
  if (a.ip.v6) return cookie_address_v6(std::span<const std::uint8_t, 16>(a.ip.bytes));
  return cookie_address_v4(std::span<const std::uint8_t, 4>(a.ip.bytes.data(), 4));
}

void send_to(int fd, std::span<const std::uint8_t> data, const sockaddr_storage& to, socklen_t len,
             bool* ok = nullptr) {
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), len);
  if (ok) *ok = n == static_cast<ssize_t>(data.size());
}

// One recvmmsg batch set up over the worker's receive buffer.
struct RecvBatch {
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage from[kSlots];
  alignas(cmsghdr) std::uint8_t control[kSlots][CMSG_SPACE(sizeof(int))];
  std::uint8_t* base = nullptr;
  std::size_t slot_size = 0;

  // Into half `half` of the worker's receive buffer.
  int receive(int fd, WorkerScratch& scratch, unsigned want, unsigned half = 0) {
    slot_size = scratch.recv_slot_size;
    base = scratch.recv.data() + half * scratch.recv_slots * slot_size;
    want = std::min<unsigned>(want, static_cast<unsigned>(scratch.recv_slots));
    for (unsigned i = 0; i < want; ++i) {
      iov[i] = {base + i * slot_size, slot_size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    return ::recvmmsg(fd, msgs, want, MSG_DONTWAIT, nullptr);
  }

  std::span<std::uint8_t> data(int i) { return {base + static_cast<std::size_t>(i) * slot_size, msgs[i].msg_len}; }

  // The length of each datagram in a read that joined several (receive
  // offload); the whole read when it is one datagram.
  std::size_t segment_size(int i) {
    msghdr& h = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) return static_cast<std::size_t>(size);
      }
    }
    return std::max<std::size_t>(msgs[i].msg_len, 1);
  }

  std::optional<SocketAddress> source(int i) const {
    const auto& h = msgs[i].msg_hdr;
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&from[i]);
    if (sa->sa_family == AF_INET && h.msg_namelen >= sizeof(sockaddr_in)) return SocketAddress::from_sockaddr(sa);
    if (sa->sa_family == AF_INET6 && h.msg_namelen >= sizeof(sockaddr_in6)) return SocketAddress::from_sockaddr(sa);
    return std::nullopt;
  }

  // Takes the n reads apart into their datagrams, a train by its segment
  // size. Every datagram costs budget, whatever becomes of it: a flood of
  // junk must not keep the worker here while a writer waits for the device.
  // A truncated read, or one without a usable source, is charged and left
  // out.
  void list(int n, std::vector<ReceivedDatagram>& out, int& budget) {
    out.clear();
    for (int i = 0; i < n; ++i) {
      const std::span<std::uint8_t> whole = data(i);
      const std::size_t segment = segment_size(i);
      sources[i] = source(i);
      const bool usable = !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC) && sources[i];
      if (whole.empty()) --budget;
      for (std::size_t off = 0; off < whole.size(); off += segment) {
        --budget;
        if (usable) out.push_back({whole.subspan(off, std::min(segment, whole.size() - off)), i});
      }
    }
  }
  std::optional<SocketAddress> sources[kSlots];  // of each read, by list()
};

// One receive: its datagrams, and the data messages of one peer among them
// that the pool opens ahead of their turn while the worker delivers the
// receive before and reads the next.
struct RecvRound {
  RecvBatch batch;
  std::vector<ReceivedDatagram>* datagrams = nullptr;
  std::vector<PreOpenedMessage>* opened = nullptr;
  std::size_t opened_count = 0;
  std::shared_ptr<Peer> opened_peer;  // the peer of every pre-opened message

  struct OpenJob {
    RecvRound* round;
    void operator()(std::size_t k) const {
      PreOpenedMessage& o = (*round->opened)[k];
      if (o.pre.result) o.pre.result = o.pre.session->decrypt_payload(o.view);
    }
  };
  OpenJob job{this};

  RecvRound() = default;
  RecvRound(const RecvRound&) = delete;
  RecvRound& operator=(const RecvRound&) = delete;
};

}  // namespace

HandlerAction EngineDataPath::drain_unconfigured(const UdpListener& listener, WorkerScratch& scratch) {
  RecvBatch batch;
  for (int i = 0; i < kUdpBudget; ++i)
    if (batch.receive(listener.fd.get(), scratch, kSlots) <= 0) break;
  return HandlerAction::Continue;
}

HandlerAction EngineDataPath::on_udp_readable(const Device& device, const UdpListener& listener,
                                              WorkerScratch& scratch) {
  const PeerIdentity kind = listener.mesh ? PeerIdentity::Mesh : PeerIdentity::Session;
  const IdentityState& identity = device.identity(kind);
  if (!identity.private_key || !identity.rate_limiter) return drain_unconfigured(listener, scratch);

  const Strictness strictness = listener_strictness(device, listener.mesh);
  const int fd = listener.fd.get();
  TunQueue* tun = scratch.tun_out ? scratch.tun_out.get() : device.tun ? device.tun->queue.get() : nullptr;
  std::optional<crypto::Key32> mask;  // computed on first need
  std::optional<StaticIdentity> own;
  const DeliveryView view = delivery_view(device);
  const std::shared_ptr<const Clock> clock_ref = device.clock ? device.clock : system_clock();
  const Clock& clock = *clock_ref;

  std::shared_ptr<Peer> locked_peer;
  std::unique_lock<std::mutex> held;
  auto release_peer = [&] {
    if (held.owns_lock()) held.unlock();
    locked_peer.reset();
  };

  std::span<std::uint8_t> out(scratch.send);

  // The data messages of a receive that belong to one peer (its first data
  // message's) are prepared here, their windows checked under the peer's
  // lock, for the pool to open; answers their bytes, 0 when they are too
  // few to share.
  auto prepare = [&](RecvRound& round) {
    std::vector<ReceivedDatagram>& datagrams = *round.datagrams;
    std::vector<PreOpenedMessage>& opened = *round.opened;
    round.opened_count = 0;
    round.opened_peer.reset();
    if (!scratch.crypto) return std::size_t{0};
    if (opened.size() < datagrams.size()) opened.resize(datagrams.size());
    std::uint32_t last_index = 0;
    std::shared_ptr<Peer> last_peer;
    std::shared_ptr<TransportSession> last_session;
    std::size_t opened_bytes = 0;
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
      std::span<std::uint8_t> d = datagrams[k].bytes;
      if (packet::recognise(d, listener.mesh, nullptr) != packet::Recognised::Plain) continue;
      auto parsed = parse_message(d, strictness);
      if (!parsed || parsed->type() != MessageType::Data) continue;
      const DataView& data = std::get<DataView>(parsed->msg);
      // Messages of one session follow each other: look up each index once.
      if (!last_peer || data.receiver_index != last_index) {
        last_index = data.receiver_index;
        last_peer = device.index_table.find(data.receiver_index);
        last_session.reset();
        if (!last_peer || last_peer->identity != kind) {
          last_peer.reset();
          continue;
        }
        if (!round.opened_peer) {
          round.opened_peer = last_peer;
          release_peer();
          held = std::unique_lock(last_peer->mutex);
          locked_peer = last_peer;
        }
        if (last_peer == round.opened_peer && last_peer->tunnel) last_session = last_peer->tunnel->session_for(data);
      }
      if (last_peer != round.opened_peer || !last_session) continue;
      PreOpenedMessage& o = opened[round.opened_count++];
      o.datagram = k;
      o.view = data;
      // Mostly the session the slot held for the last receive: assigning
      // it again changes no reference count the sending side shares.
      o.pre.session = last_session;
      o.pre.result = {};
      // The window is checked here, on this thread alone; the pool only
      // decrypts, and the delivery records the counter.
      if (auto e = last_session->replay_window().precheck(data.counter)) o.pre.result = std::unexpected(*e);
      opened_bytes += data.bytes.size();
    }
    release_peer();
    if (round.opened_count >= CryptoHelper::kMinItems && opened_bytes >= CryptoHelper::kMinBytes) return opened_bytes;
    // Too few to share: each is opened in its turn.
    round.opened_count = 0;
    return std::size_t{0};
  };

  // Every message of a receive in order: handshakes, replies, and the data
  // messages (opened now unless the pool opened them) on to delivery.
  auto deliver = [&](RecvRound& round) {
    RecvBatch& batch = round.batch;
    std::vector<ReceivedDatagram>& datagrams = *round.datagrams;
    std::vector<PreOpenedMessage>& opened = *round.opened;
    const std::size_t opened_count = round.opened_count;
    const std::shared_ptr<Peer>& opened_peer = round.opened_peer;
    std::size_t next_opened = 0;
    std::optional<Instant> received_at;  // of this receive, read once for the mesh listener's records
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
      // A receive holds hundreds of datagrams: let the peer go now and then,
      // so its sending side (the acknowledgements of this very traffic)
      // does not wait for the whole receive.
      if (k % kHoldDatagrams == 0) release_peer();
      std::span<std::uint8_t> d = datagrams[k].bytes;
      const SocketAddress& source = *batch.sources[datagrams[k].read];
      const PeerTunnel::PreOpened* pre = nullptr;
      std::expected<ParsedMessage, TunnelError> parsed = std::unexpected(TunnelError::InvalidPacket);
      bool masked = false;
      if (next_opened < opened_count && opened[next_opened].datagram == k) {
        // Recognised and parsed already, as a plain data message.
        pre = &opened[next_opened].pre;
        parsed = ParsedMessage{opened[next_opened].view};
        ++next_opened;
      } else {
        if (!listener.mesh && !packet::plain_tunnel_message(d) && !mask) mask = mask_key(identity.public_key);
        packet::Recognised rec =
            packet::recognise(d, listener.mesh, mask ? &*mask : nullptr, identity.masked_initiations.get(), &clock);
        if (rec == packet::Recognised::NotTunnel) {
          if (listener.mesh) {
            if (auto hook = datagram_hook()) {
              release_peer();
              hook->on_datagram(source, d);
            }
          }
          continue;
        }
        masked = rec == packet::Recognised::Masked;
        parsed = parse_message(d, strictness);
        if (!parsed) continue;
      }
      const MessageType type = parsed->type();

      sockaddr_storage to{};
      socklen_t to_len = source.to_sockaddr(to);
      if (type == MessageType::Initiation || type == MessageType::Response) {
        TunnResult check = identity.rate_limiter->verify_handshake(*parsed, cookie_address(source), out, masked);
        if (check.kind == TunnResult::Kind::WriteToNetwork) {
          send_to(fd, check.data, to, to_len);
          continue;
        }
        if (check.is_err()) continue;
      }

      std::shared_ptr<Peer> peer;
      std::optional<InitiationPrelude> prelude;
      const auto& msg = parsed->msg;
      switch (type) {
        case MessageType::Initiation: {
          if (!own) own = StaticIdentity{crypto::Secret32(*identity.private_key), identity.public_key};
          auto p = open_initiation(*own, std::get<InitiationView>(msg));
          if (!p) continue;
          prelude = std::move(*p);
          peer = device.peer_map_get(PeerId{kind, prelude->initiator_static});
          break;
        }
        case MessageType::Response: peer = device.index_table.find(std::get<ResponseView>(msg).receiver_index); break;
        case MessageType::CookieReply:
          peer = device.index_table.find(std::get<CookieReplyView>(msg).receiver_index);
          break;
        case MessageType::Data:
          peer = pre ? opened_peer : device.index_table.find(std::get<DataView>(msg).receiver_index);
          break;
      }
      if (!peer || peer->identity != kind) continue;
      if (peer != locked_peer) {
        release_peer();
        held = std::unique_lock(peer->mutex);
        locked_peer = peer;
      }
      if (!peer->tunnel) continue;
      PeerTunnel& tunnel = *peer->tunnel;

      TunnResult r = type == MessageType::Initiation
                         ? tunnel.consume_initiation(std::get<InitiationView>(msg), parsed->extended, masked, out,
                                                     &*prelude)
                         : tunnel.receive_message(*parsed, masked, out, pre);
      switch (r.kind) {
        case TunnResult::Kind::Err:
          continue;
        case TunnResult::Kind::Done:
          break;
        case TunnResult::Kind::WriteToNetwork:
          send_to(fd, r.data, to, to_len);
          break;
        case TunnResult::Kind::Ipv4Packet:
        case TunnResult::Kind::Ipv6Packet:
          if (tun && !scratch.coalescer.has_room(r.data.size())) {
            // Writing to the TUN runs the receiving stack inline: do it
            // without the peer held, so its other direction keeps moving.
            release_peer();
            scratch.coalescer.flush(*tun);
            held = std::unique_lock(peer->mutex);
            locked_peer = peer;
          }
          note_liveness_answer(*peer, r.data);
          deliver_inbound(device, view, *peer, scratch.coalescer, r.data, tun);
          break;
        case TunnResult::Kind::ChainFrame:
          if (tun) scratch.coalescer.flush(*tun);
          chain_ingress(device, *peer, r.chain_id);
          break;
        case TunnResult::Kind::Probe:
          record_source(*peer, source, r.probe_flag, tunnel.now());
          if (!r.data.empty()) {
            bool ok = false;
            send_to(fd, r.data, to, to_len, &ok);
            if (ok) const_cast<Device&>(device).path_challenges_answered.fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        case TunnResult::Kind::ProbeReply:
          if (qlink_probe_answer(device, *peer, source, r.probe_id)) continue;
          if (listener.flow == 0 || !rotation_probe_answer(device, *peer, listener.flow, r.probe_id))
            ladder_ack(*peer, r.probe_id);
          continue;
      }
      if (r.kind == TunnResult::Kind::WriteToNetwork) {
        // Packets that waited for the handshake leave now.
        while (true) {
          TunnResult next = tunnel.next_queued(out);
          if (next.kind != TunnResult::Kind::WriteToNetwork) break;
          send_to(fd, next.data, to, to_len);
        }
      }
      if (type == MessageType::Response && listener.flow != 0) rotation_handshake_answered(device, *peer, listener.flow);
      if (peer->link) {
        QlinkReceive kind = QlinkReceive::Transport;
        if (type == MessageType::Response) kind = QlinkReceive::HandshakeResponse;
        else if (r.kind == TunnResult::Kind::Ipv4Packet || r.kind == TunnResult::Kind::Ipv6Packet) kind = QlinkReceive::Data;
        qlink_on_inbound(device, *peer, source, kind);
      }
      if (type == MessageType::Initiation || type == MessageType::Response)
        record_source(*peer, source, (tunnel.peer_capability_bits & capability::kRotationMoved) ? 1 : 0, tunnel.now());
      if (may_learn_endpoint(r)) {
        if (listener.mesh) {
          if (!received_at) received_at = boot_now(clock);
          relay_follow(*peer, source, *received_at);
        }
        learn_endpoint(*peer, source);
      }
    }
    release_peer();
    if (tun && !scratch.coalescer.empty()) scratch.coalescer.flush(*tun);
    round.opened_peer.reset();
  };

  // Two receives take turns: while the pool opens one, the worker delivers
  // the one before and reads the next. Receives are delivered in the order
  // they were read, and a lane has one batch at a time, so the pool's work on
  // a receive is waited for before the next one is handed over.
  RecvRound rounds[2];
  for (unsigned h = 0; h < 2; ++h) {
    rounds[h].datagrams = &scratch.datagrams[h];
    rounds[h].opened = &scratch.pre_opened[h];
  }
  RecvRound* waiting = nullptr;  // read, not yet delivered
  unsigned half = 0;
  int budget = kUdpBudget;
  while (budget > 0) {
    RecvRound& round = rounds[half];
    int n = round.batch.receive(fd, scratch, static_cast<unsigned>(std::min<int>(budget, kSlots)), half);
    if (n <= 0) break;
    round.batch.list(n, *round.datagrams, budget);
    const std::size_t shared_bytes = prepare(round);
    if (waiting && scratch.crypto) scratch.crypto->finish();
    if (shared_bytes != 0) scratch.crypto->start(round.opened_count, shared_bytes, round.job);
    if (waiting) deliver(*waiting);
    waiting = &round;
    half ^= 1;
  }
  if (waiting) {
    if (scratch.crypto) scratch.crypto->finish();
    deliver(*waiting);
  }
  // The sessions the slots kept go with the call, not with each receive.
  for (auto& opened : scratch.pre_opened)
    for (auto& o : opened) o.pre.session.reset();
  return HandlerAction::Continue;
}

}  // namespace qorv::quantum::device
