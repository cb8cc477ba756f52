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
#include "quorvane-quantum/device/rx_pipeline.hpp"
#include "quorvane-quantum/noise/extensions.hpp"
#include "quorvane-quantum/noise/mask.hpp"

namespace qorv::quantum::device {

namespace {
// Datagrams one call takes at most: enough receives for reading, opening
// and delivery to overlap, few enough that a writer waiting for the device
// and the worker's other events wait no more than a few milliseconds.
constexpr int kUdpBudget = 2048;
// Reads a listener without keys takes at most per call, dropping them.
constexpr int kUnconfiguredReads = 100;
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

// One recvmmsg batch set up over a receive buffer.
struct RecvBatch {
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage from[kSlots];
  alignas(cmsghdr) std::uint8_t control[kSlots][CMSG_SPACE(sizeof(int))];
  std::uint8_t* base = nullptr;
  std::size_t slot_size = 0;

  // Into `slots` slots of `size` bytes at `buffer`.
  int receive(int fd, std::uint8_t* buffer, std::size_t slots, std::size_t size, unsigned want) {
    slot_size = size;
    base = buffer;
    want = std::min<unsigned>(want, static_cast<unsigned>(slots));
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

// What the reader learnt of a datagram, so that it is recognised and parsed
// once.
struct Classified {
  enum class Kind : std::uint8_t {
    Unread,   // not recognised: delivery recognises it in full (a masked cookie reply, other traffic)
    Dropped,  // a tunnel message that does not parse
    Parsed,
  } kind = Kind::Unread;
  bool masked = false;       // its header was masked (and is clear now)
  std::int32_t opened = -1;  // its place among the round's pre-opened messages
  std::optional<ParsedMessage> parsed;
};

// A data message opened ahead of its delivery, by the pool or the stage.
struct Opened {
  DataView view;
  PeerReceiving::PreOpened pre;
  std::uint32_t peer = 0;  // its place among the round's peers
};

// One receive on its way: read and parsed by the reader, opened by the
// pool, delivered by the stage.
struct Round {
  RecvBatch batch;
  std::vector<std::uint8_t> buffer;
  std::vector<ReceivedDatagram> datagrams;
  std::vector<Classified> classified;
  // The first 32 bytes of each masked datagram, unmasked all at once;
  // head_of[k]: datagram k's among them, or -1.
  std::vector<std::array<std::uint8_t, 32>> heads;
  std::vector<std::int32_t> head_of;
  std::vector<Opened> opened;
  std::size_t opened_count = 0;
  std::size_t opened_bytes = 0;
  bool shared = false;  // handed to the pool
  // The peers of the pre-opened messages; a receive carries one or a few.
  std::vector<std::shared_ptr<Peer>> peers;
  // The packets delivery let through, in order, for the writer; slices of
  // `buffer`.
  std::vector<std::span<std::uint8_t>> to_tun;
  TunQueue* tun = nullptr;

  struct OpenJob {
    Round* round;
    void operator()(std::size_t k) const {
      Opened& o = round->opened[k];
      if (o.pre.result) o.pre.result = o.pre.session->decrypt_payload(o.view);
    }
  };
  OpenJob job{this};

  static void open_one(void* ctx, std::size_t k) { (*static_cast<OpenJob*>(ctx))(k); }
};

}  // namespace

// A listener call as its delivery sees it: what the reader read once, and
// the state delivery keeps while the call lasts. The pipeline keeps it while
// rounds of the call are on their way, which may outlast the handler call:
// one that ran out of budget returns to the worker's other events with its
// last rounds still being delivered, and the next call on the same listener
// goes on with them. Anything else ends it first (settle_receives).
struct InboundCall {
  EngineDataPath& path;
  const Device& device;
  const UdpListener& listener;
  const IdentityState& identity;
  PeerIdentity kind;
  Strictness strictness;
  int fd;
  TunQueue* tun;
  EngineDataPath::DeliveryView view;
  const Clock& clock;
  std::optional<crypto::Key32> mask;  // computed on first need, by delivery
  std::optional<StaticIdentity> own;
  std::optional<crypto::Key32> reader_mask;  // the same, by the reader

