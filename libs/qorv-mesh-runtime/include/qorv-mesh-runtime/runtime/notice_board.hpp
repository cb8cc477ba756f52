// The notices the runtime raises for the user, and what it remembers to
// raise each once: when each kind was last raised about each subject (30
// minutes apart at least), the members and pending devices already
// announced, joins waiting for a name or for their share, and the share
// reminders given (the share and the end it was reminded of).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/server.hpp"
#include "qorv-proto/mesh.hpp"

namespace qorv::mesh {

// The kinds are the control interface's, in the order it publishes them.
using NoticeKind = proto::MeshNoticeKind;

struct Notice {
  NoticeKind kind;
  std::optional<MemberId> member;
  std::optional<std::string> label;  // already cleaned
  bool needs_approval = false;       // guest_added_device only
  std::optional<MemberId> backup = std::nullopt;  // failed_over only
  // The share it is about (guest_accepted, guest_added_device,
  // share_ends_soon): two shares are two notices, whatever their labels.
  std::optional<GrantId> grant = std::nullopt;
  bool operator==(const Notice&) const = default;
};

class NoticeBoard {
 public:
  // A share's label as its sealer sealed it for this device, cleaned; none
  // when it does not open.
  using LabelOpener = std::function<std::optional<std::string>(const LabelBox&)>;

  // True when `n` may be raised now (seconds, runtime clock): the same kind
  // about the same subject waits 30 minutes.
  bool admit(const Notice& n, std::int64_t now_secs);
  // Devices that newly wait for approval.
  std::vector<Notice> pending(const MeshMap& map);
  // Members not seen before wait for their name before they are announced;
  // none are on the first map, nor is this device itself. The joins due
  // now follow.
  std::vector<Notice> members_seen(const MeshMap& map, const std::optional<MemberId>& own, bool first_map,
                                   std::int64_t now_secs);
  // The waiting joins whose name came or whose wait ended; those of
  // members gone are dropped.
  std::vector<Notice> joins_due(const MeshMap& map, std::int64_t now_secs);
  // A guest joined a share: its notice, or none while the share is not in
  // the map yet (the join is kept for the next map).
  std::optional<Notice> joined(const server::Joined& j, const MeshMap& map, const LabelOpener& open);
  std::vector<server::Joined> take_joins_waiting_grant() { return std::exchange(joins_waiting_grant_, {}); }
  // A share that runs longer than two days is announced once, two days
  // before it ends.
  std::vector<Notice> reminders(const MeshMap& map, std::int64_t server_now, const LabelOpener& open);
  // The first map is the one seen while no member is known yet.
  bool knows_members() const { return !known_members_.empty(); }
  // When a waiting join's name wait ends (ms, runtime clock), and when the
  // next share reminder falls due (server seconds).
  std::optional<std::int64_t> join_deadline_ms() const;
  static std::optional<std::int64_t> reminder_due(const MeshMap& map, std::int64_t server_now);

 private:
  // When a notice was last let through, by its kind, whether it asks for
  // approval, and its subject.
  std::map<std::tuple<NoticeKind, bool, std::string>, std::int64_t> guard_;
  std::set<MemberId> known_members_;
  std::vector<std::pair<MemberId, std::int64_t>> waiting_joins_;
  std::vector<MemberId> last_pending_;
  std::vector<server::Joined> joins_waiting_grant_;
  std::set<std::pair<GrantId, std::int64_t>> reminded_;
};

}  // namespace qorv::mesh
