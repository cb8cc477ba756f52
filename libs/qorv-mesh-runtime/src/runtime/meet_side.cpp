#include "qorv-mesh-runtime/runtime/meet_side.hpp"

#include <algorithm>

#include "quorvane-disco/messages.hpp"

namespace qorv::mesh {

namespace {

// The relay id of a member key for a meet day.
meet::Key32 relay_id(std::uint32_t day, const Key& mesh_pk) { return derive_meet_key(day, mesh_pk.bytes); }

// The note key of a peer reached over meets: a member, an admitted guest or
// the exit of a share in use.
std::optional<Key> note_key_of(const PeerTable& peers, const GrantBook& grants, const Key& mesh_pk) {
  if (auto peer = peers.entries.find(mesh_pk); peer != peers.entries.end()) return peer->second.note_pk;
  if (const auto* g = grants.engine_exit(mesh_pk)) return g->grant.exit.note_pk;
  return std::nullopt;
}

// The mesh key whose relay id of today or yesterday `id` is, among every
// peer reached over meets. Yesterday's relay id counts too: a peer that has
// not seen the day change yet still reaches this device.
const Key* relayed_key(const PeerTable& peers, const GrantBook& grants, std::uint32_t day, const meet::Key32& id) {
  auto matches = [&](const Key& key) { return relay_id(day, key) == id || (day > 0 && relay_id(day - 1, key) == id); };
  for (const auto& [key, e] : peers.entries)
    if (matches(key)) return &key;
  for (const auto& [grant, g] : grants.entries())
    if (g.config_pending && matches(g.grant.exit.mesh_pk)) return &g.grant.exit.mesh_pk;
  return nullptr;
}

}  // namespace

void MeetSide::opened(std::uint32_t conn) {
  if (auto error = meets_.start_session(conn, from_.clock.ms)) end(conn, *error);
}

void MeetSide::end(std::uint32_t conn, meet::SessionError error) {
  // A relay that broke its session is not asked again at once: its host
  // backs off as after a failed connection.
  if (meets_.end(conn, error, from_.clock.ms)) queue_.output(out::MeetClose{conn});
}

void MeetSide::receive(std::uint32_t conn, std::span<const std::uint8_t> message, MeshDevice* device) {
  if (auto got = meets_.receive(conn, message); !got) {
    end(conn, got.error());
  } else {
    inbound(conn, std::move(got->packets), device);
    wake_from_relay(conn, std::move(got->present));
  }
}

void MeetSide::inbound(std::uint32_t conn, std::deque<meet::frame::PacketFrom> packets, MeshDevice* device) {
  for (auto& p : packets) {
    const Key* found =
        relayed_key(peers_.table, from_.grants, meet::day_of_seconds(from_.clock.server_seconds()), p.key);
    if (found == nullptr) continue;
    const Key mesh_pk = *found;
    if (!meets_.choice().binding(mesh_pk.bytes)) meets_.choice().bind_peer(mesh_pk.bytes, conn);
    // The peer's answers to this packet leave the engine through its bridge.
    if (!meets_.bridges().port(mesh_pk)) {
      if (auto port = open_bridge(mesh_pk, device)) {
        peers_.table.meet_ports[mesh_pk] = *port;
        peers_.sync.reconcile();
        for (const auto& [grant, g] : from_.grants.entries())
          if (g.config_pending && g.grant.exit.mesh_pk == mesh_pk)
            if (auto exit = peers_.sync.exit_peer_text(grant)) queue_.engine_text(write_peer_section(*exit));
      }
    }
    if (disco::is_discovery_datagram(p.data)) {
      // The peer's entry was rebuilt above when its bridge opened.
      if (auto note_pk = note_key_of(peers_.table, from_.grants, mesh_pk)) discovery_.relayed(*note_pk, p.data);
    } else {
      meets_.bridges().deliver(mesh_pk, p.data);
    }
  }
}

void MeetSide::wake_from_relay(std::uint32_t conn, std::deque<meet::Key32> present) {
  const MeetHost* host = meets_.plan().host_of(conn);
  if (host == nullptr) return;
  for (const auto& id : present) {
    // Only members are woken through the sync server.
    const Key* found = relayed_key(peers_.table, from_.grants, meet::day_of_seconds(from_.clock.server_seconds()), id);
    if (found == nullptr) continue;
    auto entry = peers_.table.entries.find(*found);
    if (entry == peers_.table.entries.end() || entry->second.guest) continue;
    const PeerEntry& peer = entry->second;
    auto online = from_.sync.presence.find(peer.member_id);
    if (online != from_.sync.presence.end() && !online->second) continue;
    if (!from_.sync.up || !meets_.take_wake(*found, from_.clock.ms)) continue;
    queue_.effect(out::Send{client::Wake{peer.member_id, host->host_id}, std::nullopt});
  }
}

// ---------------------------------------------------------------------------
// Meet bridges

// The bridge of a peer, opened when there is none: only with the engine
// attached (the socket talks to its mesh listener) and the I/O thread
// running (its task reads what the engine sends).
std::optional<std::uint16_t> MeetSide::open_bridge(const Key& mesh_pk, MeshDevice* device) {
  if (auto port = meets_.bridges().port(mesh_pk)) return port;
  if (device == nullptr || !from_.io) return std::nullopt;
  return meets_.bridges().open(mesh_pk, *from_.io, mesh_listen_port(from_.config.mesh_public), from_.wake);
}

// A member whose note names its home meet gets a bridge, so that the engine
// has a relay endpoint for it while no direct path is known.
void MeetSide::bridge_member(const MemberId& id, MeshDevice* device) {
  const Member* m = from_.sync.member(id);
  if (m == nullptr) return bridge_grant_exit(id, device);
  auto cred = peers_.sync.verified(*m);
  if (!cred) return;
  auto port = open_bridge(cred->mesh_pk, device);
  if (!port || peers_.table.meet_ports[cred->mesh_pk] == *port) return;
  peers_.sync.meet_bound(id, *port);
}

void MeetSide::bridge_grant_exit(const MemberId& exit, MeshDevice* device) {
  for (const auto* g : from_.grants.by_exit(exit)) {
    if (!g->config_pending) continue;
    const Key& key = g->grant.exit.mesh_pk;
    auto port = open_bridge(key, device);
    if (!port || peers_.table.meet_ports[key] == *port) continue;
    peers_.table.meet_ports[key] = *port;
    if (auto exit = peers_.sync.exit_peer_text(g->grant.grant_id)) queue_.engine_text(write_peer_section(*exit));
  }
}

void MeetSide::close_stale_bridges() {
  const std::vector<Key> exits = from_.grants.engine_exit_keys();
  auto keep = [&](const Key& key) {
    return peers_.table.entries.contains(key) || std::binary_search(exits.begin(), exits.end(), key);
  };
  for (const auto& key : meets_.close_bridges(keep, from_.io.get())) peers_.table.meet_ports.erase(key);
}

// What the engine sent to a peer's relay endpoint goes over a meet.
void MeetSide::drain_bridges() {
  for (auto& [mesh_pk, datagram] : meets_.bridges().take()) send_to_peer(mesh_pk, std::move(datagram));
}

void MeetSide::send_to_peer(const Key& mesh_pk, Bytes datagram) {
  if (auto broke = meets_.send_to_peer(mesh_pk, relay_id(meet::day_of_seconds(from_.clock.server_seconds()), mesh_pk),
                                       std::move(datagram), from_.clock.ms))
    end(broke->first, broke->second);
}

// Members first, then the exits of shares in use, then the guests this
// device admits: a relay with a short list keeps the members.
void MeetSide::accept_list() {
  const auto day = meet::day_of_seconds(from_.clock.server_seconds());
  std::vector<meet::Key32> ids;
  auto add = [&](const Key& key) {
    const meet::Key32 id = relay_id(day, key);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& [key, e] : peers_.table.entries)
    if (!e.guest) add(key);
  std::vector<meet::Key32> exit_ids;
  for (const auto& key : from_.grants.engine_exit_keys()) exit_ids.push_back(relay_id(day, key));
  std::sort(exit_ids.begin(), exit_ids.end());
  for (const auto& id : exit_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  for (const auto& [key, e] : peers_.table.entries)
    if (e.guest) add(key);
  meets_.choice().set_accept_list(std::move(ids));
}

void MeetSide::actions() {
  for (auto& a : meets_.choice().take_actions()) {
    if (auto* open = std::get_if<meet::action::Open>(&a)) {
      // A peer's home meet, recorded when the connection was asked for.
      const MeetHost* host = meets_.candidate(open->host.host_id);
      if (host == nullptr) host = meets_.plan().host_of(open->conn);
      if (host == nullptr) {
        meets_.choice().drop(open->conn, false, from_.clock.ms);
        continue;
      }
      const MeetHost chosen = *host;
      meets_.plan().remember_host(open->conn, chosen);
      queue_.output(out::MeetOpen{open->conn, chosen.host_id, chosen.direct_url, chosen.meet_cdn_url});
    } else if (auto* close = std::get_if<meet::action::Close>(&a)) {
      meets_.forget(close->conn);
      queue_.output(out::MeetClose{close->conn});
    } else {
      auto& accept = std::get<meet::action::Accept>(a);
      if (auto error = meets_.sessions().send_accept_list(accept.conn, accept.ids)) end(accept.conn, *error);
    }
  }
}

// A new server day brings a new meet key pair, announced for a ticket of
// that day; the ticket of the day before no longer opens meets.
void MeetSide::roll_day(bool stopped, bool closed) {
  if (!from_.sync.up || stopped || closed || !meets_.day_key().day()) return;
  if (from_.sync.capped(from_.clock.server_seconds())) return;
  auto eph = check_day_rollover();
  if (!eph) return;
  meets_.tickets().new_day();
  queue_.effect(out::Send{client::MeetTicketRequest{*eph}, std::nullopt});
}

std::optional<client::MeetEph> MeetSide::check_day_rollover() {
  if (!meets_.day_key().roll(meet::day_of_seconds(from_.clock.server_seconds()))) return std::nullopt;
  return client::MeetEph{*meets_.day_key().day(), meets_.day_key().public_key()};
}

void MeetSide::closed(std::uint32_t conn) {
  if (auto again = meets_.closed(conn, from_.sync.keeps_meets(), from_.clock.ms, from_.clock.server_seconds()))
    queue_.output(out::MeetOpen{conn, again->host_id, again->direct_url, again->meet_cdn_url});
}

void MeetSide::step(bool stopped) {
  close_stale_bridges();
  drain_bridges();
  if (meets_.choose(from_.sync.up, stopped, from_.sync.keeps_meets(), from_.clock.ms)) notes_.mark_note();
  accept_list();
  actions();
}

}  // namespace qorv::mesh