  // A call on `l` with `v` would read nothing else.
  bool goes_on(const EngineDataPath& p, const Device& d, const UdpListener& l, const Clock& c, TunQueue* t,
               const EngineDataPath::DeliveryView& v) const {
    return &p == &path && &d == &device && &l == &listener && &c == &clock && t == tun && v.routes == view.routes &&
           v.local_service == view.local_service && v.mesh_on == view.mesh_on;
  }
};

// One reader's receiving pipeline: the reader reads and parses a receive
// into a round and hands it on; the pool opens its data messages meanwhile;
// the delivery stage takes the rounds in the order they were read, and the
// writer stage writes what each let through to the TUN queue. The reader
// opens, delivers and writes nothing while rounds are in flight. Four rounds
// of a receive's buffer each (2 MiB with receive offload).
struct InboundPipeline {
  InboundPipeline(std::size_t slots, std::size_t slot_size, unsigned worker)
      : slots(slots),
        slot_size(slot_size),
        writer(&write, this, "qorv-quantum-w" + std::to_string(worker)),
        stage(&run, this, "qorv-quantum-r" + std::to_string(worker)) {}
  // The delivery stage stops first, then the writer it hands rounds to
  // (reverse order of the members), so neither thread sees the rounds go.
  ~InboundPipeline() = default;

  std::size_t slots;
  std::size_t slot_size;
  Round rounds[OrderedStage::kSlots];
  Coalescer coalescer;                    // inbound TCP segments waiting for one TUN write
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65546 + 64);  // replies written by delivery
  std::optional<InboundCall> call;        // set by the reader before it hands a round over
  std::shared_ptr<const Clock> clock;     // the call's
  std::shared_ptr<CryptoPool> pool;       // none: the stage opens alone
  unsigned lane_base = 0;
  OrderedStage writer;                    // fed by `stage`, slot for slot
  OrderedStage stage;

