// The "smart" location: the service picks the location itself, from the
// verified catalogue and the day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv-strategy/ladder.hpp"

#include "session/session.hpp"

namespace qorv::service::session {

// The requested location is exactly "smart".
bool location_is_smart(const Session& session);

// The location the session aims at: for a "smart" request the location
// picked for it (none before a pick), otherwise the requested location.
std::optional<std::string> effective_location(const Session& session);

// Days since the Unix epoch (0 before it; all ones beyond 32 bits).
std::uint32_t day_number(std::int64_t unix_seconds);

// The catalogue's locations as the carrier strategy ranks them.
std::vector<strategy::LocationSummary> location_summaries(const std::vector<client::Location>& locations);

// The location the smart choice picks now, also kept as smart_choice; none
// without a verified catalogue or a candidate (smart_choice then stays).
std::optional<std::string> pick_smart_location(Session& session, LinuxHost& host);

}  // namespace qorv::service::session
