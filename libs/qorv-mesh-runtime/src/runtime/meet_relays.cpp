#include "qorv-mesh-runtime/runtime/meet_relays.hpp"

#include <algorithm>

#include <utility>

#include "quorvane-log/log.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kMeetRelaysTarget = "qorv::net::link";
constexpr std::size_t kMaxMeetSends = 1024;
constexpr std::int64_t kHomeWantedMs = 30000;
constexpr std::int64_t kWakeActivityMs = 10000;
constexpr std::int64_t kWakeGapMs = 30000;
constexpr std::int64_t kQuickCloseMs = 10000;
constexpr std::int64_t kMidnightSecs = 600;
constexpr std::int64_t kDaySecs = 86400;

meet::MeetTarget target_of(const MeetHost& h) {
  return {std::string(h.host_id.str()), std::string(h.direct_url.str()), std::string(h.meet_cdn_url.str()),
          h.server_box_pub.bytes};
}

}  // namespace

const MeetTicket* MeetTickets::of(std::uint32_t conn) const {
  auto day = day_of_.find(conn);
  if (day == day_of_.end()) return ticket_ ? &*ticket_ : nullptr;
  return yesterday_ && yesterday_->first == day->second ? &yesterday_->second : nullptr;
}

bool MeetTickets::retry_with_yesterday(std::uint32_t conn) {
  if (!yesterday_ || day_of_.contains(conn)) return false;
  day_of_[conn] = yesterday_->first;
  return true;
}

bool PeerWakes::take(const Key& mesh_pk, std::int64_t now_ms) {
  auto sent = sent_at_.find(mesh_pk);
  if (sent == sent_at_.end() || now_ms - sent->second >= kWakeActivityMs) return false;
  auto woken = woken_at_.find(mesh_pk);
  if (woken != woken_at_.end() && now_ms - woken->second < kWakeGapMs) return false;
  woken_at_[mesh_pk] = now_ms;
  return true;
}

void MeetRelays::welcome(std::vector<MeetHost> candidates) {
  candidates_ = std::move(candidates);
  rebuild_ = true;
  home_rotation_ = 0;
}

const MeetHost* MeetRelays::candidate(std::string_view host_id) const {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const MeetHost& h) { return h.host_id.str() == host_id; });
  return it == candidates_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> MeetRelays::connect(const MeetHost& host, std::int64_t now_ms) {
  auto conn = choice_.connect(target_of(host), tickets_.current(), now_ms);
  if (conn) hosts_.try_emplace(*conn, host);
  return conn;
}

std::optional<meet::SessionError> MeetRelays::start_session(std::uint32_t conn, std::int64_t now_ms) {
  auto host = hosts_.find(conn);
  const MeetTicket* ticket = tickets_.of(conn);
  if (host == hosts_.end() || ticket == nullptr) return std::nullopt;
  auto session = meet::MeetSession::start(host->second.server_box_pub.bytes, ticket->bytes, {});
  if (!session) return session.error();
  sessions_.insert_or_assign(conn, std::move(*session));
  opened_at_.insert_or_assign(conn, now_ms);
  return std::nullopt;
}