  unsigned lane(unsigned slot) const { return lane_base + slot; }
  // The round's data messages, unless the pool has them.
  void open(Round& round, unsigned slot) {
    if (round.shared) pool->finish(lane(slot));
    else
      for (std::size_t k = 0; k < round.opened_count; ++k) round.job(k);
  }
  // The delivery stage: every round goes on to the writer, so the two
  // stages' slots stay the same.
  static void run(void* self, unsigned slot) {
    auto& p = *static_cast<InboundPipeline*>(self);
    p.open(p.rounds[slot], slot);
    deliver(p, p.rounds[slot]);
    p.writer.acquire();
    p.writer.submit();
  }
  static void write(void* self, unsigned slot) {
    auto& p = *static_cast<InboundPipeline*>(self);
    write_round(p, p.rounds[slot]);
  }
  // A round on the reader itself, while both stages are idle.
  void run_here(unsigned slot) {
    open(rounds[slot], slot);
    deliver(*this, rounds[slot]);
    write_round(*this, rounds[slot]);
  }
  static void deliver(InboundPipeline& p, Round& round);
  // Waits for the call's rounds and lets it go; the sessions and peers its
  // rounds kept go with it, not with each receive.
  void end_call() {
    stage.drain();
    writer.drain();
    for (Round& r : rounds) {
      for (Opened& o : r.opened) o.pre.session.reset();
      r.peers.clear();
    }
    call.reset();
    clock.reset();
  }
  static void write_round(InboundPipeline& p, Round& round) {
    if (!round.tun) return;
    // The packets stay in the round's buffer until the flush below, so the
    // frames gather them from there.
    for (std::span<std::uint8_t> pkt : round.to_tun) write_inbound(*round.tun, p.coalescer, pkt, true);
    if (!p.coalescer.empty()) p.coalescer.flush(*round.tun);
  }
};

namespace {

// The data messages of a receive, parsed, their sessions looked up and
// their windows checked (without a lock), for the pool or the stage to open.
void prepare(InboundCall& call, Round& round) {
  std::vector<ReceivedDatagram>& datagrams = round.datagrams;
  if (round.classified.size() < datagrams.size()) round.classified.resize(datagrams.size());
  if (round.opened.size() < datagrams.size()) round.opened.resize(datagrams.size());
  round.opened_count = 0;
  round.opened_bytes = 0;
  round.peers.clear();
  // The time the receive was read, for every message of it.
  const Instant read_at = boot_now(call.clock);
  std::uint32_t last_index = 0;
  const Peer* last_peer = nullptr;
  std::uint32_t last_slot = 0;
  bool have_last = false;
  std::shared_ptr<TransportSession> last_session;
  // Masked headers are cleared here too, so a peer that masks them has its
  // messages opened in parallel as well; a masked cookie reply, which needs
  // the record of recent initiations, is left to delivery.
  round.heads.clear();
  round.head_of.assign(datagrams.size(), -1);
  if (!call.listener.mesh) {
    for (std::size_t k = 0; k < datagrams.size(); ++k) {
      std::span<const std::uint8_t> d = datagrams[k].bytes;
      if (d.size() < 32 || packet::plain_tunnel_message(d)) continue;
      round.head_of[k] = static_cast<std::int32_t>(round.heads.size());
      std::memcpy(round.heads.emplace_back().data(), d.data(), 32);
    }
    if (!round.heads.empty()) {
      if (!call.reader_mask) call.reader_mask = mask_key(call.identity.public_key);
      apply_masks(round.heads, *call.reader_mask);
    }
  }
  for (std::size_t k = 0; k < datagrams.size(); ++k) {
    Classified& c = round.classified[k];
    c.opened = -1;
    c.parsed.reset();
    std::span<std::uint8_t> d = datagrams[k].bytes;
    const packet::Recognised rec =
        round.head_of[k] >= 0 ? packet::recognise_unmasked(d, round.heads[static_cast<std::size_t>(round.head_of[k])])
                              : packet::recognise(d, call.listener.mesh, nullptr);
    if (rec == packet::Recognised::NotTunnel) {
      c.kind = Classified::Kind::Unread;
      continue;
    }
    c.masked = rec == packet::Recognised::Masked;
    auto parsed = parse_message(d, call.strictness);
    if (!parsed) {
      c.kind = Classified::Kind::Dropped;
      continue;
    }
    c.kind = Classified::Kind::Parsed;
    c.parsed = *parsed;
    if (parsed->type() != MessageType::Data) continue;
    const DataView& data = std::get<DataView>(parsed->msg);
    // Messages of one session follow each other: look up each index once.
    if (!have_last || data.receiver_index != last_index) {
      have_last = true;
      last_index = data.receiver_index;
      last_peer = nullptr;
      last_session.reset();
      std::shared_ptr<Peer> peer = call.device.index_table.find(data.receiver_index);
      if (!peer || peer->identity != call.kind) continue;
      {
        std::lock_guard lock(peer->mutex);
        if (peer->tunnel) last_session = peer->tunnel->sessions().session_for(data);
      }
      if (!last_session) continue;
      last_peer = peer.get();
      auto it = std::find(round.peers.begin(), round.peers.end(), peer);
      last_slot = static_cast<std::uint32_t>(it - round.peers.begin());
      if (it == round.peers.end()) round.peers.push_back(std::move(peer));
    }
    if (!last_peer) continue;
    c.opened = static_cast<std::int32_t>(round.opened_count);
    Opened& o = round.opened[round.opened_count++];
    o.view = data;
    o.peer = last_slot;
    // Mostly the session the slot held for the last receive: assigning
    // it again changes no reference count the sending side shares.
    o.pre.session = last_session;
    o.pre.result = {};
    o.pre.received_at = read_at;
    // Only a check: delivery records the counter, and refuses a replay that
    // this check let through because its first copy was still on its way.
    if (auto e = last_session->replay_window().precheck(data.counter)) o.pre.result = std::unexpected(*e);
    round.opened_bytes += data.bytes.size();
  }
}

}  // namespace

// Every message of a receive in order: handshakes, replies, and the data
// messages (opened ahead unless the reader could not) on to delivery.
namespace {

// The peer whose lock delivery holds; a reference of its own only when it
// is none of the round's peers (which outlive the round).
struct HeldPeer {
  Peer* peer = nullptr;
  std::shared_ptr<Peer> ref;
  std::unique_lock<std::mutex> lock;

