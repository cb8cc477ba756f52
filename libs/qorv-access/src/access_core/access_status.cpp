/*
 * On each step, derives the access status from the race. A kAccessStatusNotice is queued only when
 * that status differs from the last one queued.
 */
#include "access_core/access_status.hpp"

#include "qorv-access/access_core.hpp"

namespace qorv::access {

void AccessStatus::step(const Race& race, bool network_applied, EffectQueue& effects) {
  using Kind = AccessStatusKind;
  AccessStatusReport status{Kind::no_route, 0};
  const auto winner = race.current_winner();
  // An unknown network after a change wins over a winner or a failed race.
  if (network_applied && !race.memory().network()) {
    status = {Kind::network_unknown, 0};
  } else if (winner) {
    status = {Kind::winner, static_cast<std::uint8_t>(winner->route.kind)};
  } else if (race.round().phase == RacePhase::settled && race.round().ended_at) {
    status = {Kind::race_failed, reason_byte(race.round().verdict)};
  }
  const bool has_detail = status.kind == Kind::winner || status.kind == Kind::race_failed;
  // Detail is compared only for winner and race_failed. For the other kinds a matching kind is
  // enough.
  const bool same = last_ && last_->kind == status.kind && (!has_detail || last_->detail == status.detail);
  if (same) return;
  last_ = status;
  effects.push_back(CoreNotice{kAccessStatusNotice, {}, pack_access_status(status)});
}

}  // namespace qorv::access
