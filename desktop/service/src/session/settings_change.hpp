// A settings change from the control socket: what it applies at once (the
// kill switch), the file, and the host's copy. Everything else in the
// settings takes effect at the next connect; the running tunnel, its DNS and
// its routes are left as they are.
#pragma once

#include <expected>

#include "qorv-proto/settings.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// The kill-switch mode a settings change applies, or none when the firewall
// is left as it is. `live` and the phase decide between the tunnel mode, the
// idle mode and leaving alone; the applied steps tell an idle kill switch
// armed from the settings ([Firewall]) from one a connect holds.
std::optional<KillSwitchMode> settings_kill_switch_mode(const Session& session, const AppliedSteps& applied,
                                                        bool kill_switch_armed, const proto::TunnelSettings& wanted);

// Keeps the new region in memory, brings the kill switch in line, writes
// "settings.json" and the "route_hints_off" marker, and makes the new
// settings the host's. A kill switch that cannot be applied fails with its
// code and writes nothing; a failed write fails with cp.internal and keeps
// the host's settings (the firewall change stays). The caller holds the
// Runner lock.
std::expected<void, ReasonCode> change_settings(Session& session, LinuxHost& host, proto::TunnelSettings wanted);

}  // namespace qorv::service::session
