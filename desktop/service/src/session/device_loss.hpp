// A tunnel device that stops carrying under a live session: another
// program deleted qorvd0, or the engine stopped on a fatal TUN error. The
// session must not go on showing itself connected: it reconnects in place
// (a new device, the same target) and, when the new device is lost again
// soon after, ends Failed with ne.no_tun_fd.
#pragma once

#include <cstdint>

#include "session/session.hpp"

namespace qorv::service::session {

// A second loss within this many seconds of the first ends the session
// instead of reconnecting it again.
inline constexpr std::int64_t kDeviceLostAgainSecs = 120;

// Checks the open device of a live session and acts on a loss; true when
// the pass ends here.
bool act_on_lost_device(Session& session, LinuxHost& host);

// Checks the device the mesh holds while no session runs: a lost one is
// closed, so that the mesh opens a new one on its next batch and a connect
// opens its own instead of readdressing a device that is gone. True when
// it was lost.
bool act_on_lost_mesh_device(LinuxHost& host);

}  // namespace qorv::service::session
