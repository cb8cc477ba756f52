#include "session/smart_location.hpp"

#include <limits>

#include "access/catalog_store.hpp"
#include "qorv-strategy/ladder.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::session {

bool location_is_smart(const Session& session) {
  return session.requested_location && *session.requested_location == "smart";
}

std::uint32_t day_number(std::int64_t unix_seconds) {
  const std::uint64_t days = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 86400;
  return days > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(days);
}

std::optional<std::string> pick_smart_location(Session& session, LinuxHost& host) {
  const std::int64_t now = host.clock->unix_seconds();
  auto catalog = access::fetch_catalog(host.state_dir, now, false);
  if (!catalog) {
    QORV_WARN("qorv_service::session::smart", "no verified catalog for the smart choice",
              {"code", proto::reason_code_text(catalog.error())});
    return std::nullopt;
  }
  std::vector<strategy::LocationSummary> table;
  table.reserve(catalog->locations.size());
  for (const auto& l : catalog->locations)
    table.push_back({l.id, l.status, l.country, l.continent, static_cast<double>(l.load)});
  // The carrier memory of this network is not kept yet: every network reads
  // as one never seen, with no links to prefer.
  auto candidates = strategy::strategy_pick_candidates(table, "", "", {}, day_number(now));
  if (candidates.empty()) return std::nullopt;
  session.smart_choice = candidates.front();
  return candidates.front();
}

}  // namespace qorv::service::session
