// The runtime's meet relays, put together from their parts: the plan of
// which connections to keep open and to which hosts, the sessions on them
// with what waits to be sent, the peers' own home meets and when they were
// woken, the bridges that carry the engine's packets for a peer over a
// meet, and the meet key pair of the server day. What spans the parts (a
// connection that opens, closes or breaks, a packet for a peer) is done
// here. It opens no socket of its own (a bridge's task runs on the I/O
// thread it is handed); every call takes the runtime clock in ms. Who the
// peers are, and what a relayed packet means for them, is the runtime's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/runtime/meet_bridges.hpp"
#include "qorv-mesh-runtime/runtime/meet_plan.hpp"
#include "qorv-mesh-runtime/runtime/meet_sessions.hpp"
#include "quorvane-meet/choice.hpp"
#include "quorvane-meet/session.hpp"

namespace qorv::mesh {

// When this device last sent to each peer (by mesh key) over a meet, and
// when it last had the peer woken through the sync server.
class PeerWakes {
 public:
  void sent(const Key& mesh_pk, std::int64_t now_ms) { sent_at_[mesh_pk] = now_ms; }
  // A peer sent to in the last 10 s is woken at most once in 30 s: true
  // when now.
  bool take(const Key& mesh_pk, std::int64_t now_ms);
  void forget(const Key& mesh_pk) {
    sent_at_.erase(mesh_pk);
    woken_at_.erase(mesh_pk);
  }

 private:
  std::map<Key, std::int64_t> sent_at_;
  std::map<Key, std::int64_t> woken_at_;
};

class MeetRelays {
 public:
  explicit MeetRelays(meet::MeetChoice::Random random) : plan_(std::move(random)) {}

  MeetPlan& plan() { return plan_; }
  MeetSessions& sessions() { return sessions_; }

  void welcome(std::vector<MeetHost> candidates) { plan_.welcome(std::move(candidates)); }
  void rebuild_soon() { plan_.rebuild_soon(); }
  const std::vector<MeetHost>& candidates() const { return plan_.candidates(); }
  const MeetHost* candidate(std::string_view host_id) const { return plan_.candidate(host_id); }
  meet::MeetChoice& choice() { return plan_.choice(); }
  const std::optional<std::string>& home_meet() const { return plan_.home_meet(); }
  MeetTickets& tickets() { return sessions_.tickets(); }
  MeetDayKey& day_key() { return day_key_; }

  // The transport opened `conn`: its session starts (with a ticket); the
  // error when it cannot.
  std::optional<meet::SessionError> start_session(std::uint32_t conn, std::int64_t now_ms);
  // The transport lost `conn`; a home meet that fails while no meets are
  // kept open moves on to the next candidate. A connection the relay
  // closed within 10 s of its opening in the first 600 s of the server day
  // (`server_secs`) is kept and opened again with the day before's ticket,
  // once: its host, for the transport to dial again. A session that was up
  // is logged as closed by the relay, with how long it was open.
  std::optional<MeetHost> closed(std::uint32_t conn, bool keeps_meets, std::int64_t now_ms, std::int64_t server_secs);
  // A session that broke: its host backs off as after a failed connection.
  // True when the transport must close the connection.
  bool end(std::uint32_t conn, meet::SessionError error, std::int64_t now_ms);
  // One message on `conn`; nothing without a live session.
  std::expected<MeetSessions::Received, meet::SessionError> receive(std::uint32_t conn,
                                                                    std::span<const std::uint8_t> message);
  // A datagram for a peer with relay id `relay_id`, on the connection bound
  // to the peer, else on its home meet's; the connection and error of a
  // session that broke.
  std::optional<std::pair<std::uint32_t, meet::SessionError>> send_to_peer(const Key& mesh_pk, const meet::Key32& relay_id,
                                                                          Bytes datagram, std::int64_t now_ms);
  std::optional<std::pair<std::uint32_t, Bytes>> pop_send() { return sessions_.pop_send(); }
  bool has_sends() const { return sessions_.has_sends(); }
  // Forgets the connection's session, host and waiting packets.
  void forget(std::uint32_t conn);

  // Which connections to keep open: all of the welcome's while the device
  // keeps meets open, else one home meet in turn. True when the home meet
  // changed (the note says where this device is).
  bool choose(bool sync_up, bool stopped, bool keeps_meets, std::int64_t now_ms) {
    return plan_.choose(sync_up, stopped, keeps_meets, sessions_, now_ms);
  }
  void want_home(const HostId& host, std::int64_t now_ms) {
    plan_.want_home(host, sessions_.tickets().current(), now_ms);
  }
  std::optional<std::int64_t> next_deadline(bool keeps_open, std::int64_t now_ms) const {
    return plan_.next_deadline(keeps_open, now_ms);
  }

  void set_peer_home(const Key& mesh_pk, const MeetHost& host) { peer_home_meets_.insert_or_assign(mesh_pk, host); }
  // A peer the relay reports while this device sent to it in the last 10 s
  // is woken through the sync server, at most once in 30 s: true when now.
  bool take_wake(const Key& mesh_pk, std::int64_t now_ms) { return wakes_.take(mesh_pk, now_ms); }

  MeetBridges& bridges() { return bridges_; }
  const MeetBridges& bridges() const { return bridges_; }
  // Closes the bridges of peers `keep` refuses, and forgets when they were
  // last sent to and woken; their keys.
  std::vector<Key> close_bridges(const std::function<bool(const Key&)>& keep, MeshIoThread* io);

 private:
  MeetPlan plan_;
  MeetSessions sessions_;
  std::map<Key, MeetHost> peer_home_meets_;  // by mesh key, from their notes
  PeerWakes wakes_;
  MeetBridges bridges_;
  MeetDayKey day_key_;
};

}  // namespace qorv::mesh
