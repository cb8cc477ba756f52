#include "qorv-mesh-runtime/runtime/peer_sync.hpp"

#include <algorithm>

#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {
// How long a guest's admission lasts past the server's word.
constexpr std::int64_t kGuestLeaseSeconds = 900;
}  // namespace

std::optional<MeshCredential> PeerSync::verified(const Member& m) const {
  return verify_mesh_credential_at(m.credential.view(), from_.own_cred.mesh_id, from_.config.issuer_key,
                                   from_.clock.server_seconds());
}

bool PeerSync::is_active_exit(const Key& key, bool guest) const {
  if (!from_.exits.active() || guest) return false;
  const Member* m = from_.sync.member(*from_.exits.active());
  if (!m) return false;
  auto cred = verified(*m);
  return cred && cred->mesh_pk == key;
}

std::optional<PeerText> PeerSync::exit_peer_text(const GrantId& grant) const {
  auto g = std::find_if(from_.sync.map.grants_in.begin(), from_.sync.map.grants_in.end(),
                        [&](const GrantIn& x) { return x.grant_id == grant; });
  if (g == from_.sync.map.grants_in.end()) return std::nullopt;
  // The server names the exit's key; only an admission whose credential was
  // issued for that very key lets it carry this device's traffic.
  auto proof = table_.admitted.find(g->exit.mesh_pk);
  if (proof == table_.admitted.end() || proof->second.grant_id != grant) return std::nullopt;
  PeerText t;
  t.public_key = g->exit.mesh_pk;
  auto ep = table_.endpoints.find(g->exit.note_pk);
  if (ep != table_.endpoints.end()) t.endpoint = ep->second;
  auto port = table_.meet_ports.find(g->exit.mesh_pk);
  if (port != table_.meet_ports.end()) t.relay_port = port->second;
  if (g->scope == GrantScope::device) {
    t.allowed_ips = member_allowed_ips(g->exit.addr4, false);
    t.pq_psk = pq_psk_tie_break(from_.config.mesh_public, g->exit.mesh_pk, false, false, from_.config.pq_default);
  } else {
    t.allowed_ips = {"0.0.0.0/0", "::/0"};
    t.keepalive = 25;
    t.pq_psk = from_.config.pq_default;
  }
  return t;
}

std::optional<std::string> PeerSync::open_label(const LabelBox& box) const {
  const Member* sealer = from_.sync.member(box.from);
  if (!sealer) return std::nullopt;
  auto cred = verified(*sealer);
  if (!cred) return std::nullopt;
  auto name =
      mesh_open_label(from_.config.note_secret.bytes(), from_.config.note_public, cred->note_pk, box.box.bytes());
  if (!name) return std::nullopt;
  return clean_mesh_label(name->str());
}

