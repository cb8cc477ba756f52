/*
 * Holds one meet session per connection, the ticket each connection opens with, the packets
 * waiting for a session to come up, and a bounded queue of outgoing messages. `start` builds a
 * session from the host key and ticket. `receive` feeds messages to it and, once it comes up,
 * flushes its waiting packets. Every message a session produces goes to a shared FIFO queue, which
 * `pop_send` empties. `reopen_with_yesterday` drops a session but pins the connection to the day
 * before's ticket, so the next `start` uses that ticket. `forget` clears every piece of state for
 * a connection.
 */
#include "qorv-mesh-runtime/runtime/meet_sessions.hpp"

#include <utility>

namespace qorv::mesh {

namespace {

// This caps the shared outgoing queue across all connections. Messages beyond it are dropped in
// `queue_send`.
constexpr std::size_t kMaxMeetSends = 1024;

}  // namespace

const MeetTicket* MeetTickets::of(std::uint32_t conn) const {
  auto day = day_of_.find(conn);
  // An unpinned connection uses the current ticket, or none if no ticket is held.
  if (day == day_of_.end()) return ticket_ ? &*ticket_ : nullptr;
  // A pinned connection gets no ticket once `yesterday_` no longer matches its day. `start` then
  // does nothing.
  return yesterday_ && yesterday_->first == day->second ? &yesterday_->second : nullptr;
}

bool MeetTickets::retry_with_yesterday(std::uint32_t conn) {
  // Each connection may be pinned to yesterday only once, and only while a ticket from the day
  // before is held.
  if (!yesterday_ || day_of_.contains(conn)) return false;
  day_of_[conn] = yesterday_->first;
  return true;
}

std::optional<meet::SessionError> MeetSessions::start(std::uint32_t conn, const MeetHost& host, std::int64_t now_ms) {
  const MeetTicket* ticket = tickets_.of(conn);
  // Without a ticket, no session is made and no error is reported.
  if (ticket == nullptr) return std::nullopt;
  auto session = meet::MeetSession::start(host.server_box_pub.bytes, ticket->bytes, {});
  if (!session) return session.error();
  sessions_.insert_or_assign(conn, std::move(*session));
  opened_at_.insert_or_assign(conn, now_ms);
  return std::nullopt;
}

bool MeetSessions::up(std::uint32_t conn) const {
  auto it = sessions_.find(conn);
  return it != sessions_.end() && it->second.phase() == meet::Phase::established;
}

std::optional<std::int64_t> MeetSessions::opened_at(std::uint32_t conn) const {
  auto it = opened_at_.find(conn);
  if (it == opened_at_.end()) return std::nullopt;
  return it->second;
}

bool MeetSessions::reopen_with_yesterday(std::uint32_t conn) {
  // The connection must have a session and must not be pinned already. Its waiting packets and day
  // pin are kept for the next session.
  if (!sessions_.contains(conn) || !tickets_.retry_with_yesterday(conn)) return false;
  sessions_.erase(conn);
  opened_at_.erase(conn);
  return true;
}

std::expected<MeetSessions::Received, meet::SessionError> MeetSessions::receive(std::uint32_t conn,
                                                                              std::span<const std::uint8_t> message) {
  auto it = sessions_.find(conn);
  // A missing or failed session yields an empty result rather than an error, so the caller does
  // not end the connection.
  if (it == sessions_.end() || it->second.phase() == meet::Phase::failed) return Received{};
  auto& session = it->second;
  if (auto r = session.on_message(message); !r) return std::unexpected(r.error());
  const bool came_up = session.take_came_up();
  if (came_up) {
    for (auto& [relay_id, data] : std::exchange(waiting_[conn], {})) {
      // The first frame that fails stops the flush. The remaining packets are discarded by the
      // erase below.
      if (auto r = session.send_frame(meet::frame::PacketTo{relay_id, std::move(data)}); !r) break;
    }
    waiting_.erase(conn);
  }
  queue_send(conn, session.take_outgoing());
  return Received{session.take_packets(), session.take_present_keys(), came_up};
}

std::optional<meet::SessionError> MeetSessions::send_packet(std::uint32_t conn, const meet::Key32& relay_id,
                                                            Bytes datagram) {
  auto session = sessions_.find(conn);
  if (session == sessions_.end() || session->second.phase() != meet::Phase::established) {
    // Packets wait here until `receive` sees the session come up.
    waiting_[conn].emplace_back(relay_id, std::move(datagram));
    return std::nullopt;
  }
  if (auto r = session->second.send_frame(meet::frame::PacketTo{relay_id, std::move(datagram)}); !r) return r.error();
  queue_send(conn, session->second.take_outgoing());
  return std::nullopt;
}

std::optional<meet::SessionError> MeetSessions::send_accept_list(std::uint32_t conn,
                                                                 const std::vector<meet::Key32>& ids) {
  auto it = sessions_.find(conn);
  // A connection with no session sends nothing and reports no error.
  if (it == sessions_.end()) return std::nullopt;
  if (auto r = it->second.send_accept_list(ids); !r) return r.error();
  queue_send(conn, it->second.take_outgoing());
  return std::nullopt;
}

bool MeetSessions::full() const { return sends_.size() >= kMaxMeetSends; }

std::optional<std::pair<std::uint32_t, Bytes>> MeetSessions::pop_send() {
  if (sends_.empty()) return std::nullopt;
  auto front = std::move(sends_.front());
  sends_.pop_front();
  return front;
}

void MeetSessions::queue_send(std::uint32_t conn, std::vector<Bytes> messages) {
  for (auto& m : messages) {
    if (!full()) sends_.emplace_back(conn, std::move(m));
  }
}

void MeetSessions::forget(std::uint32_t conn) {
  sessions_.erase(conn);
  opened_at_.erase(conn);
  tickets_.forget(conn);
  waiting_.erase(conn);
}

}  // namespace qorv::mesh
