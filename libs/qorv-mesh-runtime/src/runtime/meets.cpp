// The runtime's meet relays: which connections to keep open, the session on
// each, the home meet it publishes and the ids each connection accepts.
#include <algorithm>

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qorv-mesh-runtime/runtime/bridge_task.hpp"
#include "qorv-mesh-runtime/runtime/runtime.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kMeetsTarget = "qorv::net::link";
constexpr std::size_t kMaxMeetSends = 1024;
constexpr std::int64_t kHomeWantedMs = 30000;
// A peer the relay reports while this device sent to it this recently is
// woken through the sync server, at most once in 30 s.
constexpr std::int64_t kWakeActivityMs = 10000;
constexpr std::int64_t kWakeGapMs = 30000;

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

// The connection to a meet host, asked for when there is none; the host is
// remembered for the open (a peer's home meet need not be a candidate).
std::optional<std::uint32_t> MeshRuntime::connect_meet(const MeetHost& host) {
  auto conn = meet_choice_.connect(target_of(host), meet_ticket_.has_value(), clock_ms_);
  if (conn) meet_hosts_.try_emplace(*conn, host);
  return conn;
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
  QORV_INFO(kMeetsTarget, "mesh: meet session ended", {"conn", conn}, {"code", meet::to_string(error)});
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
      auto present = session.take_present_keys();
      meet_inbound(conn, std::move(packets), device);
      wake_from_relay(conn, std::move(present));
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

std::optional<Key> MeshRuntime::note_key_of(const Key& mesh_pk) const {
  if (auto peer = peers_.find(mesh_pk); peer != peers_.end()) return peer->second.note_pk;
  if (const auto* g = grants_.engine_exit(mesh_pk)) return g->grant.exit.note_pk;
  return std::nullopt;
}

// Yesterday's relay id counts too: a peer that has not seen the day change
// yet still reaches this device.
const Key* MeshRuntime::relayed_key(const meet::Key32& id) const {
  const auto day = static_cast<std::uint32_t>(std::clamp<std::int64_t>(server_seconds() / 86400, 0, 0xFFFFFFFF));
  auto matches = [&](const Key& key) {
    return relay_id(day, key) == id || (day > 0 && relay_id(day - 1, key) == id);
  };
  for (const auto& [key, e] : peers_)
    if (matches(key)) return &key;
  for (const auto& [grant, g] : grants_.entries())
    if (g.config_pending && matches(g.grant.exit.mesh_pk)) return &g.grant.exit.mesh_pk;
  return nullptr;
}

void MeshRuntime::meet_inbound(std::uint32_t conn, std::deque<meet::frame::PacketFrom> packets, MeshDevice* device) {
  for (auto& p : packets) {
    const Key* found = relayed_key(p.key);
    if (found == nullptr) continue;
    const Key mesh_pk = *found;
    if (!meet_choice_.binding(mesh_pk.bytes)) meet_choice_.bind_peer(mesh_pk.bytes, conn);
    // The peer's answers to this packet leave the engine through its bridge.
    if (!bridges_.contains(mesh_pk)) {
      if (auto port = open_bridge(mesh_pk, device)) {
        meet_ports_[mesh_pk] = *port;
        reconcile_peers();
        for (const auto& [grant, g] : grants_.entries())
          if (g.config_pending && g.grant.exit.mesh_pk == mesh_pk)
            if (auto text = exit_peer_config(grant)) effect(fx::EngineText{*text});
      }
    }
    const bool discovery = p.data.size() > 3 && (p.data[1] != 0 || p.data[2] != 0 || p.data[3] != 0);
    if (discovery) {
      // The peer's entry was rebuilt above when its bridge opened.
      if (auto note_pk = note_key_of(mesh_pk)) discovery_->relayed(*note_pk, p.data);
    } else {
      deliver_relayed(mesh_pk, p.data);
    }
  }
}

void MeshRuntime::wake_from_relay(std::uint32_t conn, std::deque<meet::Key32> present) {
  auto host = meet_hosts_.find(conn);
  if (host == meet_hosts_.end()) return;
  for (const auto& id : present) {
    // Only members are woken through the sync server.
    const Key* found = relayed_key(id);
    if (found == nullptr) continue;
    auto entry = peers_.find(*found);
    if (entry == peers_.end() || entry->second.guest) continue;
    const PeerEntry& peer = entry->second;
    auto online = presence_.find(peer.member_id);
    if (online != presence_.end() && !online->second) continue;
    auto active = meet_activity_.find(*found);
    if (active == meet_activity_.end() || clock_ms_ - active->second >= kWakeActivityMs) continue;
    auto woken = woken_at_.find(*found);
    if (woken != woken_at_.end() && clock_ms_ - woken->second < kWakeGapMs) continue;
    if (!sync_up_) continue;
    woken_at_[*found] = clock_ms_;
    effect(out::Send{client::Wake{peer.member_id, host->second.host_id}, std::nullopt});
  }
}

// Another member asked, through the sync server, to reach this device at a
// meet: the connection there is opened at once, past any backoff, and kept
// wanted for a while.
void MeshRuntime::home_meet_wanted(const HostId& host_id) {
  const MeetHost* host = meet_candidate(std::string(host_id.str()));
  if (host == nullptr) return;
  home_wanted_host_ = std::string(host_id.str());
  home_wanted_until_ = clock_ms_ + kHomeWantedMs;
  meet_choice_.forget_backoff(*home_wanted_host_);
  (void)connect_meet(*host);
}

void MeshRuntime::keep_wanted_meet() {
  if (!sync_up_ || !home_wanted_until_ || !home_wanted_host_) return;
  if (clock_ms_ >= *home_wanted_until_) {
    home_wanted_until_.reset();
    home_wanted_host_.reset();
    return;
  }
  if (auto conn = meet_choice_.connection_of(*home_wanted_host_)) {
    auto session = meet_sessions_.find(*conn);
    if (session != meet_sessions_.end() && session->second.phase() == meet::Phase::established) {
      home_wanted_until_.reset();
      home_wanted_host_.reset();
    }
    return;
  }
  if (const MeetHost* host = meet_candidate(*home_wanted_host_)) (void)connect_meet(*host);
}

// ---------------------------------------------------------------------------
// Meet bridges

std::optional<std::uint16_t> MeshRuntime::bridge_port(const Key& mesh_pk) const {
  auto it = bridges_.find(mesh_pk);
  if (it == bridges_.end()) return std::nullopt;
  return it->second.port;
}

// The bridge of a peer, opened when there is none: only with the engine
// attached (the socket talks to its mesh listener) and the I/O thread
// running (its task reads what the engine sends).
std::optional<std::uint16_t> MeshRuntime::open_bridge(const Key& mesh_pk, MeshDevice* device) {
  if (auto it = bridges_.find(mesh_pk); it != bridges_.end()) return it->second.port;
  if (device == nullptr || !io_) return std::nullopt;
  auto socket = open_bridge_socket(mesh_listen_port(config_.mesh_public));
  if (!socket) {
    QORV_WARN(kMeetsTarget, "mesh: meet bridge socket not opened; the peer stays unreachable over meets",
              {"errno", static_cast<std::int64_t>(errno)});
    return std::nullopt;
  }
  auto control = std::make_shared<BridgeControl>();
  boost::asio::co_spawn(io_->context(),
                        meet_bridge_task(std::move(socket->task_fd), socket->local_port, bridge_inbox_, wake_, control),
                        boost::asio::detached);
  const std::uint16_t port = socket->local_port;
  bridges_.emplace(mesh_pk, Bridge{std::move(socket->fd), port, std::move(control)});
  return port;
}

// A member whose note names its home meet gets a bridge, so that the engine
// has a relay endpoint for it while no direct path is known.
void MeshRuntime::bridge_member(const MemberId& id, MeshDevice* device) {
  const Member* m = member(id);
  if (m == nullptr) return bridge_grant_exit(id, device);
  auto cred = verified_member(*m);
  if (!cred) return;
  auto port = open_bridge(cred->mesh_pk, device);
  if (!port || meet_ports_[cred->mesh_pk] == *port) return;
  apply_input(Input(input::MeetBound{id, *port}));
}

void MeshRuntime::close_stale_bridges() {
  const std::vector<Key> exits = grants_.engine_exit_keys();
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if (peers_.contains(it->first) || std::binary_search(exits.begin(), exits.end(), it->first)) {
      ++it;
      continue;
    }
    if (io_) io_->post([control = it->second.control] { control->close(); });
    meet_ports_.erase(it->first);
    meet_activity_.erase(it->first);
    woken_at_.erase(it->first);
    it = bridges_.erase(it);
  }
}

