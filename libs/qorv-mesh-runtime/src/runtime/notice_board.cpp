/*
 * Turns mesh map changes and server events into notices for the user and reports when the next
 * notice falls due. pending and members_seen compare the map with the member sets remembered from
 * earlier calls. New joiners wait in a bounded list until they have a real name or their name wait
 * has run out. joined matches a join to an outgoing grant, reminders flags active grants close to
 * their end once for each end time, and admit holds back a repeated notice within
 * kNoticeBoardGuard. The deadline methods give the times at which the join and reminder rules next
 * change.
 */
#include "qorv-mesh-runtime/runtime/notice_board.hpp"

#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "qorv-mesh-runtime/runtime/labels.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

constexpr std::int64_t kNoticeBoardGuard = 1800;
constexpr std::int64_t kNoticeBoardNameWait = 60;
constexpr std::size_t kNoticeBoardMaxWaiting = 16;
constexpr std::int64_t kNoticeBoardReminderLead = 172800;  // two days

std::string notice_id_text(ByteView id) { return core::hex_encode(id); }

std::optional<std::string> notice_grant_label(const GrantOut& g, const NoticeBoard::LabelOpener& open) {
  if (!g.label) return std::nullopt;
  return open(*g.label);
}

}  // namespace

bool NoticeBoard::admit(const Notice& n, std::int64_t now) {
  // The key text joins the member, label, backup and grant parts with different separators, so
  // notices that differ in any part stay apart. A missing part adds nothing.
  std::string subject = n.member ? notice_id_text(n.member->view()) : std::string();
  if (n.label) subject += "/" + *n.label;
  if (n.backup) subject += ">" + notice_id_text(n.backup->view());
  if (n.grant) subject += "#" + notice_id_text(n.grant->view());
  // A first sighting stores its time and passes. A repeat passes only once kNoticeBoardGuard has
  // gone by: with the last time at 1000, now 2700 is held, while now 2800 passes and becomes the
  // stored time.
  auto [it, fresh] = guard_.try_emplace({n.kind, n.needs_approval, std::move(subject)}, now);
  if (!fresh) {
    if (now - it->second < kNoticeBoardGuard) return false;
    it->second = now;
  }
  return true;
}

std::vector<Notice> NoticeBoard::pending(const MeshMap& map) {
  std::vector<Notice> notices;
  std::vector<MemberId> now_pending;
  for (const auto& p : map.pending) {
    now_pending.push_back(p.member_id);
    // Only a member that was not pending on the previous call gives a new_device notice, so a
    // member that leaves and returns is announced again.
    if (std::find(last_pending_.begin(), last_pending_.end(), p.member_id) == last_pending_.end())
      notices.push_back(
          Notice{NoticeKind::new_device, p.member_id, mesh_label_or_default(p.name.str(), kDefaultPendingName), false});
  }
  last_pending_ = std::move(now_pending);
  return notices;
}

std::vector<Notice> NoticeBoard::members_seen(const MeshMap& map, const std::optional<MemberId>& own, bool first_map,
                                              std::int64_t now_secs) {
  for (const auto& m : map.members) {
    if (known_members_.contains(m.member_id)) continue;
    known_members_.insert(m.member_id);
    // Every member is recorded as known, but members on the first map and this device itself never
    // produce a join notice.
    if (first_map || (own && m.member_id == *own)) continue;
    // Beyond 16 waiting joins, newer joins are dropped, yet they stay marked as known.
    if (waiting_joins_.size() < kNoticeBoardMaxWaiting) waiting_joins_.emplace_back(m.member_id, now_secs);
  }
  return joins_due(map, now_secs);
}

