// The access status notice (kAccessStatusNotice), queued when the status changes: no usable
// route yet, a winner (and its route kind), the network unknown after a
// change, or the last race ended without a winner (and its reason).
#pragma once

#include <cstdint>
#include <optional>

#include "access_core/common.hpp"
#include "qorv-access/access_core.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class AccessStatus {
 public:
  void step(const Race& race, bool network_applied, EffectQueue& effects);

 private:
  std::optional<AccessStatusReport> last_;
};

}  // namespace qorv::access