std::optional<MeetHost> MeetRelays::closed(std::uint32_t conn, bool keeps_meets, std::int64_t now_ms,
                                           std::int64_t server_secs) {
  auto session = sessions_.find(conn);
  // A connection that never came up counts against its host.
  const bool failed = session == sessions_.end() || session->second.phase() != meet::Phase::established;
  auto opened = opened_at_.find(conn);
  auto host = hosts_.find(conn);
  // The relay ended a session that was up (ours end through `end`, and the
  // transport reports no close for them).
  if (!failed && opened != opened_at_.end())
    QORV_INFO(kMeetRelaysTarget, "mesh: meet closed reason=remote", {"conn", conn},
              {"open_ms", sat_sub(now_ms, opened->second)});
  // Just past midnight a relay whose clock has not turned yet refuses the
  // new day's ticket at once: the connection tries the day before's.
  const bool quick = opened != opened_at_.end() && now_ms - opened->second < kQuickCloseMs;
  const bool after_midnight = server_secs - floor_div(server_secs, kDaySecs) * kDaySecs < kMidnightSecs;
  if (quick && after_midnight && host != hosts_.end() && session != sessions_.end() &&
      tickets_.retry_with_yesterday(conn)) {
    sessions_.erase(session);
    opened_at_.erase(opened);
    QORV_INFO(kMeetRelaysTarget, "mesh: meet closed at once; opening it again with the day before's ticket",
              {"conn", conn});
    return host->second;
  }
  if (session != sessions_.end()) sessions_.erase(session);
  if (opened != opened_at_.end()) opened_at_.erase(opened);
  tickets_.forget(conn);
  waiting_.erase(conn);
  if (host != hosts_.end()) {
    if (!keeps_meets && choice_.home_meet() == host->second.host_id.str()) ++home_rotation_;
    hosts_.erase(host);
  }
  choice_.drop(conn, failed, now_ms);
  return std::nullopt;
}

bool MeetRelays::end(std::uint32_t conn, meet::SessionError error, std::int64_t now_ms) {
  QORV_INFO(kMeetRelaysTarget, "mesh: meet session ended", {"conn", conn}, {"code", meet::to_string(error)});
  forget(conn);
  return choice_.drop(conn, true, now_ms);
}

void MeetRelays::forget(std::uint32_t conn) {
  sessions_.erase(conn);
  opened_at_.erase(conn);
  tickets_.forget(conn);
  hosts_.erase(conn);
  waiting_.erase(conn);
}

std::expected<MeetRelays::Received, meet::SessionError> MeetRelays::receive(std::uint32_t conn,
                                                                          std::span<const std::uint8_t> message) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end() || it->second.phase() == meet::Phase::failed) return Received{};
  auto& session = it->second;
  if (auto r = session.on_message(message); !r) return std::unexpected(r.error());
  if (session.take_came_up()) {
    choice_.mark_ready(conn);
    // Packets that waited for this connection leave now.
    for (auto& [relay_id, data] : std::exchange(waiting_[conn], {})) {
      if (auto r = session.send_frame(meet::frame::PacketTo{relay_id, std::move(data)}); !r) break;
    }
    waiting_.erase(conn);
  }
  queue_send(conn, session.take_outgoing());
  return Received{session.take_packets(), session.take_present_keys()};
}

void MeetRelays::queue_send(std::uint32_t conn, std::vector<Bytes> messages) {
  for (auto& m : messages) {
    if (sends_.size() < kMaxMeetSends) sends_.emplace_back(conn, std::move(m));
  }
}

std::optional<std::pair<std::uint32_t, meet::SessionError>> MeetRelays::send_to_peer(const Key& mesh_pk,
                                                                                    const meet::Key32& relay_id,
                                                                                    Bytes datagram, std::int64_t now_ms) {
  if (sends_.size() >= kMaxMeetSends) return std::nullopt;
  wakes_.sent(mesh_pk, now_ms);
  std::optional<std::uint32_t> conn = choice_.binding(mesh_pk.bytes);
  if (!conn) {
    auto home = peer_home_meets_.find(mesh_pk);
    if (home == peer_home_meets_.end()) return std::nullopt;
    conn = connect(home->second, now_ms);
    if (!conn) return std::nullopt;
    choice_.bind_peer(mesh_pk.bytes, *conn);
  }
  auto session = sessions_.find(*conn);
  if (session == sessions_.end() || session->second.phase() != meet::Phase::established) {
    waiting_[*conn].emplace_back(relay_id, std::move(datagram));
    return std::nullopt;
  }
  if (auto r = session->second.send_frame(meet::frame::PacketTo{relay_id, std::move(datagram)}); !r)
    return std::pair{*conn, r.error()};
  queue_send(*conn, session->second.take_outgoing());
  return std::nullopt;
}