void PeerSync::reconcile() {
  const std::int64_t server_now = from_.clock.server_seconds();
  for (auto it = table_.admitted.begin(); it != table_.admitted.end();) {
    if (it->second.ends <= server_now) {
      queue_.effect(fx::PeerRemoved{it->first});
      it = table_.admitted.erase(it);
    } else {
      ++it;
    }
  }
  if (!from_.sync.own_member) return;

  std::map<Key, PeerEntry> wanted;
  table_.credential_deadline.reset();
  for (const auto& m : from_.sync.map.members) {
    if (m.member_id == *from_.sync.own_member) continue;
    auto cred = verified(m);
    if (!cred) continue;
    keep_min(table_.credential_deadline, cred->expiry_signed());
    wanted.emplace(cred->mesh_pk, PeerEntry{m.member_id, m.addr4, cred->note_pk});
  }
  // The exit of a share in use has its own peer section (the share's
  // routes); its admission, which proves its key, must not write a second
  // one over it.
  const std::vector<Key> share_exits = from_.grants.engine_exit_keys();
  auto share_exit = [&](const Key& key) { return std::binary_search(share_exits.begin(), share_exits.end(), key); };
  for (const auto& [key, a] : table_.admitted) {
    if (share_exit(key) && !wanted.contains(key)) continue;
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      PeerEntry fresh{a.member_id, a.addr4, a.note_pk};
      fresh.guest = a.role == MemberRole::guest;
      it = wanted.emplace(key, fresh).first;
    }
    PeerEntry& e = it->second;
    // An own device admitted with scope exit uses this device as its exit
    // as much as a guest does: the exit NAT takes it in, and this side
    // answers its post-quantum exchanges.
    e.exit_serve = a.scope == GrantScope::exit;
  }
  for (auto& [key, e] : wanted) {
    auto ep = table_.endpoints.find(e.note_pk);
    if (ep != table_.endpoints.end()) e.endpoint = ep->second;
    auto port = table_.meet_ports.find(key);
    if (port != table_.meet_ports.end()) e.relay_port = port->second;
    e.active_exit = is_active_exit(key, e.guest);
    e.pq = pq_psk_tie_break(from_.config.mesh_public, key, e.exit_serve.value_or(false), e.active_exit,
                            from_.config.pq_default);
  }

  // Both maps iterate in ascending key order.
  for (const auto& [key, e] : wanted) {
    auto cur = table_.entries.find(key);
    if (cur == table_.entries.end()) {
      queue_.effect(fx::DiscoAdd{e.note_pk});
      queue_.engine_text(write_peer_section(peer_text(key, e)));
      continue;
    }
    if (cur->second.note_pk != e.note_pk) {
      queue_.effect(fx::DiscoAdd{e.note_pk});
      queue_.effect(fx::DiscoRemove{cur->second.note_pk});
    }
    const bool serve_on = e.exit_serve.value_or(false) && !cur->second.exit_serve.value_or(false);
    if (serve_on) queue_.engine_text(write_peer_removal(key));
    if (serve_on || !(cur->second == e)) queue_.engine_text(write_peer_section(peer_text(key, e)));
  }
  for (const auto& [key, e] : table_.entries) {
    if (wanted.contains(key)) continue;
    queue_.effect(fx::DiscoRemove{e.note_pk});
    if (!share_exit(key)) queue_.engine_text(write_peer_removal(key));
  }
  if (wanted.size() != table_.entries.size()) notes_.mark_note();
  table_.entries = std::move(wanted);
}

void PeerSync::admit(const server::Admit& a) {
  for (const auto& key : a.remove)
    if (table_.admitted.erase(key)) queue_.effect(fx::PeerRemoved{key});
  const std::int64_t server_now = from_.clock.server_seconds();
  for (const auto& e : a.add) {
    auto refuse = [&] {
      if (table_.admitted.erase(e.key)) queue_.effect(fx::PeerRemoved{e.key});
    };
    if (e.role == MemberRole::guest) {
      const bool member_addr = std::any_of(from_.sync.map.members.begin(), from_.sync.map.members.end(),
                                           [&](const Member& m) { return m.addr4 == e.addr4; });
      const bool other_addr = std::any_of(table_.admitted.begin(), table_.admitted.end(), [&](const auto& kv) {
        return kv.first != e.key && kv.second.addr4 == e.addr4;
      });
      if (member_addr || other_addr) {
        refuse();
        continue;
      }
    }
    if (e.grant_id && from_.grants.revoked(*e.grant_id)) {
      refuse();
      continue;
    }
    std::optional<MeshCredential> cred;
    if (e.role == MemberRole::own) {
      cred =
          verify_mesh_credential_at(e.credential.view(), from_.own_cred.mesh_id, from_.config.issuer_key, server_now);
    } else {
      // A guest comes from another mesh; its credential must still be in date.
      cred = verify_mesh_credential(e.credential.view(), from_.config.issuer_key);
      if (cred && (cred->expiry_signed() < 0 || cred->expiry_signed() <= server_now)) cred.reset();
    }
    // The admitted key is the one its credential was issued for, never
    // another one the server names beside it.
    if (!cred || cred->mesh_pk != e.key) {
      refuse();
      continue;
    }
    std::int64_t ends = e.lease_until;
    if (e.ends_at) ends = std::min(ends, *e.ends_at);
    if (e.role == MemberRole::guest) ends = std::min(ends, sat_add(server_now, kGuestLeaseSeconds));
    if (ends <= server_now) {
      refuse();
      continue;
    }
    table_.admitted.insert_or_assign(
        e.key, AdmittedPeer{e.role, e.scope, e.grant_id, e.member_id, e.addr4, cred->note_pk, ends});
    // A device share keeps the peer to this host, own device or guest. An
    // own device served as an exit stays a member to the engine: exit
    // serving (its peer section) sends its traffic out, and it still reaches
    // this host and its mesh DNS, which the cross-account mode would refuse.
    MeshScope mode = e.scope == GrantScope::device ? MeshScope::Device : MeshScope::Member;
    if (e.role == MemberRole::guest && e.scope == GrantScope::exit) mode = MeshScope::CrossAccount;
    queue_.effect(fx::PeerMode{e.key, mode});
    // The proof a selected share waited for: its exit's section goes in.
    if (e.grant_id)
      if (const auto* g = from_.grants.find(*e.grant_id); g && g->config_pending && g->grant.exit.mesh_pk == e.key)
        if (auto exit = exit_peer_text(*e.grant_id)) queue_.engine_text(write_peer_section(*exit));
  }
  reconcile();
}

