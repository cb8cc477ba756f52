// The mesh peers as the engine has them, and what they are built from: the
// admissions the sync server sent, the direct endpoints discovery found,
// the local bridge ports of peers reached over meets, and when the engine
// last heard from each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/runtime/peer_config.hpp"

namespace qorv::mesh {

struct AdmittedPeer {
  MemberRole role;
  GrantScope scope;
  std::optional<GrantId> grant_id;
  MemberId member_id;
  MeshAddr addr4;
  Key note_pk;        // from its verified credential
  std::int64_t ends;  // seconds on the local clock
};

// One peer as written to the engine.
struct PeerEntry {
  PeerEntry(const MemberId& member, const MeshAddr& addr, const Key& note) : member_id(member), addr4(addr), note_pk(note) {}
  MemberId member_id;
  MeshAddr addr4;
  Key note_pk;
  std::optional<SocketAddr> endpoint;
  std::optional<std::uint16_t> relay_port;
  std::optional<bool> exit_serve;
  bool guest = false;
  bool active_exit = false;
  PqPskMode pq = PqPskMode::off;
  bool operator==(const PeerEntry&) const = default;
};

// A peer's engine section.
PeerText peer_text(const Key& key, const PeerEntry& entry);

// How a peer is reached as of now: directly, through a meet relay, or not
// at all (nothing heard from it in the last 30 s).
enum class PeerPath : std::uint8_t { down, relayed, direct };

struct PeerTable {
  // Heard from in the last 30 s: a user of this device's exit.
  static constexpr std::int64_t kActiveMs = 30000;

  std::map<Key, AdmittedPeer> admitted;
  std::map<Key, PeerEntry> entries;
  std::map<Key, SocketAddr> endpoints;  // by note key
  std::optional<bool> direct;           // the map's direct flag as discovery last got it
  std::map<Key, std::uint16_t> meet_ports;          // by mesh key
  std::optional<std::int64_t> credential_deadline;  // seconds
  std::map<Key, std::int64_t> receive_ms;           // by mesh key
  std::map<Key, std::int64_t> direct_receive_ms;    // by mesh key: not through a relay

  // Peers served as an exit by this device and heard from in the last 30 s.
  std::uint16_t exit_users(std::int64_t now_ms) const;
  // A peer heard from this recently is in use: it is poked when its direct
  // path ends, and while it has none the live note goes out again.
  bool recently_active(const Key& mesh_pk, std::int64_t now_ms) const;
  // Direct while a datagram came in on its direct endpoint in the last
  // 30 s, else relayed while one came at all and it has a relay port.
  PeerPath path(const Key& mesh_pk, std::int64_t now_ms) const;
};

}  // namespace qorv::mesh
