/*
 * Holds this device's view of its session with the mesh server: a clock offset that maps local
 * milliseconds to server seconds, whether sync is up, the member map, per-member presence, and the
 * monthly data-cap mark. welcome() sets the offset and the up flag from the server's greeting.
 * patch() applies incremental map changes only when they build on the map generation already held.
 * down() clears the state that belongs to one session. Member lookups are linear scans over
 * map.members.
 */
#include "qorv-mesh-runtime/runtime/sync_state.hpp"

#include "qorv-core/clock.hpp"
#include "quorvane-log/log.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {
constexpr std::int64_t kDaySeconds = 86400;
constexpr const char* kSyncTarget = "qorv::net::link";
}  // namespace

std::int64_t MeshClock::secs() const { return floor_div(ms, 1000); }

// Server seconds are local seconds plus the offset that welcome() sets, with saturating
// arithmetic. For example, a welcome with server_time 1000 at local second 100 sets the offset to
// 900, so local second 150 reads as server second 1050.
std::int64_t MeshClock::server_seconds() const { return sat_add(secs(), server_offset); }

// Inverse of server_seconds(): it subtracts the offset and scales to milliseconds. Any fraction of
// a second lost in secs() is not recovered.
std::int64_t MeshClock::local_ms(std::int64_t server_secs) const {
  return sat_mul_1000(sat_sub(server_secs, server_offset));
}

// Returns a pointer into map.members, or nullptr when no member has that id. Don't keep it across
// patch(), which erases and appends members.
const Member* SyncState::member(const MemberId& id) const {
  auto it = std::find_if(map.members.begin(), map.members.end(), [&](const Member& m) { return m.member_id == id; });
  return it == map.members.end() ? nullptr : &*it;
}

// Prefers the address the map lists for this device. If the own member is not in the map yet, it
// falls back to the address from the last welcome. It is empty while the own member id is unknown.
std::optional<MeshAddr> SyncState::own_mesh_addr() const {
  if (!own_member) return std::nullopt;
  const Member* me = member(*own_member);
  return me ? std::optional(me->addr4) : own_addr4;
}

// True when this device offers its exit, or when an active device-scope outgoing grant names it as
// the exit member.
bool SyncState::keeps_meets() const {
  if (!own_member) return false;
  const Member* me = member(*own_member);
  if (me && me->exit_on) return true;
  return std::any_of(map.grants_out.begin(), map.grants_out.end(), [&](const GrantOut& g) {
    return g.scope == GrantScope::device && g.state == GrantState::active && g.exit_member == *own_member;
  });
}

// Computes the first second, in server time, of the month after server_now, and records it as the
// cap mark. A December day rolls over to month 1 of the next year. It returns true only when the
// mark changes, so repeated calls within one month report the cap once.
bool SyncState::data_cap_reached(std::int64_t server_now) {
  const core::CivilDate today = core::civil_from_days(floor_div(server_now, kDaySeconds));
  std::int64_t y = today.year;
  unsigned m = today.month;
  if (m == 12) {
    ++y;
    m = 1;
  } else {
    ++m;
  }
  const std::int64_t mark = core::days_from_civil(y, m, 1) * kDaySeconds;
  if (data_cap_until == mark) return false;
  data_cap_until = mark;
  return true;
}

bool SyncState::welcome(const server::Welcome& w, MeshClock& clock) {
  // Offset = server time minus local seconds at receipt, so server_seconds() matches the server's
  // clock from here on.
  clock.server_offset = sat_sub(w.server_time, clock.secs());
  mesh_name = w.you.meshid ? std::optional(w.you.meshid->str()) : std::nullopt;
  dns_search = w.you.dns ? std::optional(w.you.dns->str()) : std::nullopt;
  own_addr4 = w.you.addr4;
  const bool admitted = w.you.state == AdmitState::admitted;
  // Logs only on the transition to up. A repeated admitted welcome stays silent.
  if (admitted && !up) QORV_INFO(kSyncTarget, "mesh: sync up");
  up = admitted;
  resync_at.reset();
  // Caps are adopted only while admitted. The return value tells the caller that they changed.
  if (!up || w.caps == caps) return false;
  caps = w.caps;
  return true;
}

// Drops presence and marks the map absent, so the next patch() answers resync until a full map
// arrives. The member map itself is kept.
void SyncState::down() {
  if (up) QORV_INFO(kSyncTarget, "mesh: sync down");
  up = false;
  resync_at.reset();
  presence.clear();
  presence_shown.clear();
  map_present = false;
}

SyncState::PresenceNews SyncState::seen(const Presence& p) {
  PresenceNews news;
  auto it = presence.find(p.member);
  // A first sighting never counts as coming online. Only a known-offline to online flip does.
  news.came_online = p.online && it != presence.end() && !it->second;
  // Shown state changes on a new member or an online flip, and also, below, when the exit status
  // or using_now differs from what was last shown.
  if (it == presence.end() || it->second != p.online) news.shown_changed = true;
  presence[p.member] = p.online;
  auto& shown = presence_shown[p.member];
  if (!(shown.exit == p.exit) || shown.using_now != p.using_now) news.shown_changed = true;
  shown = p;
  // A paused exit counts as unhealthy, like one that went offline.
  news.healthy = p.online && !(p.exit && p.exit->paused);
  return news;
}

// Self-removal is checked first, so it wins even when the patch does not match the held
// generation. A patch applies only on top of a present map whose generation equals p.base.
// Otherwise the caller must resync.
SyncState::Patched SyncState::patch(const MapPatch& p) {
  if (own_member && std::find(p.members_removed.begin(), p.members_removed.end(), *own_member) !=
                        p.members_removed.end())
    return Patched::removed_self;
  if (!map_present || p.base != map.generation) return Patched::resync;
  std::erase_if(map.members, [&](const Member& m) {
    return std::find(p.members_removed.begin(), p.members_removed.end(), m.member_id) != p.members_removed.end();
  });
  // Upserts by member_id: listed members replace their old entry or are appended.
  for (const auto& m : p.members) {
    auto it = std::find_if(map.members.begin(), map.members.end(),
                           [&](const Member& x) { return x.member_id == m.member_id; });
    if (it != map.members.end())
      *it = m;
    else
      map.members.push_back(m);
  }
  // Each optional section, when present, replaces the whole list. Absent sections keep their
  // current value.
  if (p.pending) map.pending = *p.pending;
  if (p.grants_out) map.grants_out = *p.grants_out;
  if (p.grants_in) map.grants_in = *p.grants_in;
  if (p.order) map.order = *p.order;
  if (p.direct) map.direct = *p.direct;
  map.generation = p.generation;
  return Patched::applied;
}

// Clears the cap mark. It returns whether one was set, so a lift is reported once.
bool SyncState::cap_lifted() {
  const bool was = data_cap_until.has_value();
  data_cap_until.reset();
  return was;
}

}  // namespace qorv::mesh