void PeerSync::lease(const server::Lease& l) {
  reconcile();
  for (auto& [key, a] : table_.admitted)
    if (a.role == MemberRole::guest)
      a.ends = std::min(sat_add(from_.clock.server_seconds(), kGuestLeaseSeconds), l.lease_until);
}

void PeerSync::revoke(const GrantId& grant) {
  for (auto it = table_.admitted.begin(); it != table_.admitted.end();) {
    if (it->second.grant_id != grant) {
      ++it;
      continue;
    }
    queue_.effect(fx::PeerRemoved{it->first});
    it = table_.admitted.erase(it);
  }
  reconcile();
}

void PeerSync::map_changed() {
  if (table_.direct != from_.sync.map.direct) {
    table_.direct = from_.sync.map.direct;
    discovery_.set_enabled(from_.sync.map.direct);
  }
}

void PeerSync::set_endpoint(const Key& note_pk, const std::optional<SocketAddr>& addr) {
  if (addr)
    table_.endpoints[note_pk] = *addr;
  else
    table_.endpoints.erase(note_pk);
  reconcile();
}

void PeerSync::meet_bound(const MemberId& member, std::uint16_t port) {
  const Member* m = from_.sync.member(member);
  if (!m) return;
  auto cred = verified(*m);
  if (!cred) return;
  table_.meet_ports[cred->mesh_pk] = port;
  reconcile();
}

void PeerSync::active_exit_changed() {
  for (auto& [key, e] : table_.entries) {
    PeerEntry next = e;
    next.active_exit = is_active_exit(key, e.guest);
    next.pq = pq_psk_tie_break(from_.config.mesh_public, key, e.exit_serve.value_or(false), next.active_exit,
                               from_.config.pq_default);
    if (next.pq != e.pq) queue_.engine_text(write_peer_removal(key));
    e = next;
    queue_.engine_text(write_peer_section(peer_text(key, e)));
  }
}

void PeerSync::forget_all() {
  for (const auto& [key, a] : table_.admitted) queue_.effect(fx::PeerRemoved{key});
  table_.admitted.clear();
  table_.entries.clear();
  table_.endpoints.clear();
  table_.meet_ports.clear();
}

void PeerSync::read_engine(MeshDevice& device) {
  for (const auto& seen : device.list_mesh_peers()) {
    if (seen.received_ms_ago) note_receive(seen.key, sat_sub(from_.clock.ms, *seen.received_ms_ago));
    if (seen.direct_ms_ago) {
      auto& last = table_.direct_receive_ms[seen.key];
      last = std::max(last, sat_sub(from_.clock.ms, *seen.direct_ms_ago));
    }
  }
}

void PeerSync::note_receive(const Key& mesh_pk, std::int64_t at_ms) {
  auto& last = table_.receive_ms[mesh_pk];
  last = std::max(last, at_ms);
  if (auto it = table_.entries.find(mesh_pk); it != table_.entries.end()) discovery_.traffic(it->second.note_pk, last);
}

void PeerSync::deadline(std::optional<std::int64_t>& best) const {
  // Who counts as using this exit, or as recently active, changes 30 s
  // after the peer was last heard.
  for (const auto* times : {&table_.receive_ms, &table_.direct_receive_ms})
    for (const auto& [key, at] : *times)
      if (at > sat_sub(from_.clock.ms, PeerTable::kActiveMs)) keep_min(best, sat_add(at, PeerTable::kActiveMs));
  // Credentials and admissions end on the server's clock; the tick at that
  // moment takes the peer out.
  if (table_.credential_deadline) keep_min(best, from_.clock.local_ms(*table_.credential_deadline));
  for (const auto& [key, a] : table_.admitted) keep_min(best, from_.clock.local_ms(a.ends));
}

}  // namespace qorv::mesh
