/*
 * Derives each peer's view from the table's entries and receive times: the engine configuration
 * text for a peer, a count of exit-serving peers heard lately, whether one peer was heard lately,
 * and which path reaches it. Every check compares `now_ms` with the last receive time kept for the
 * peer's key.
 */
#include "qorv-mesh-runtime/runtime/peer_table.hpp"

#include <algorithm>

namespace qorv::mesh {

namespace {

// Inclusive bound, so a peer heard exactly 44999 ms ago still counts and one heard 45000 ms ago
// does not.
constexpr std::int64_t kPeerTableRecentlyActiveMs = 44999;

}  // namespace

PeerText peer_text(const Key& key, const PeerEntry& e) {
  PeerText t;
  t.public_key = key;
  t.allowed_ips = member_allowed_ips(e.addr4, e.active_exit);
  t.endpoint = e.endpoint;
  t.relay_port = e.relay_port;
  t.exit_serve = e.exit_serve;
  t.pq_psk = e.pq;
  return t;
}

// Counts only entries whose exit_serve is set and true. The count is capped at 65535 so that the
// narrowing cast cannot wrap.
std::uint16_t PeerTable::exit_users(std::int64_t now_ms) const {
  std::size_t users = 0;
  for (const auto& [key, e] : entries) {
    if (!e.exit_serve.value_or(false)) continue;
    auto heard = receive_ms.find(key);
    if (heard != receive_ms.end() && now_ms - heard->second < kActiveMs) ++users;
  }
  return static_cast<std::uint16_t>(std::min<std::size_t>(users, 0xFFFF));
}

bool PeerTable::recently_active(const Key& mesh_pk, std::int64_t now_ms) const {
  auto heard = receive_ms.find(mesh_pk);
  return heard != receive_ms.end() && now_ms - heard->second <= kPeerTableRecentlyActiveMs;
}

// A peer with no entry, or not heard within kActiveMs, is down.
PeerPath PeerTable::path(const Key& mesh_pk, std::int64_t now_ms) const {
  auto entry = entries.find(mesh_pk);
  if (entry == entries.end()) return PeerPath::down;
  auto heard_within = [&](const std::map<Key, std::int64_t>& times) {
    auto it = times.find(mesh_pk);
    return it != times.end() && now_ms - it->second < kActiveMs;
  };
  if (!heard_within(receive_ms)) return PeerPath::down;
  // Direct needs both a known endpoint and a recent receive on the direct path. If either is
  // missing, the answer falls back to the relay.
  if (entry->second.endpoint && heard_within(direct_receive_ms)) return PeerPath::direct;
  // A nonzero relay port means relayed. Without one, a peer that was heard recently but has no
  // fresh direct path is still reported down.
  return entry->second.relay_port ? PeerPath::relayed : PeerPath::down;
}

}  // namespace qorv::mesh
