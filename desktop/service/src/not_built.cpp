/*
 * Logs one warning per distinct step name per process, keeping the names already seen in a
 * mutex-guarded set.
 */
#include "not_built.hpp"

#include <mutex>
#include <set>
#include <string>

#include "quorvane-log/log.hpp"

namespace qorv::service {

void note_not_built(std::string_view step) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard l(mu);
    // emplace reports false for a name already in the set, so repeat calls return here; the log
    // call happens after the lock is released.
    if (!seen.emplace(step).second) return;
  }
  QORV_WARN("qorv_service::session", "not built in this daemon; the step was skipped and changed nothing",
            {"step", step});
}

}  // namespace qorv::service
