#include "quorvane-quantum/device/qlink_parts.hpp"

namespace qorv::quantum::device {

std::optional<QlinkAction> QlinkActionQueue::next() {
  if (actions_.empty()) return std::nullopt;
  QlinkAction a = actions_.front();
  actions_.pop_front();
  return a;
}

}  // namespace qorv::quantum::device
