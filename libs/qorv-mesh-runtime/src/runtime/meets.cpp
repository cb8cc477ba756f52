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
  meet_waiting_.erase(conn);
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
  meet_waiting_.erase(conn);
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
      if (session.take_came_up()) {
        meet_choice_.mark_ready(conn);
        // Packets that waited for this connection leave now.
        for (auto& [relay_id, data] : std::exchange(meet_waiting_[conn], {})) {
          if (auto r = session.send_frame(meet::frame::PacketTo{relay_id, std::move(data)}); !r) break;
        }
        meet_waiting_.erase(conn);
      }
      queue_meet_send(conn, session.take_outgoing());
      auto packets = session.take_packets();
      session.take_present_keys();
      meet_inbound(conn, std::move(packets));
    }
  }
  drive(device);
}

void MeshRuntime::queue_meet_send(std::uint32_t conn, std::vector<Bytes> messages) {
  for (auto& m : messages) {
    if (meet_sends_.size() < kMaxMeetSends) meet_sends_.emplace_back(conn, std::move(m));
  }
}

// The relay id of a member key for a meet day.
static meet::Key32 relay_id(std::uint32_t day, const Key& mesh_pk) { return derive_meet_key(day, mesh_pk.bytes); }

void MeshRuntime::meet_inbound(std::uint32_t conn, std::deque<meet::frame::PacketFrom> packets) {
  if (packets.empty()) return;
  const auto day = static_cast<std::uint32_t>(std::clamp<std::int64_t>(server_seconds() / 86400, 0, 0xFFFFFFFF));
  for (auto& p : packets) {
    // The sender is the member whose relay id of today or yesterday it is.
    auto peer = std::find_if(peers_.begin(), peers_.end(), [&](const auto& e) {
      return !e.second.guest && (relay_id(day, e.first) == p.key || (day > 0 && relay_id(day - 1, e.first) == p.key));
    });
    if (peer == peers_.end()) continue;
    if (!meet_choice_.binding(peer->first.bytes)) meet_choice_.bind_peer(peer->first.bytes, conn);
    const bool discovery = p.data.size() > 3 && (p.data[1] != 0 || p.data[2] != 0 || p.data[3] != 0);
    if (discovery) {
      discovery_->relayed(peer->second.note_pk, p.data);
    } else {
      // Tunnel packets need the meet bridge of the mesh I/O.
      QORV_DEBUG(kTarget, "mesh: relayed packet dropped; meet bridge not built", {"bytes", p.data.size()});
    }
  }
}

void MeshRuntime::meet_send_to_peer(const Key& mesh_pk, Bytes datagram) {
  if (meet_sends_.size() >= kMaxMeetSends) return;
  std::optional<std::uint32_t> conn = meet_choice_.binding(mesh_pk.bytes);
  if (!conn) {
    auto home = peer_home_meets_.find(mesh_pk);
    if (home == peer_home_meets_.end()) return;
    meet::MeetTarget target{std::string(home->second.host_id.str()), std::string(home->second.direct_url.str()),
                            std::string(home->second.meet_cdn_url.str()), home->second.server_box_pub.bytes};
    conn = meet_choice_.connect(target, meet_ticket_.has_value(), clock_ms_);
    if (!conn) return;
    meet_hosts_.try_emplace(*conn, home->second);
    meet_choice_.bind_peer(mesh_pk.bytes, *conn);
  }
  const auto day = static_cast<std::uint32_t>(std::clamp<std::int64_t>(server_seconds() / 86400, 0, 0xFFFFFFFF));
  auto session = meet_sessions_.find(*conn);
  if (session == meet_sessions_.end() || session->second.phase() != meet::Phase::established) {
    meet_waiting_[*conn].emplace_back(relay_id(day, mesh_pk), std::move(datagram));
    return;
  }
  if (auto r = session->second.send_frame(meet::frame::PacketTo{relay_id(day, mesh_pk), std::move(datagram)}); !r) {
    end_meet(*conn, r.error());
    return;
  }
  queue_meet_send(*conn, session->second.take_outgoing());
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
        // A peer's home meet, recorded when the connection was asked for.
        auto known = meet_hosts_.find(open->conn);
        host = known == meet_hosts_.end() ? nullptr : &known->second;
      }
      if (host == nullptr) {
        meet_choice_.drop(open->conn, false, clock_ms_);
        continue;
      }
      meet_hosts_.insert_or_assign(open->conn, *host);
      output(out::MeetOpen{open->conn, host->host_id, host->direct_url, host->meet_cdn_url});
    } else if (auto* close = std::get_if<meet::action::Close>(&a)) {
      meet_sessions_.erase(close->conn);
      meet_hosts_.erase(close->conn);
      meet_waiting_.erase(close->conn);
      output(out::MeetClose{close->conn});
    } else {
      auto& accept = std::get<meet::action::Accept>(a);
      auto it = meet_sessions_.find(accept.conn);
      if (it == meet_sessions_.end()) continue;
      if (auto r = it->second.send_accept_list(accept.ids); !r) {
        end_meet(accept.conn, r.error());
        continue;
      }
      queue_meet_send(accept.conn, it->second.take_outgoing());
    }
  }
}

}  // namespace qorv::mesh
