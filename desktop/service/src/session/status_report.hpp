// The Status record that answers GetStatus, built from the session at the
// moment of the request. Runs under the Runner lock, changes nothing and
// never fails: what the session does not hold is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv-core/clock.hpp"
#include "qorv-proto/status.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

// The source revision this daemon was built from (seven lower-case hex
// digits).
std::string_view service_commit();

// The smart choice when the target is "smart", else the target.
std::optional<std::string> effective_target_location(const Session& session);

// The codes with which the retries of a session end.
bool is_terminal_failure(ReasonCode code);

// Whether the control plane is reached through a relay now (the handle's
// stack, built on first use; direct without a handle).
proto::AccessKind control_plane_access(access::AccessHandle* access);

// The live session's hop count, 1 to 3; 1 without one.
unsigned live_hop_count(const Session& session);

// `access` is the control plane's way as control_plane_access gives it.
proto::Status build_status(const Session& session, const core::Clock& clock, proto::AccessKind access);

}  // namespace qorv::service::session
