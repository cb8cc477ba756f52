#include "access_core/access_status.hpp"

#include "qorv-access/access_core.hpp"

namespace qorv::access {

void AccessStatus::step(const Race& race, bool network_applied, EffectQueue& effects) {
  std::pair<std::uint8_t, std::uint8_t> status{0, 0};
  const auto winner = race.current_winner();
  if (network_applied && !race.network()) {
    status = {2, 0};
  } else if (winner) {
    status = {1, static_cast<std::uint8_t>(winner->route.kind)};
  } else if (race.phase() == RacePhase::settled && race.race_ended_at()) {
    status = {3, reason_byte(race.race_verdict())};
  }
  const bool same = last_ && last_->first == status.first &&
                    ((status.first != 1 && status.first != 3) || last_->second == status.second);
  if (same) return;
  last_ = status;
  effects.push_back(CoreNotice{kAccessStatusNotice, {}, static_cast<std::uint64_t>(status.first) << 8 | status.second});
}

}  // namespace qorv::access
