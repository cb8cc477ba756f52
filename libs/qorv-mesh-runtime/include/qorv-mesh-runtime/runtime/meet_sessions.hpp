// The sessions on the open meet connections: the ticket each presents, the
// session itself and when it came up, the packets that wait for it to come
// up, and the messages queued for the transport to send. Which connections
// there are, and to which host, is the meet plan's; this side only speaks
// on the ones it is handed. Every call takes the runtime clock in ms.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qorv-mesh-runtime/messages/records.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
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

class MeetSessions {
 public:
  MeetTickets& tickets() { return tickets_; }
  const MeetTickets& tickets() const { return tickets_; }

  // The transport opened `conn` to `host`: its session starts with the
  // ticket the connection presents (none without one); the error when it
  // cannot.
  std::optional<meet::SessionError> start(std::uint32_t conn, const MeetHost& host, std::int64_t now_ms);
  // Whether the session on `conn` is up.
  bool up(std::uint32_t conn) const;
  // When the session on `conn` started.
  std::optional<std::int64_t> opened_at(std::uint32_t conn) const;
  // A session on `conn` the relay refused is dropped, for the connection to
  // open again with the day before's ticket, once; its waiting packets
  // stay. False, and nothing changes, when there is no session or no such
  // ticket for it.
  bool reopen_with_yesterday(std::uint32_t conn);

  struct Received {
    std::deque<meet::frame::PacketFrom> packets;
    std::deque<meet::Key32> present;  // peers the relay reports as there
    bool came_up = false;             // this message brought the session up
  };
  // One message on `conn`; nothing without a live session. The packets
  // that waited for the session leave when it comes up.
  std::expected<Received, meet::SessionError> receive(std::uint32_t conn, std::span<const std::uint8_t> message);
  // A packet for relay id `relay_id` on `conn`, kept until its session is
  // up; the error of a session that broke.
  std::optional<meet::SessionError> send_packet(std::uint32_t conn, const meet::Key32& relay_id, Bytes datagram);
  // Sends the accept list on `conn`; the error of a session that broke.
  std::optional<meet::SessionError> send_accept_list(std::uint32_t conn, const std::vector<meet::Key32>& ids);

  // The transport's queue is bounded: a full one takes no more packets.
  bool full() const;
  bool has_sends() const { return !sends_.empty(); }
  std::optional<std::pair<std::uint32_t, Bytes>> pop_send();

  // Forgets the connection's session, ticket and waiting packets.
  void forget(std::uint32_t conn);

 private:
  void queue_send(std::uint32_t conn, std::vector<Bytes> messages);

  MeetTickets tickets_;
  std::map<std::uint32_t, meet::MeetSession> sessions_;
  std::map<std::uint32_t, std::int64_t> opened_at_;  // by connection: when its session started
  std::map<std::uint32_t, std::vector<std::pair<meet::Key32, Bytes>>> waiting_;  // until the session is up
  std::deque<std::pair<std::uint32_t, Bytes>> sends_;
};

}  // namespace qorv::mesh