std::optional<meet::SessionError> MeetRelays::send_accept_list(std::uint32_t conn, const std::vector<meet::Key32>& ids) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return std::nullopt;
  if (auto r = it->second.send_accept_list(ids); !r) return r.error();
  queue_send(conn, it->second.take_outgoing());
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, Bytes>> MeetRelays::pop_send() {
  if (sends_.empty()) return std::nullopt;
  auto front = std::move(sends_.front());
  sends_.pop_front();
  return front;
}

const MeetHost* MeetRelays::host_of(std::uint32_t conn) const {
  auto it = hosts_.find(conn);
  return it == hosts_.end() ? nullptr : &it->second;
}

bool MeetRelays::choose(bool sync_up, bool stopped, bool keeps_meets, std::int64_t now_ms) {
  bool home_changed = false;
  if (!candidates_.empty() && sync_up && !stopped) {
    if (keeps_meets) {
      const auto& home = choice_.home_meet();
      const bool home_open = home && choice_.connection_of(*home);
      if (rebuild_ || (!home_open && choice_.attempts().empty())) {
        rebuild_ = false;
        std::vector<meet::MeetTarget> targets;
        for (const auto& h : candidates_) targets.push_back(target_of(h));
        choice_.rebuild(targets, tickets_.current(), now_ms);
      }
    } else {
      const auto& pick = candidates_[home_rotation_ % candidates_.size()];
      if (choice_.home_meet() != pick.host_id.str()) {
        choice_.set_home_meet(std::string(pick.host_id.str()));
        home_changed = true;
      }
    }
  }
  keep_wanted(sync_up, now_ms);
  if (choice_.pick_home(now_ms)) home_changed = true;
  return home_changed;
}

void MeetRelays::want_home(const HostId& host_id, std::int64_t now_ms) {
  const MeetHost* host = candidate(host_id.str());
  if (host == nullptr) return;
  wanted_home_ = WantedHome{std::string(host_id.str()), now_ms + kHomeWantedMs};
  choice_.forget_backoff(wanted_home_->host);
  (void)connect(*host, now_ms);
}

void MeetRelays::keep_wanted(bool sync_up, std::int64_t now_ms) {
  if (!sync_up || !wanted_home_) return;
  if (now_ms >= wanted_home_->until) {
    wanted_home_.reset();
    return;
  }
  if (auto conn = choice_.connection_of(wanted_home_->host)) {
    auto session = sessions_.find(*conn);
    if (session != sessions_.end() && session->second.phase() == meet::Phase::established) wanted_home_.reset();
    return;
  }
  if (const MeetHost* host = candidate(wanted_home_->host)) (void)connect(*host, now_ms);
}

std::optional<std::int64_t> MeetRelays::next_deadline(bool keeps_open, std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  auto keep_min = [&](std::int64_t t) {
    if (!best || t < *best) best = t;
  };
  // A meet that is still wanted opens again when its host's backoff ends.
  if (keeps_open) {
    for (const auto& h : candidates_) {
      const std::string id(h.host_id.str());
      if (choice_.connection_of(id)) continue;
      if (auto retry = choice_.retry_at(id); retry && *retry > now_ms) keep_min(*retry);
    }
  }
  if (wanted_home_) {
    keep_min(wanted_home_->until);
    if (!choice_.connection_of(wanted_home_->host)) {
      if (auto retry = choice_.retry_at(wanted_home_->host); retry && *retry > now_ms) keep_min(*retry);
    }
  }
  return best;
}

std::vector<Key> MeetRelays::close_bridges(const std::function<bool(const Key&)>& keep, MeshIoThread* io) {
  std::vector<Key> closed = bridges_.close(keep, io);
  for (const auto& key : closed) wakes_.forget(key);
  return closed;
}

}  // namespace qorv::mesh
