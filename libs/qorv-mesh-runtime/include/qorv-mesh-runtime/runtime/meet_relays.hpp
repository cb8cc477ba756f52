// The runtime's meet relays: the meet hosts the welcome offered, which
// connections to keep open and the session on each, what waits to be sent,
// the home meet another member asked this device to be at, the peers' own
// home meets, and, as member objects, the bridges that carry the engine's
// packets for a peer over a meet and the meet key pair of the server day.
// It opens no socket of its own (a bridge's task runs on the I/O thread it
// is handed); every call takes the runtime clock in ms. Who the peers are, and what a relayed
// packet means for them, is the runtime's.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/runtime/meet_bridges.hpp"
#include "quorvane-meet/choice.hpp"
#include "quorvane-meet/session.hpp"

namespace qorv::mesh {

// The meet tickets: the server day's, which new connections present, and
// the day before's, kept for a relay whose clock has not turned yet, with
// the connections that present it.
class MeetTickets {
 public:
  bool current() const { return ticket_.has_value(); }
  // The ticket of server day `day`.
  void set(MeetTicket ticket, std::uint32_t day) {
    ticket_ = std::move(ticket);
    day_ = day;
  }
  // A new day: the ticket no longer opens new connections, but is kept as
  // the day before's.
  void new_day() {
    if (ticket_) yesterday_ = {day_, std::move(*ticket_)};
    ticket_.reset();
  }
  // The ticket `conn` presents; null when it has none.
  const MeetTicket* of(std::uint32_t conn) const;
  // `conn` opens again with the day before's ticket; false when there is
  // none, or `conn` presented it already.
  bool retry_with_yesterday(std::uint32_t conn);
  void forget(std::uint32_t conn) { day_of_.erase(conn); }

 private:
  std::optional<MeetTicket> ticket_;
  std::uint32_t day_ = 0;
  std::optional<std::pair<std::uint32_t, MeetTicket>> yesterday_;
  std::map<std::uint32_t, std::uint32_t> day_of_;  // connections presenting the day before's
};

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
  explicit MeetRelays(meet::MeetChoice::Random random) : choice_(std::move(random)) {}
  MeetRelays(const MeetRelays&) = delete;
  MeetRelays& operator=(const MeetRelays&) = delete;

  // The welcome's meet hosts: the connections are chosen again and the
  // home meet rotation starts over.
  void welcome(std::vector<MeetHost> candidates);
  // A network change: the connections are chosen again.
  void rebuild_soon() { rebuild_ = true; }
  const std::vector<MeetHost>& candidates() const { return candidates_; }
  const MeetHost* candidate(std::string_view host_id) const;
  meet::MeetChoice& choice() { return choice_; }
  const meet::MeetChoice& choice() const { return choice_; }
  const std::optional<std::string>& home_meet() const { return choice_.home_meet(); }

  MeetTickets& tickets() { return tickets_; }

  MeetDayKey& day_key() { return day_key_; }
  const MeetDayKey& day_key() const { return day_key_; }

  // Connections and their sessions.
  // The connection to a meet host, asked for when there is none; the host
  // is remembered for the open (a peer's home meet need not be a candidate).
  std::optional<std::uint32_t> connect(const MeetHost& host, std::int64_t now_ms);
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
  struct Received {
    std::deque<meet::frame::PacketFrom> packets;
    std::deque<meet::Key32> present;  // peers the relay reports as there
  };
  // One message on `conn`; nothing without a live session.
  std::expected<Received, meet::SessionError> receive(std::uint32_t conn, std::span<const std::uint8_t> message);
  // A datagram for a peer with relay id `relay_id`, on the connection bound
  // to the peer, else on its home meet's; the connection and error of a
  // session that broke.
  std::optional<std::pair<std::uint32_t, meet::SessionError>> send_to_peer(const Key& mesh_pk, const meet::Key32& relay_id,
                                                                          Bytes datagram, std::int64_t now_ms);
  // Sends the accept list on `conn`; the error of a session that broke.
  std::optional<meet::SessionError> send_accept_list(std::uint32_t conn, const std::vector<meet::Key32>& ids);
  std::optional<std::pair<std::uint32_t, Bytes>> pop_send();
  bool has_sends() const { return !sends_.empty(); }
  const MeetHost* host_of(std::uint32_t conn) const;
  void remember_host(std::uint32_t conn, const MeetHost& host) { hosts_.insert_or_assign(conn, host); }
  // Forgets the connection's session, host and waiting packets.
  void forget(std::uint32_t conn);

  // Which connections to keep open: all of the welcome's while the device
  // keeps meets open, else one home meet in turn. True when the home meet
  // changed (the note says where this device is).
  bool choose(bool sync_up, bool stopped, bool keeps_meets, std::int64_t now_ms);
  // Another member asked, through the sync server, to reach this device at
  // `host`: the connection is opened at once, past any backoff, and kept
  // wanted for a while.
  void want_home(const HostId& host, std::int64_t now_ms);
  // The earliest time a wanted connection opens again or the wanted home
  // meet expires; `keeps_open` when the device keeps meets open.
  std::optional<std::int64_t> next_deadline(bool keeps_open, std::int64_t now_ms) const;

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
  void queue_send(std::uint32_t conn, std::vector<Bytes> messages);
  void keep_wanted(bool sync_up, std::int64_t now_ms);

  std::vector<MeetHost> candidates_;
  MeetTickets tickets_;
  std::map<std::uint32_t, std::int64_t> opened_at_;  // by connection: when its session started
  meet::MeetChoice choice_;
  std::map<std::uint32_t, MeetHost> hosts_;  // by connection
  std::map<std::uint32_t, meet::MeetSession> sessions_;
  std::deque<std::pair<std::uint32_t, Bytes>> sends_;
  std::map<Key, MeetHost> peer_home_meets_;  // by mesh key, from their notes
  std::map<std::uint32_t, std::vector<std::pair<meet::Key32, Bytes>>> waiting_;  // until the session is up
  bool rebuild_ = false;
  std::uint64_t home_rotation_ = 0;
  // The home meet another member asked for, kept wanted until a time.
  struct WantedHome {
    std::string host;
    std::int64_t until = 0;
  };
  std::optional<WantedHome> wanted_home_;
  PeerWakes wakes_;
  MeetBridges bridges_;
  MeetDayKey day_key_;
};

}  // namespace qorv::mesh
