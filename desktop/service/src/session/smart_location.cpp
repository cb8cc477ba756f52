/*
 * Resolves the "smart" location. effective_location substitutes the session's stored smart_choice
 * whenever the requested location is exactly "smart". pick_smart_location fetches a verified
 * catalog, reduces its locations to strategy summaries, and reads this network's carrier memory.
 * It then asks the strategy for ordered candidates and stores the first in the session, so
 * effective_location only gives a smart result after a successful pick.
 */
#include "session/smart_location.hpp"

#include <limits>

#include "access/catalog_store.hpp"
#include "qorv-strategy/ladder.hpp"
#include "session/carrier_memory.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

bool location_is_smart(const Session& session) {
  return session.requested_location && *session.requested_location == "smart";
}

std::optional<std::string> effective_location(const Session& session) {
  // Before any successful pick smart_choice is empty, so a smart request has no effective
  // location.
  if (location_is_smart(session)) return session.smart_choice;
  return session.requested_location;
}

std::uint32_t day_number(std::int64_t unix_seconds) {
  // Negative times clamp to day 0; for example 172800 seconds divides by 86400 to give day 2.
  const std::uint64_t days = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 86400;
  // Days past the 32-bit range saturate at the maximum instead of wrapping.
  return days > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(days);
}

std::vector<strategy::LocationSummary> location_summaries(const std::vector<client::Location>& locations) {
  std::vector<strategy::LocationSummary> table;
  table.reserve(locations.size());
  // Load is converted to double because the summary stores it in that form.
  for (const auto& l : locations) table.push_back({l.id, l.status, l.country, l.continent, static_cast<double>(l.load)});
  return table;
}

std::optional<std::string> pick_smart_location(Session& session, LinuxHost& host) {
  const std::int64_t now = host.clock->unix_seconds();
  auto catalog = access::fetch_catalog(*host.access, now, false, access::access_deadline());
  if (!catalog) {
    QORV_WARN("qorv_service::session::smart", "no verified catalog for the smart choice",
              {"code", proto::reason_code_text(catalog.error())});
    // Without a catalog nothing is chosen and any earlier smart_choice stays in the session.
    return std::nullopt;
  }
  // What this network's carrier memory linked lately comes first.
  const auto memory = read_carrier_memory(host.state_dir, network_key("carrier_memory", host.underlay));
  auto candidates =
      strategy::strategy_pick_candidates(location_summaries(catalog->locations), "", "", memory.links, day_number(now));
  // An empty candidate list also leaves the previous smart_choice unchanged.
  if (candidates.empty()) return std::nullopt;
  session.smart_choice = candidates.front();
  return candidates.front();
}

}  // namespace qorv::service::session
