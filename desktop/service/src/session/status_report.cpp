#include "session/status_report.hpp"

#include <algorithm>
#include <chrono>

#include "access/access_stack.hpp"
#include "qorv-client/connect.hpp"
#include "session/connect.hpp"
#include "session/smart_location.hpp"
#include "session/truth.hpp"
#include "session/upkeep.hpp"

namespace qorv::service::session {

std::optional<std::string> effective_target_location(const Session& session) {
  if (!session.target_location) return std::nullopt;
  if (*session.target_location == "smart") return session.smart_choice;
  return session.target_location;
}

proto::AccessKind control_plane_access(access::AccessHandle* access) {
  access::AccessStack* stack = access::stack_or_none(access);
  return stack && stack->access_off_direct() ? proto::AccessKind::relay : proto::AccessKind::direct;
}

unsigned live_hop_count(const Session& session) {
  if (!session.live) return 1;
  return static_cast<unsigned>(std::clamp<std::size_t>(answer_hop_count(session.live->answer), 1, 3));
}

proto::Status build_status(const Session& session, const core::Clock& clock, proto::AccessKind access) {
  proto::Status s;
  s.state = session.phase;
  const bool live = session.live.has_value();
  // The verdict shown while the tunnel is up; otherwise the record's
  // default (net.idle) stands.
  if (phase_is_connected_family(session.phase.kind)) s.verdict = session.health.published;
  s.service_commit = std::string(service_commit());
  s.access = access;
  const client::Hop* exit = live ? client::exit_hop(session.live->answer.hops) : nullptr;
  if (live) {
    s.exit_city = session.live->exit_city;
    s.mtu = static_cast<std::uint16_t>(std::min<std::uint32_t>(session.live->mtu, 0xffff));
    s.mtu_applied = session.live->mtu_applied;
    s.live_remote_port = session.roads.remote_port;
  }
  if (exit) {
    for (const auto& place : exit->via) s.via.push_back(proto::RouteVia{place.cc, place.city});
    if (exit->route_reason == "reach") s.route_reason = "reach";
  }
  // What the live tunnel serves, else what the last one served.
  std::optional<std::string> current = session.served_location;
  if (live && !session.live->location_id.empty()) current = session.live->location_id;
  if (session.phase.kind != Phase::Idle) s.location = current;
  if (live) s.pq_state = session.roads.pq_state;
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
    // The session takes a connect answer over as it came and never marks
    // its chain otherwise, so an answer with an entry hop runs on two.
    const bool two = live && client::entry_hop(session.live->answer.hops) != nullptr;
    s.route = two ? proto::RouteKind::two : proto::RouteKind::single;
  }
  auto effective = effective_target_location(session);
  s.chosen_location = effective;
  // The dispatcher connects a smart request to the location it picked and
  // keeps the request itself.
  s.smart = location_is_smart(session) || (session.target_location && *session.target_location == "smart");
  const bool terminal = k == Phase::Failed && is_give_up_code(session.phase.code, false);
  s.truth = reported_truth(session);
  if (session.retry.location && !terminal) {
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
  s.better = session.better;
  return s;
}

}  // namespace qorv::service::session