  void release() {
    if (lock.owns_lock()) lock.unlock();
    peer = nullptr;
    ref.reset();
  }
  // Holds `p`, letting the peer held before go; `found` is p's reference
  // when the round has none.
  void hold(Peer& p, std::shared_ptr<Peer>& found) {
    if (&p == peer) return;
    release();
    lock = std::unique_lock(p.mutex);
    peer = &p;
    ref = std::move(found);
  }
};

// A datagram's message as delivery reads it.
struct Incoming {
  std::expected<ParsedMessage, TunnelError> parsed = std::unexpected(TunnelError::InvalidPacket);
  bool masked = false;
  const Opened* opened = nullptr;  // opened ahead, by the pool or the stage
};

// Where the answers to a datagram go.
struct ReplyTo {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Datagram k's message: as the reader parsed it, or recognised and parsed
// here. False when it carries none to deliver; other traffic on the mesh
// listener goes to the path's hook, without the peer held.
bool read_message(InboundCall& call, Round& round, std::size_t k, const SocketAddress& source, HeldPeer& held,
                  Incoming& in) {
  const Classified& seen = round.classified[k];
  if (seen.kind == Classified::Kind::Dropped) return false;
  if (seen.kind == Classified::Kind::Parsed) {
    in.parsed = *seen.parsed;
    in.masked = seen.masked;
    if (seen.opened >= 0) in.opened = &round.opened[static_cast<std::size_t>(seen.opened)];
    return true;
  }
  const UdpListener& listener = call.listener;
  const IdentityState& identity = call.identity;
  std::span<std::uint8_t> d = round.datagrams[k].bytes;
  if (!listener.mesh && !packet::plain_tunnel_message(d) && !call.mask) call.mask = mask_key(identity.public_key);
  packet::Recognised rec = packet::recognise(d, listener.mesh, call.mask ? &*call.mask : nullptr,
                                             identity.masked_initiations.get(), &call.clock);
  if (rec == packet::Recognised::NotTunnel) {
    if (listener.mesh) {
      if (auto hook = call.path.datagram_hook()) {
        held.release();
        hook->on_datagram(source, d);
      }
    }
    return false;
  }
  in.masked = rec == packet::Recognised::Masked;
  in.parsed = parse_message(d, call.strictness);
  return in.parsed.has_value();
}

// A handshake message weighed against the identity's load: under load it is
// answered with a cookie reply or dropped. True when it goes no further.
bool held_back_under_load(InboundCall& call, const Incoming& in, const SocketAddress& source, const ReplyTo& to,
                          std::span<std::uint8_t> out) {
  TunnResult check = call.identity.rate_limiter->verify_handshake(*in.parsed, cookie_address(source), out, in.masked);
  if (check.kind == TunnResult::Kind::WriteToNetwork) {
    send_to(call.fd, check.data, to.addr, to.len);
    return true;
  }
  return check.is_err();
}

// The peer of the call's identity a message is for: the round's own for a
// data message opened ahead, else looked up (`found` keeps it). An
// initiation is opened here to learn its sender (`prelude`).
Peer* find_peer(InboundCall& call, Round& round, const Incoming& in, std::shared_ptr<Peer>& found,
                std::optional<InitiationPrelude>& prelude) {
  const Device& device = call.device;
  const auto& msg = in.parsed->msg;
  Peer* peer = nullptr;
  switch (in.parsed->type()) {
    case MessageType::Initiation: {
      const IdentityState& identity = call.identity;
      if (!call.own) call.own = StaticIdentity{crypto::Secret32(*identity.private_key), identity.public_key};
      auto pl = open_initiation(*call.own, std::get<InitiationView>(msg));
      if (!pl) return nullptr;
      prelude = std::move(*pl);
      found = device.peer_map_get(PeerId{call.kind, prelude->initiator_static});
      break;
    }
    case MessageType::Response: found = device.index_table.find(std::get<ResponseView>(msg).receiver_index); break;
    case MessageType::CookieReply:
      found = device.index_table.find(std::get<CookieReplyView>(msg).receiver_index);
      break;
    case MessageType::Data:
      if (in.opened) peer = round.peers[in.opened->peer].get();
      else found = device.index_table.find(std::get<DataView>(msg).receiver_index);
      break;
  }
  if (found) peer = found.get();
  if (!peer || peer->identity != call.kind) return nullptr;
  return peer;
}

// Carries out what the tunnel made of a message. False when delivery is done
// with the datagram: after an error, a probe or a probe's reply.
bool carry_out(InboundCall& call, Round& round, Peer& peer, PeerTunnel& tunnel, const TunnResult& r,
               const SocketAddress& source, const ReplyTo& to) {
  const Device& device = call.device;
  switch (r.kind) {
    case TunnResult::Kind::Err:
      return false;
    case TunnResult::Kind::Done:
      break;
    case TunnResult::Kind::WriteToNetwork:
      send_to(call.fd, r.data, to.addr, to.len);
      break;
    case TunnResult::Kind::Ipv4Packet:
    case TunnResult::Kind::Ipv6Packet:
      note_liveness_answer(peer, r.data);
      // The writer stage writes it, without the peer held, so its other
      // direction keeps moving while the receiving stack runs inline.
      if (call.path.decide_inbound(device, call.view, peer, r.data) == Delivery::ToTun && call.tun)
        round.to_tun.push_back(r.data);
      break;
    case TunnResult::Kind::ChainFrame:
      chain_ingress(device, peer, r.chain_id);
      break;
    case TunnResult::Kind::Probe:
      record_source(peer, source, r.probe_flag, tunnel.now());
      if (!r.data.empty()) {
        bool ok = false;
        send_to(call.fd, r.data, to.addr, to.len, &ok);
        if (ok) const_cast<Device&>(device).path_challenges_answered.fetch_add(1, std::memory_order_relaxed);
      }
      return false;
    case TunnResult::Kind::ProbeReply:
      if (qlink_probe_answer(device, peer, source, r.probe_id)) return false;
      if (call.listener.flow == 0 || !rotation_probe_answer(device, peer, call.listener.flow, r.probe_id))
        ladder_ack(peer, r.probe_id);
      return false;
  }
  return true;
}

// What follows a message the tunnel took: the packets that waited for the
// handshake, the rotation's and the link's records, the source as the
// peer's endpoint. `received_at` is read once per receive.
void follow_up(InboundCall& call, Peer& peer, PeerTunnel& tunnel, MessageType type, const TunnResult& r,
               const SocketAddress& source, const ReplyTo& to, std::span<std::uint8_t> out,
               std::optional<Instant>& received_at) {
  const Device& device = call.device;
  const UdpListener& listener = call.listener;
  if (r.kind == TunnResult::Kind::WriteToNetwork) {
    // Packets that waited for the handshake leave now.
    while (true) {
      TunnResult next = tunnel.queue().next_queued(out);
      if (next.kind != TunnResult::Kind::WriteToNetwork) break;
      send_to(call.fd, next.data, to.addr, to.len);
    }
  }
  if (type == MessageType::Response && listener.flow != 0) rotation_handshake_answered(device, peer, listener.flow);
  if (peer.link) {
    QlinkReceive kind = QlinkReceive::Transport;
    if (type == MessageType::Response) kind = QlinkReceive::HandshakeResponse;
    else if (r.kind == TunnResult::Kind::Ipv4Packet || r.kind == TunnResult::Kind::Ipv6Packet) kind = QlinkReceive::Data;
    qlink_on_inbound(device, peer, source, kind);
  }
  if (type == MessageType::Initiation || type == MessageType::Response) {
    const bool moved = tunnel.extensions().peer_capability_bits & capability::kRotationMoved;
    record_source(peer, source, moved ? 1 : 0, tunnel.now());
  }
  if (may_learn_endpoint(r)) {
    if (listener.mesh) {
      if (!received_at) received_at = boot_now(call.clock);
      relay_follow(peer, source, *received_at);
    }
    learn_endpoint(peer, source);
  }
}

}  // namespace

void InboundPipeline::deliver(InboundPipeline& p, Round& round) {
  InboundCall& call = *p.call;
  const UdpListener& listener = call.listener;
  std::span<std::uint8_t> out(p.out);
  std::vector<ReceivedDatagram>& datagrams = round.datagrams;
  round.to_tun.clear();
  round.tun = call.tun;

  HeldPeer held;
  std::optional<Instant> received_at;  // of this receive, read once for the mesh listener's records
  for (std::size_t k = 0; k < datagrams.size(); ++k) {
    // A receive holds hundreds of datagrams: let the peer go now and then,
    // so its sending side (the acknowledgements of this very traffic)
    // does not wait for the whole receive.
    if (k % kHoldDatagrams == 0) held.release();
    // The packet after next was opened in place by a pool thread: its
    // headers, which delivery reads first, are asked for ahead.
    if (k + 2 < datagrams.size()) {
      const std::uint8_t* ahead = datagrams[k + 2].bytes.data() + kDataHeaderSize;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    const SocketAddress& source = *round.batch.sources[datagrams[k].read];
    Incoming in;
    if (!read_message(call, round, k, source, held, in)) continue;
    const MessageType type = in.parsed->type();
    ReplyTo to;
    to.len = source.to_sockaddr(to.addr);
    const bool handshake = type == MessageType::Initiation || type == MessageType::Response;
    if (handshake && held_back_under_load(call, in, source, to, out)) continue;

    std::shared_ptr<Peer> found;
    std::optional<InitiationPrelude> prelude;
    Peer* peer = find_peer(call, round, in, found, prelude);
    if (!peer) continue;
    held.hold(*peer, found);
    if (!peer->tunnel) continue;
    PeerTunnel& tunnel = *peer->tunnel;

    TunnResult r =
        type == MessageType::Initiation
            ? tunnel.handshake().consume_initiation(std::get<InitiationView>(in.parsed->msg), in.parsed->extended,
                                                    in.masked, out, &*prelude)
            : tunnel.receiving().receive_message(*in.parsed, in.masked, out, in.opened ? &in.opened->pre : nullptr);
    if (listener.flow != 0 && type != MessageType::Initiation && r.kind != TunnResult::Kind::Err &&
        r.kind != TunnResult::Kind::Probe)
      rotation_flow_answered(*peer, listener.flow, call.fd);
    if (!carry_out(call, round, *peer, tunnel, r, source, to)) continue;
    follow_up(call, *peer, tunnel, type, r, source, to, out, received_at);
  }
  held.release();
}

void settle_receives(InboundPipeline& pipeline) { pipeline.end_call(); }

void InboundPipelineEnd::operator()(InboundPipeline* pipeline) const {
  pipeline->end_call();
  delete pipeline;
}

HandlerAction EngineDataPath::drain_unconfigured(const UdpListener& listener, WorkerScratch& scratch) {
  RecvBatch batch;
  for (int i = 0; i < kUnconfiguredReads; ++i)
    if (batch.receive(listener.fd.get(), scratch.recv.data(), scratch.recv_slots, scratch.recv_slot_size, kSlots) <= 0)
      break;
  return HandlerAction::Continue;
}

HandlerAction EngineDataPath::on_udp_readable(const Device& device, const UdpListener& listener,
                                              WorkerScratch& scratch) {
  const PeerIdentity kind = listener.mesh ? PeerIdentity::Mesh : PeerIdentity::Session;
  const IdentityState& identity = device.identity(kind);
  if (!identity.private_key || !identity.rate_limiter) return drain_unconfigured(listener, scratch);

  // The worker's pipeline outlives the call, so its rounds' buffers are
  // allocated once.
  if (!scratch.inbound || scratch.inbound->slots != scratch.recv_slots ||
      scratch.inbound->slot_size != scratch.recv_slot_size) {
    scratch.inbound.reset(new InboundPipeline(scratch.recv_slots, scratch.recv_slot_size, scratch.worker));
    for (Round& r : scratch.inbound->rounds) r.buffer.resize(scratch.recv_slots * scratch.recv_slot_size);
  }
  InboundPipeline& pipe = *scratch.inbound;
  std::shared_ptr<const Clock> clock = device.shared_timer_clock();
  TunQueue* tun = scratch.tun_out ? scratch.tun_out.get() : device.tun ? device.tun->queue.get() : nullptr;
  DeliveryView view = delivery_view(device);
  // A worker with a lane of the device's pool has its opening shared too,
  // on lanes of its own there (one per round), so a round waits for no
  // batch of the sending side.
  std::shared_ptr<CryptoPool> pool;
  if (scratch.crypto && scratch.worker < std::max(device.worker_count, 1u)) pool = device.crypto_pool;
  if (pipe.call && (pipe.pool != pool || !pipe.call->goes_on(*this, device, listener, *clock, tun, view)))
    pipe.end_call();
  if (pipe.pool != pool) {
    pipe.pool = std::move(pool);
    pipe.lane_base = std::max(device.worker_count, 1u) + scratch.worker * OrderedStage::kSlots;
  }
  if (!pipe.call) {
    pipe.clock = std::move(clock);
    pipe.call.emplace(*this, device, listener, identity, kind, listener_strictness(device, listener.mesh),
                      listener.fd.get(), tun, std::move(view), *pipe.clock, std::nullopt, std::nullopt,
                      std::nullopt);
  }
  InboundCall& call = *pipe.call;

  int budget = kUdpBudget;
  while (budget > 0) {
    const unsigned slot = pipe.stage.acquire();
    // The writer may still be writing what the slot's last round let through.
    pipe.writer.wait_done(pipe.stage.submitted() - (OrderedStage::kSlots - 1));
    Round& round = pipe.rounds[slot];
    int n = round.batch.receive(call.fd, round.buffer.data(), pipe.slots, pipe.slot_size,
                                static_cast<unsigned>(std::min<int>(budget, kSlots)));
    if (n <= 0) break;
    round.batch.list(n, round.datagrams, budget);
    prepare(call, round);
    round.shared = pipe.pool && round.opened_count >= CryptoHelper::kMinItems &&
                   round.opened_bytes >= CryptoHelper::kMinBytes;
    // Too little to share (a few datagrams, or little to open: the
    // acknowledgements of traffic this side sends), and nothing ahead of
    // it: waking the two stages would cost more than it saves.
    const bool small = round.datagrams.size() < CryptoHelper::kMinItems || round.opened_bytes < CryptoHelper::kMinBytes;
    if (small && pipe.stage.idle() && pipe.writer.idle()) {
      pipe.run_here(slot);
      continue;
    }
    if (round.shared) {
      shared_receives_.fetch_add(1, std::memory_order_relaxed);
      pipe.pool->start(pipe.lane(slot), round.opened_count, &Round::open_one, &round.job);
    }
    pipe.stage.submit();
  }
  // Out of budget, the socket most likely still full: the worker sees to
  // its other events while the stages go on, and is back here next. A
  // flow's socket may close meanwhile, so its calls end here; and workers
  // that share one event queue take turns at the socket, so the next turn
  // may be another worker's, which must not overtake these rounds.
  const bool turns = !device.has_worker_queues() && device.worker_count > 1;
  if (budget > 0 || listener.flow != 0 || turns) pipe.end_call();
  return HandlerAction::Continue;
}

}  // namespace qorv::quantum::device
