#include "session/status_report.hpp"

#include <chrono>

#include "session/upkeep.hpp"

namespace qorv::service::session {

#ifndef QORV_SERVICE_COMMIT
#define QORV_SERVICE_COMMIT "0000000"
#endif

std::string_view service_commit() { return QORV_SERVICE_COMMIT; }

std::optional<std::string> effective_target_location(const Session& session) {
  if (!session.target_location) return std::nullopt;
  if (*session.target_location == "smart") return session.smart_choice;
  return session.target_location;
}

proto::Status build_status(const Session& session, const core::Clock& clock) {
  proto::Status s;
  s.state = session.phase;
  const bool live = session.live.has_value();
  // The verdict shown while the tunnel is up; otherwise the record's
  // default (net.idle) stands.
  if (phase_is_connected_family(session.phase.kind)) s.verdict = session.health.published;
  s.service_commit = std::string(service_commit());
  std::optional<std::string> current;
  if (live && !session.live->location_id.empty()) current = session.live->location_id;
  if (session.phase.kind != Phase::Idle) s.location = current;
  if (live) s.pq_state = session.live_pq_state;
  s.switching_from = session.previous_target;
  // Uptime counts from the live connection; the session's connected_at is
  // the handshake wait's stopwatch, cleared once the handshake is seen.
  if (live) {
    auto up = clock.monotonic() - session.live->connected_at;
    s.uptime_secs = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count())
                                   : 0;
  }
  const Phase k = session.phase.kind;
  if (k == Phase::Connected || k == Phase::Degraded || k == Phase::Blocked) {
    // No hop list with an entry hop is kept for a live session yet: one hop.
    s.route = proto::RouteKind::single;
  }
  auto effective = effective_target_location(session);
  s.chosen_location = effective;
  s.smart = session.target_location && *session.target_location == "smart";
  const bool terminal = k == Phase::Failed && is_give_up_code(session.phase.code, false);
  if (session.retry_location && !terminal) {
    s.retrying = true;
    const bool moving = effective && (!current || *effective != *current);
    if (moving) {
      proto::Truth t;
      t.headline = proto::TruthHeadline::reconnecting;
      t.caption = proto::TruthCaption::reaching;
      t.moved = true;
      s.truth = t;
    }
  }
  return s;
}

}  // namespace qorv::service::session
