/*
 * Runs the mesh DNS service across two sides that share a DnsShared: engine-side hooks queue
 * packets sent to the service address and catch resolver replies, while MeshDns drains them on its
 * own thread. A query is answered from the tables, refused, forwarded upstream with a random port
 * and id, or handed to the host through host_out_. Replies to forwarded queries are matched by the
 * hooks, listed in DnsShared, and written to the TUN by deliver_forwarded_answers with the
 * client's id restored. update_tables must run first, since until then queries go unanswered.
 */
#include "quorvane-meshdns/service.hpp"

#include <algorithm>

#include "quorvane-meshdns/packet.hpp"
#include "quorvane-quantum/device/packet.hpp"

namespace qorv::meshdns {

namespace {

// Peer means in a mesh range but not this host's own mesh address, IPv4 or derived IPv6; answers
// to peers go to send_packet, all others to the TUN.
bool is_mesh_peer_source(const IpAddress& src, const HostView& view) {
  if (!in_mesh_range(src)) return false;
  if (view.own_mesh_v4 && (src == *view.own_mesh_v4 || src == mesh_v6_of(*view.own_mesh_v4))) return false;
  return true;
}

// Only addresses of the asked family are kept, so any other type, such as TXT, gets NOERROR with
// no records.
std::vector<AnswerRecord> address_records(const std::vector<IpAddress>& addrs, TypeKind kind) {
  std::vector<AnswerRecord> out;
  for (const auto& a : addrs) {
    if (kind == TypeKind::a && !a.v6) out.push_back({kTypeA, 600, Bytes(a.bytes.begin(), a.bytes.begin() + 4), {}, {}});
    if (kind == TypeKind::aaaa && a.v6) out.push_back({kTypeAaaa, 600, Bytes(a.bytes.begin(), a.bytes.end()), {}, {}});
  }
  return out;
}

}  // namespace

IpAddress service_address_v4() { return IpAddress::v4_from(quantum::device::packet::kMeshDns4); }
IpAddress service_address_v6() { return IpAddress::v6_of(quantum::device::packet::kMeshDns6); }

void LocalServiceQueue::push(const IpAddress& source, std::span<const std::uint8_t> packet) {
  std::lock_guard l(mu_);
  // At kLocalQueueLimit the oldest packet is dropped to make room.
  if (queue_.size() >= kLocalQueueLimit) queue_.pop_front();
  queue_.push_back({source, Bytes(packet.begin(), packet.end())});
}

std::deque<LocalPacket> LocalServiceQueue::take_all() {
  std::lock_guard l(mu_);
  // The whole queue is swapped out under the lock, so the caller works on it unlocked.
  return std::exchange(queue_, {});
}

MeshEngineHooks::MeshEngineHooks(std::shared_ptr<DnsShared> shared, std::shared_ptr<core::WakeSignal> wake,
                                 const core::Clock& clock)
    : shared_(std::move(shared)), wake_(std::move(wake)), clock_(clock) {}

void MeshEngineHooks::queue_local_packet(const IpAddress& source, std::span<const std::uint8_t> packet) {
  shared_->local.push(source, packet);
  wake_->wake();
}

// True means the packet was a resolver's reply to a query this service forwarded and has been
// taken; false leaves it to the engine.
bool MeshEngineHooks::take_local_answer(std::span<const std::uint8_t> packet) {
  auto udp = read_udp_packet(packet);
  if (!udp || udp->src_port != 53 || udp->payload.size() < 2) return false;
  const std::uint16_t id = static_cast<std::uint16_t>(udp->payload[0] << 8 | udp->payload[1]);
  std::optional<PendingDnsQuery> taken;
  {
    auto& fw = shared_->forwarded;
    std::lock_guard l(fw.pending_mu);
    // Keyed by resolver address and the drawn port; the reply must also reach the local source
    // used and carry the drawn id.
    auto it = fw.pending.find({udp->src, udp->dst_port});
    if (it == fw.pending.end()) return false;
    const auto& q = it->second;
    if (udp->dst != q.local_source || id != q.new_id) return false;
    // Replies 5 s or more late are not taken but stay pending until expire removes them.
    if (clock_.monotonic() - q.created >= std::chrono::seconds(5)) return false;
    // An unparsable reply is still taken and later turns into SERVFAIL; a parsed one must repeat
    // the question asked.
    if (auto m = parse_message(udp->payload)) {
      if (m->questions.empty() || !m->questions.front().same_as(q.question)) return false;
    }
    taken = std::move(it->second);
    fw.pending.erase(it);
  }
  {
    std::lock_guard l(shared_->forwarded.answers_mu);
    shared_->forwarded.answers.push_back({std::move(*taken), Bytes(udp->payload.begin(), udp->payload.end())});
  }
  wake_->wake();
  return true;
}

MeshDns::MeshDns(std::shared_ptr<DnsShared> shared, core::Random& random, const core::Clock& clock)
    : shared_(std::move(shared)), random_(random), clock_(clock) {}

void MeshDns::update_tables(const TableInputs& inputs) {
  // Equal inputs keep the current tables and their resolver rotation; a rebuild starts rotation at
  // 0.
  if (inputs_ && *inputs_ == inputs) return;
  inputs_ = inputs;
  tables_ = build_tables(inputs);
}

void MeshDns::discard_queued() {
  shared_->local.take_all();
  std::lock_guard l(shared_->forwarded.answers_mu);
  shared_->forwarded.answers.clear();
}

void MeshDns::answer_local_service_packets(DnsDevice& device, const HostView& view, std::int64_t now_ms) {
  for (const auto& entry : shared_->local.take_all()) {
    auto ip = read_ip_packet(entry.packet);
    if (!ip) continue;
    const bool from_peer = is_mesh_peer_source(ip->src, view);
    auto deliver = [&](std::span<const std::uint8_t> p) {
      if (from_peer) {
        device.send_packet(p);
      } else {
        device.write_tun(p);
      }
    };
    // Only UDP is served, so TCP to the service gets a reset.
    if (ip->protocol == kProtoTcp) {
      if (auto rst = build_tcp_reset(entry.packet)) deliver(*rst);
      continue;
    }
    auto udp = read_udp_packet(entry.packet);
    if (!udp || udp->dst_port != 53) continue;
    auto query = parse_query(udp->payload);
    // Unparsable queries, and any before update_tables, get no answer at all.
    if (!query || !tables_) continue;
    const DnsClient client{udp->src, udp->src_port, udp->dst};
    auto answer = answer_query(udp->payload, *query, client, from_peer, device, view, now_ms);
    // Answered from the address the query was sent to; nullopt means the answer comes later via
    // forwarding or the host.
    if (answer) deliver(build_ip_udp_packet(client.service, 53, client.addr, client.port, *answer));
  }
}

std::optional<Bytes> MeshDns::answer_query(std::span<const std::uint8_t> message, const Query& query,
                                           const DnsClient& client, bool from_peer, DnsDevice& device,
                                           const HostView& view, std::int64_t now_ms) {
  const auto& t = *tables_;
  const auto& q = query.question;
  // A member's name is looked up for non-PTR types, a reverse name's address for PTR; after that,
  // other names under the zones get an authoritative error.
  if (q.kind != TypeKind::ptr) {
    if (auto it = t.hosts.find(q.name()); it != t.hosts.end()) {
      return build_answer(query, true, Rcode::no_error, address_records(it->second, q.kind));
    }
  } else if (auto addr = reverse_name_address(q.labels)) {
    if (auto it = t.reverse.find(*addr); it != t.reverse.end()) {
      return build_answer(query, true, Rcode::no_error, {{kTypePtr, 600, {}, split_name(it->second), {}}});
    }
  }
  if (t.authoritative_for(q.labels)) {
    // An unknown name in the zones is NXDOMAIN, except when no members are known at all, which
    // gives SERVFAIL without AA.
    if (t.hosts.empty()) return build_answer(query, false, Rcode::serv_fail, {});
    return build_answer(query, true, Rcode::nx_domain, {});
  }
  // Peers get only mesh names; everything else is refused.
  if (from_peer) return build_error(message, Rcode::refused);
  if (t.default_route || view.fleet_session) return forward(message, query, client, device, view, now_ms);
  if (view.split_dns) return build_error(message, Rcode::refused);
  // The host resolves the query only when the device carries mesh peers alone and fewer than
  // kPendingLimit wait; host_answer completes it.
  if (!device.only_mesh_peers() || host_pending_.size() >= kPendingLimit) {
    return build_error(message, Rcode::serv_fail);
  }
  const std::uint32_t id = next_host_id_++;
  host_pending_[id] = {client, query.id, q, now_ms};
  host_out_.push_back({id, Bytes(message.begin(), message.end())});
  return std::nullopt;
}

std::optional<Bytes> MeshDns::forward(std::span<const std::uint8_t> message, const Query& query,
                                      const DnsClient& client, DnsDevice& device, const HostView& view,
                                      std::int64_t now_ms) {
  auto& t = *tables_;
  std::optional<IpAddress> resolver;
  std::optional<IpAddress> source;
  // Starting at rotation, the first resolver with a source of its family wins: this host's mesh
  // address with a default route, else the fleet inner address. Over [A, B] with rotation 1, B is
  // tried first.
  for (std::size_t i = 0; i < t.resolvers.size() && !source; ++i) {
    const IpAddress& r = t.resolvers[(t.rotation + i) % t.resolvers.size()];
    if (t.default_route) {
      if (view.own_mesh_v4) source = r.v6 ? mesh_v6_of(*view.own_mesh_v4) : *view.own_mesh_v4;
    } else {
      source = r.v6 ? view.fleet_inner_v6 : view.fleet_inner_v4;
    }
    if (source) resolver = r;
  }
  if (!source) return build_error(message, Rcode::serv_fail);

  Bytes packet;
  {
    auto& fw = shared_->forwarded;
    std::lock_guard l(fw.pending_mu);
    if (fw.pending.size() >= kPendingLimit) return build_error(message, Rcode::serv_fail);
    std::optional<std::pair<std::uint16_t, std::uint16_t>> drawn;
    for (int attempt = 0; attempt < 8 && !drawn; ++attempt) {
      std::uint8_t b[4];
      random_.fill(b);
      // Setting the top two bits keeps the port in 0xC000..0xFFFF; the other two random bytes
      // become the new id. Up to 8 draws avoid a port already pending for this resolver.
      const auto port = static_cast<std::uint16_t>((b[0] << 8 | b[1]) | 0xC000);
      if (!fw.pending.contains({*resolver, port})) drawn.emplace(port, static_cast<std::uint16_t>(b[2] << 8 | b[3]));
    }
    if (!drawn) return build_error(message, Rcode::serv_fail);
    Bytes copy(message.begin(), message.end());
    // The reply is matched on new_id; the client's id, kept in the entry, is restored on delivery.
    copy[0] = static_cast<std::uint8_t>(drawn->second >> 8);
    copy[1] = static_cast<std::uint8_t>(drawn->second);
    packet = build_ip_udp_packet(*source, drawn->first, *resolver, 53, copy);
    // The monotonic time is checked by take_local_answer, now_ms by expire.
    fw.pending[{*resolver, drawn->first}] =
        PendingDnsQuery{*source, client, query.id, drawn->second, query.question, clock_.monotonic(), now_ms};
  }
  device.send_packet(packet);
  return std::nullopt;
}

void MeshDns::deliver_forwarded_answers(DnsDevice& device) {
  std::vector<ForwardedAnswer> answers;
  {
    std::lock_guard l(shared_->forwarded.answers_mu);
    answers = std::exchange(shared_->forwarded.answers, {});
  }
  for (const auto& a : answers) {
    const auto& c = a.query.client;
    // Peers are refused before forwarding, so forwarded answers always go to the TUN.
    device.write_tun(build_ip_udp_packet(c.service, 53, c.addr, c.port,
                                         sanitize_upstream_answer(a.answer, a.query.client_id)));
  }
}

void MeshDns::host_answer(std::uint32_t id, std::span<const std::uint8_t> answer, DnsDevice& device) {
  auto it = host_pending_.find(id);
  if (it == host_pending_.end()) return;
  if (auto m = parse_message(answer)) {
    // A parsed reply to another question is ignored and the entry kept; an unparsable one goes out
    // as SERVFAIL.
    if (m->questions.empty() || !m->questions.front().same_as(it->second.question)) return;
  }
  const auto entry = std::move(it->second);
  host_pending_.erase(it);
  const auto& c = entry.client;
  device.write_tun(build_ip_udp_packet(c.service, 53, c.addr, c.port, sanitize_upstream_answer(answer, entry.client_id)));
}

void MeshDns::expire(std::int64_t now_ms) {
  std::erase_if(host_pending_, [&](const auto& kv) { return now_ms - kv.second.created_ms >= kQueryLifetimeMs; });
  auto& fw = shared_->forwarded;
  std::lock_guard l(fw.pending_mu);
  for (auto it = fw.pending.begin(); it != fw.pending.end();) {
    if (now_ms - it->second.created_ms < kQueryLifetimeMs) {
      ++it;
      continue;
    }
    // A resolver that let a query lapse loses its turn at the front.
    if (tables_ && !tables_->resolvers.empty() && tables_->resolvers[tables_->rotation] == it->first.first) {
      tables_->rotation = (tables_->rotation + 1) % tables_->resolvers.size();
    }
    it = fw.pending.erase(it);
  }
}

}  // namespace qorv::meshdns
