/*
 * Drives meet relay connections for the runtime by joining the connection plan (`plan_`), the
 * per-connection sessions (`sessions_`), the peer bridges and the wake limiter. A send to a peer
 * reuses the connection bound to it, or opens one to the peer's recorded home meet and binds it.
 * Received messages go through the session, and a session that comes up marks its connection ready
 * in the plan's choice. A close either reopens the same connection with the day before's ticket or
 * forgets it and reports the close to the plan. A session error forgets the connection and drops
 * it from the choice.
 */
#include "qorv-mesh-runtime/runtime/meet_relays.hpp"

#include <utility>

#include "quorvane-log/log.hpp"
#include "saturating.hpp"

namespace qorv::mesh {

namespace {

constexpr const char* kMeetRelaysTarget = "qorv::net::link";
constexpr std::int64_t kWakeActivityMs = 10000;
constexpr std::int64_t kWakeGapMs = 30000;
constexpr std::int64_t kQuickCloseMs = 10000;
constexpr std::int64_t kMidnightSecs = 600;
constexpr std::int64_t kDaySecs = 86400;

}  // namespace

// Allows a wake only if `sent_at_` holds a send to this peer less than 10 s ago and no wake was
// given in the last 30 s. For example, with a send at 5000 and a wake at 1000, a call at 12000
// returns false, but a call at 31500 with a send at 25000 returns true.
bool PeerWakes::take(const Key& mesh_pk, std::int64_t now_ms) {
  auto sent = sent_at_.find(mesh_pk);
  if (sent == sent_at_.end() || now_ms - sent->second >= kWakeActivityMs) return false;
  auto woken = woken_at_.find(mesh_pk);
  if (woken != woken_at_.end() && now_ms - woken->second < kWakeGapMs) return false;
  woken_at_[mesh_pk] = now_ms;
  return true;
}

// Nothing starts and no error is returned when the plan has no host for the connection.
std::optional<meet::SessionError> MeetRelays::start_session(std::uint32_t conn, std::int64_t now_ms) {
  const MeetHost* host = plan_.host_of(conn);
  if (host == nullptr) return std::nullopt;
  return sessions_.start(conn, *host, now_ms);
}

std::optional<MeetHost> MeetRelays::closed(std::uint32_t conn, bool keeps_meets, std::int64_t now_ms,
                                           std::int64_t server_secs) {
  // A connection that never came up counts against its host.
  const bool failed = !sessions_.up(conn);
  // This is empty when no session was ever started on the connection, so such a close is neither
  // logged nor retried.
  const std::optional<std::int64_t> opened = sessions_.opened_at(conn);
  // The relay ended a session that was up (ours end through `end`, and the
  // transport reports no close for them).
  if (!failed && opened)
    QORV_INFO(kMeetRelaysTarget, "mesh: meet closed reason=remote", {"conn", conn}, {"open_ms", sat_sub(now_ms, *opened)});
  // Just past midnight a relay whose clock has not turned yet refuses the
  // new day's ticket at once: the connection tries the day before's.
  const bool quick = opened && now_ms - *opened < kQuickCloseMs;
  // Gives the seconds since the server day began. `floor_div` keeps the result in 0..86399 even
  // for negative times. For example, 86700 gives 300, which is under 600.
  const bool after_midnight = server_secs - floor_div(server_secs, kDaySecs) * kDaySecs < kMidnightSecs;
  const MeetHost* host = plan_.host_of(conn);
  // This is the only path that leaves the connection's plan entry and day pin in place. A second
  // quick close fails `reopen_with_yesterday`, because the connection is already pinned, so it
  // falls through to `forget`.
  if (quick && after_midnight && host != nullptr && sessions_.reopen_with_yesterday(conn)) {
    QORV_INFO(kMeetRelaysTarget, "mesh: meet closed at once; opening it again with the day before's ticket",
              {"conn", conn});
    // The caller opens the same connection to this host again.
    return *host;
  }
  // The session state is cleared before the plan learns of the close. `failed` decides whether the
  // host backs off.
  sessions_.forget(conn);
  plan_.closed(conn, failed, keeps_meets, now_ms);
  return std::nullopt;
}

bool MeetRelays::end(std::uint32_t conn, meet::SessionError error, std::int64_t now_ms) {
  QORV_INFO(kMeetRelaysTarget, "mesh: meet session ended", {"conn", conn}, {"code", meet::to_string(error)});
  forget(conn);
  // `true` counts the end as a failure. The caller sends a close to the transport only when this
  // returns true.
  return plan_.choice().drop(conn, true, now_ms);
}

void MeetRelays::forget(std::uint32_t conn) {
  sessions_.forget(conn);
  plan_.forget(conn);
}

std::expected<MeetSessions::Received, meet::SessionError> MeetRelays::receive(std::uint32_t conn,
                                                                            std::span<const std::uint8_t> message) {
  auto got = sessions_.receive(conn, message);
  // Only the message that brings a session up marks the connection ready in the choice.
  if (got && got->came_up) plan_.choice().mark_ready(conn);
  return got;
}

std::optional<std::pair<std::uint32_t, meet::SessionError>> MeetRelays::send_to_peer(const Key& mesh_pk,
                                                                                    const meet::Key32& relay_id,
                                                                                    Bytes datagram, std::int64_t now_ms) {
  // When the outgoing queue is full, the datagram is dropped and the send is not recorded for
  // wakes.
  if (sessions_.full()) return std::nullopt;
  wakes_.sent(mesh_pk, now_ms);
  std::optional<std::uint32_t> conn = plan_.choice().binding(mesh_pk.bytes);
  if (!conn) {
    auto home = peer_home_meets_.find(mesh_pk);
    if (home == peer_home_meets_.end()) return std::nullopt;
    // A new connection uses the current ticket. Its packet waits in the session until that
    // connection comes up.
    conn = plan_.connect(home->second, sessions_.tickets().current(), now_ms);
    if (!conn) return std::nullopt;
    plan_.choice().bind_peer(mesh_pk.bytes, *conn);
  }
  // A session error is returned with its connection so the caller can end that connection.
  if (auto error = sessions_.send_packet(*conn, relay_id, std::move(datagram))) return std::pair{*conn, *error};
  return std::nullopt;
}

std::vector<Key> MeetRelays::close_bridges(const std::function<bool(const Key&)>& keep, MeshIoThread* io) {
  std::vector<Key> closed = bridges_.close(keep, io);
  // Closed bridges lose their wake history, so a later bridge for the same key starts from no
  // recent send.
  for (const auto& key : closed) wakes_.forget(key);
  return closed;
}

}  // namespace qorv::mesh
