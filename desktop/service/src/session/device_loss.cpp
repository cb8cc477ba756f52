#include "session/device_loss.hpp"

#include "quorvane-log/log.hpp"
#include "session/settings.hpp"
#include "session/upkeep.hpp"

namespace qorv::service::session {

namespace {
constexpr std::string_view kDeviceLossTarget = "qorv_service::session::tick";
}  // namespace

bool act_on_lost_device(Session& session, LinuxHost& host) {
  if (!session.live || !host.device.open()) return false;
  const auto lost = host.net->tunnel_lost();
  if (!lost) return false;
  // The dead device goes first, also when the mesh would keep it: the next
  // connect must open a new one, not re-address this.
  host.net->close_tunnel();
  host.device.closed();
  // The mesh leaves the dead engine on its next batch.
  mesh_effects_commit_pending(host);
  const std::int64_t now = host.clock->unix_seconds();
  const bool again = session.device_lost_at && now - *session.device_lost_at < kDeviceLostAgainSecs;
  if (!again) {
    QORV_WARN(kDeviceLossTarget, "the tunnel device was lost; reconnecting in place", {"cause", *lost});
    session.device_lost_at = now;
    reconnect_in_place(session, host, now);
    return true;
  }
  QORV_ERROR(kDeviceLossTarget, "the tunnel device was lost again soon after a reconnect; the session ends", {"cause", *lost});
  session.retry.call_off();
  auto settings = held_settings(host);
  teardown(session, host, settings ? *settings : fail_closed_settings());
  session_failed(session, host, ReasonCode::NeNoTunFd);
  return true;
}

bool act_on_lost_mesh_device(LinuxHost& host) {
  if (!host.device.kept_by_mesh()) return false;
  const auto lost = host.net->tunnel_lost();
  if (!lost) return false;
  QORV_WARN(kDeviceLossTarget, "the tunnel device the mesh held was lost; the mesh opens a new one", {"cause", *lost});
  host.net->close_tunnel();
  host.device.closed();
  // The next device may be a session's: the mesh going off must not close it.
  host.mesh_record.os.device_opened = false;
  mesh_effects_commit_pending(host);
  return true;
}

}  // namespace qorv::service::session