// What the engine sent to a peer's relay endpoint goes over a meet.
void MeshRuntime::drain_bridges() {
  for (auto& [port, datagram] : bridge_inbox_->take_all()) {
    if (datagram.size() > kBridgeDatagramMax) continue;
    auto bridge = std::find_if(bridges_.begin(), bridges_.end(), [&](const auto& b) { return b.second.port == port; });
    if (bridge == bridges_.end()) continue;
    meet_send_to_peer(bridge->first, std::move(datagram));
  }
}

void MeshRuntime::deliver_relayed(const Key& mesh_pk, std::span<const std::uint8_t> packet) {
  auto bridge = bridges_.find(mesh_pk);
  if (bridge == bridges_.end() || !bridge_send_to_engine(bridge->second.fd.get(), packet)) ++relayed_undelivered_;
}

void MeshRuntime::meet_send_to_peer(const Key& mesh_pk, Bytes datagram) {
  if (meet_sends_.size() >= kMaxMeetSends) return;
  meet_activity_[mesh_pk] = clock_ms_;
  std::optional<std::uint32_t> conn = meet_choice_.binding(mesh_pk.bytes);
  if (!conn) {
    auto home = peer_home_meets_.find(mesh_pk);
    if (home == peer_home_meets_.end()) return;
    conn = connect_meet(home->second);
    if (!conn) return;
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
        note_.mark();
      }
    }
  }
  keep_wanted_meet();
  if (meet_choice_.pick_home(clock_ms_)) note_.mark();
}

// Members first, then the exits of shares in use, then the guests this
// device admits: a relay with a short list keeps the members.
void MeshRuntime::meet_accept_list() {
  const auto day =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(server_seconds() / 86400, 0, 0xFFFFFFFF));
  std::vector<meet::Key32> ids;
  auto add = [&](const Key& key) {
    const meet::Key32 id = relay_id(day, key);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& [key, e] : peers_)
    if (!e.guest) add(key);
  std::vector<meet::Key32> exit_ids;
  for (const auto& key : grants_.engine_exit_keys()) exit_ids.push_back(relay_id(day, key));
  std::sort(exit_ids.begin(), exit_ids.end());
  for (const auto& id : exit_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  for (const auto& [key, e] : peers_)
    if (e.guest) add(key);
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