std::vector<Notice> NoticeBoard::joins_due(const MeshMap& map, std::int64_t now) {
  std::vector<Notice> notices;
  std::erase_if(waiting_joins_, [&](const auto& w) {
    auto m = std::find_if(map.members.begin(), map.members.end(), [&](const Member& x) { return x.member_id == w.first; });
    if (m == map.members.end()) return true;
    // A member that still has the default pending name waits up to 60 s for a real name and is
    // announced after that, or once it is named. A member gone from the map is dropped without a
    // notice.
    if (m->name.str() == kDefaultPendingName && now - w.second < kNoticeBoardNameWait) return false;
    notices.push_back(Notice{NoticeKind::device_joined, w.first,
                             mesh_label_or_default(m->name.str(), kDefaultPendingName), false});
    return true;
  });
  return notices;
}

std::optional<Notice> NoticeBoard::joined(const server::Joined& j, const MeshMap& map, const LabelOpener& open) {
  auto g = std::find_if(map.grants_out.begin(), map.grants_out.end(),
                        [&](const GrantOut& x) { return x.grant_id == j.grant_id; });
  // A grant that is not yet in the map parks the join (up to 16 of them), and no notice is made
  // now.
  if (g == map.grants_out.end()) {
    if (joins_waiting_grant_.size() < kNoticeBoardMaxWaiting) joins_waiting_grant_.push_back(j);
    return std::nullopt;
  }
  Notice n{NoticeKind::guest_accepted, g->exit_member, notice_grant_label(*g, open), false};
  n.grant = g->grant_id;
  // Only an accepted join is guest_accepted. Any other outcome is guest_added_device, which needs
  // approval only for approval_needed.
  if (j.kind != JoinOutcome::accepted) {
    n.kind = NoticeKind::guest_added_device;
    n.needs_approval = j.kind == JoinOutcome::approval_needed;
  }
  return n;
}

std::vector<Notice> NoticeBoard::reminders(const MeshMap& map, std::int64_t server_now, const LabelOpener& open) {
  std::vector<Notice> notices;
  for (const auto& g : map.grants_out) {
    if (g.state != GrantState::active || !g.ends_at) continue;
    const std::int64_t ends = *g.ends_at;
    // Skips grants two days long or shorter, grants already ended, and grants with two days or
    // more left. Example: created at 0, ending at 400000, now 300000 leaves 100000, so the grant
    // is reminded.
    if (sat_sub(ends, g.created_at) <= kNoticeBoardReminderLead || ends <= server_now ||
        sat_sub(ends, server_now) >= kNoticeBoardReminderLead)
      continue;
    // Keyed by grant and end time, so moving a grant's end arms its reminder again.
    if (!reminded_.insert({g.grant_id, ends}).second) continue;
    auto label = notice_grant_label(g, open);
    // A labelled grant whose label cannot be opened gives no notice, yet it stays recorded as
    // reminded.
    if (g.label && !label) continue;
    notices.push_back(
        Notice{NoticeKind::share_ends_soon, g.exit_member, std::move(label), false, std::nullopt, g.grant_id});
  }
  return notices;
}

std::optional<std::int64_t> NoticeBoard::join_deadline_ms() const {
  std::optional<std::int64_t> best;
  // Waiting times are stored in seconds, and the result is the end of the name wait in
  // milliseconds: seen at 100 gives 160000.
  for (const auto& [id, seen] : waiting_joins_) keep_min(best, sat_mul_1000(sat_add(seen, kNoticeBoardNameWait)));
  return best;
}

std::optional<std::int64_t> NoticeBoard::reminder_due(const MeshMap& map, std::int64_t server_now) {
  std::optional<std::int64_t> best;
  for (const auto& g : map.grants_out) {
    if (g.state != GrantState::active || !g.ends_at || sat_sub(*g.ends_at, g.created_at) <= kNoticeBoardReminderLead)
      continue;
    // The reminder rule holds once less than two days are left: one second on.
    const std::int64_t remind_at = sat_add(sat_sub(*g.ends_at, kNoticeBoardReminderLead), 1);
    if (remind_at > server_now) keep_min(best, remind_at);
  }
  return best;
}

}  // namespace qorv::mesh
