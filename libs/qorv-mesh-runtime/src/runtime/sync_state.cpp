#include "qorv-mesh-runtime/runtime/sync_state.hpp"

#include "qorv-core/clock.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {
constexpr std::int64_t kDaySeconds = 86400;
}  // namespace

std::int64_t MeshClock::secs() const { return floor_div(ms, 1000); }

std::int64_t MeshClock::server_seconds() const { return sat_add(secs(), server_offset); }

std::int64_t MeshClock::local_ms(std::int64_t server_secs) const {
  return sat_mul_1000(sat_sub(server_secs, server_offset));
}

const Member* SyncState::member(const MemberId& id) const {
  auto it = std::find_if(map.members.begin(), map.members.end(), [&](const Member& m) { return m.member_id == id; });
  return it == map.members.end() ? nullptr : &*it;
}

std::optional<MeshAddr> SyncState::own_mesh_addr() const {
  if (!own_member) return std::nullopt;
  const Member* me = member(*own_member);
  return me ? std::optional(me->addr4) : own_addr4;
}

bool SyncState::keeps_meets() const {
  if (!own_member) return false;
  const Member* me = member(*own_member);
  if (me && me->exit_on) return true;
  return std::any_of(map.grants_out.begin(), map.grants_out.end(), [&](const GrantOut& g) {
    return g.scope == GrantScope::device && g.state == GrantState::active && g.exit_member == *own_member;
  });
}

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

}  // namespace qorv::mesh
