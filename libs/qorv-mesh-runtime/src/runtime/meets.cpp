// The runtime's meet relays: which connections to keep open, the session on
// each, the home meet it publishes and the ids each connection accepts.
#include <algorithm>

#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kTarget = "qorv::net::link";
constexpr std::size_t kMaxMeetSends = 1024;

meet::MeetTarget target_of(const MeetHost& h) {
  return {std::string(h.host_id.str()), std::string(h.direct_url.str()), std::string(h.meet_cdn_url.str()),
          h.server_box_pub.bytes};
}

}  // namespace

// A device that exits for others, or that shares itself with another
// account, must be reachable: it keeps meets open.
bool MeshRuntime::keeps_meets() const {
  if (!own_member_) return false;
  const Member* self = member(*own_member_);
  if (self && self->exit_on) return true;
  return std::any_of(map_.grants_out.begin(), map_.grants_out.end(), [&](const GrantOut& g) {
    return g.scope == GrantScope::device && g.state == GrantState::active && g.exit_member == *own_member_;
  });
}

const MeetHost* MeshRuntime::meet_candidate(const std::string& host_id) const {
  auto it = std::find_if(meet_candidates_.begin(), meet_candidates_.end(),
                         [&](const MeetHost& h) { return h.host_id.str() == host_id; });
  return it == meet_candidates_.end() ? nullptr : &*it;
}

void MeshRuntime::meet_opened(std::uint32_t conn) {
  auto host = meet_hosts_.find(conn);
  if (host == meet_hosts_.end() || !meet_ticket_) return;
  auto session = meet::MeetSession::start(host->second.server_box_pub.bytes, meet_ticket_->bytes, {});
  if (!session) {
    end_meet(conn, session.error());
    return;
  }
  meet_sessions_.insert_or_assign(conn, std::move(*session));
}

void MeshRuntime::meet_closed(std::uint32_t conn) {
  auto session = meet_sessions_.find(conn);
  // A connection that never came up counts against its host.
  const bool failed = session == meet_sessions_.end() || session->second.phase() != meet::Phase::established;
  if (session != meet_sessions_.end()) meet_sessions_.erase(session);
  auto host = meet_hosts_.find(conn);
  if (host != meet_hosts_.end()) {
    if (!keeps_meets() && meet_choice_.home_meet() == host->second.host_id.str()) ++home_rotation_;
    meet_hosts_.erase(host);
  }
  meet_choice_.drop(conn, failed, clock_ms_);
}

void MeshRuntime::end_meet(std::uint32_t conn, meet::SessionError error) {
  QORV_INFO(kTarget, "mesh: meet session ended", {"conn", conn}, {"code", meet::to_string(error)});
  meet_sessions_.erase(conn);
  meet_hosts_.erase(conn);
  // A relay that broke its session is not asked again at once: its host
  // backs off as after a failed connection.
  if (meet_choice_.drop(conn, true, clock_ms_)) output(out::MeetClose{conn});
}

void MeshRuntime::handle_meet_bytes(std::uint32_t conn, std::span<const std::uint8_t> message, std::int64_t now_ms,
                                    MeshDevice* device) {
  clock_ms_ = std::max(clock_ms_, now_ms);
  auto it = meet_sessions_.find(conn);
  if (it != meet_sessions_.end() && it->second.phase() != meet::Phase::failed) {
    auto& session = it->second;
    if (auto r = session.on_message(message); !r) {
      end_meet(conn, r.error());
    } else {
      if (session.take_came_up()) meet_choice_.mark_ready(conn);
      for (auto& m : session.take_outgoing()) {
        if (meet_sends_.size() < kMaxMeetSends) meet_sends_.emplace_back(conn, std::move(m));
      }
      // Relayed traffic waits for the meet bridge of the mesh I/O.
      for (const auto& p : session.take_packets()) {
        QORV_DEBUG(kTarget, "mesh: relayed packet dropped; meet bridge not built", {"bytes", p.data.size()});
      }
      session.take_present_keys();
    }
  }
  drive(device);
}

std::optional<std::pair<std::uint32_t, Bytes>> MeshRuntime::pop_meet_send() {
  if (meet_sends_.empty()) return std::nullopt;
  auto front = std::move(meet_sends_.front());
  meet_sends_.pop_front();
  return front;
}

void MeshRuntime::choose_meets() {
  if (!meet_candidates_.empty() && sync_up_ && !stopped_) {
    if (keeps_meets()) {
      const auto& home = meet_choice_.home_meet();
      const bool home_open = home && meet_choice_.connection_of(*home);
      if (rebuild_meets_ || (!home_open && meet_choice_.attempts().empty())) {
        rebuild_meets_ = false;
        std::vector<meet::MeetTarget> targets;
        for (const auto& h : meet_candidates_) targets.push_back(target_of(h));
        meet_choice_.rebuild(targets, meet_ticket_.has_value(), clock_ms_);
      }
    } else {
      const auto& pick = meet_candidates_[home_rotation_ % meet_candidates_.size()];
      if (meet_choice_.home_meet() != pick.host_id.str()) {
        meet_choice_.set_home_meet(std::string(pick.host_id.str()));
        note_dirty_ = true;
      }
    }
  }
  if (meet_choice_.pick_home(clock_ms_)) note_dirty_ = true;
}

void MeshRuntime::meet_accept_list() {
  const std::int64_t day = std::max<std::int64_t>(0, server_seconds() / 86400);
  std::vector<meet::Key32> ids;
  for (const auto& [key, e] : peers_) {
    if (e.guest) continue;
    ids.push_back(derive_meet_key(static_cast<std::uint32_t>(std::min<std::int64_t>(day, 0xFFFFFFFF)), key.bytes));
  }
  meet_choice_.set_accept_list(std::move(ids));
}

void MeshRuntime::meet_actions() {
  for (auto& a : meet_choice_.take_actions()) {
    if (auto* open = std::get_if<meet::action::Open>(&a)) {
      const MeetHost* host = meet_candidate(open->host.host_id);
      if (host == nullptr) {
        meet_choice_.drop(open->conn, false, clock_ms_);
        continue;
      }
      meet_hosts_.insert_or_assign(open->conn, *host);
      output(out::MeetOpen{open->conn, host->host_id, host->direct_url, host->meet_cdn_url});
    } else if (auto* close = std::get_if<meet::action::Close>(&a)) {
      meet_sessions_.erase(close->conn);
      meet_hosts_.erase(close->conn);
      output(out::MeetClose{close->conn});
    } else {
      auto& accept = std::get<meet::action::Accept>(a);
      auto it = meet_sessions_.find(accept.conn);
      if (it == meet_sessions_.end()) continue;
      if (auto r = it->second.send_accept_list(accept.ids); !r) {
        end_meet(accept.conn, r.error());
        continue;
      }
      for (auto& m : it->second.take_outgoing()) {
        if (meet_sends_.size() < kMaxMeetSends) meet_sends_.emplace_back(accept.conn, std::move(m));
      }
    }
  }
}

}  // namespace qorv::mesh
