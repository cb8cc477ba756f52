#include "quorvane-quantum/device/data_path.hpp"
#include "quorvane-quantum/device/timers.hpp"

namespace qorv::quantum::device {

void EngineDataPath::attach(const std::weak_ptr<DeviceLock>& lock) { deferred_roam_.attach(lock); }

void EngineDataPath::update_timers(const Device& device) {
  // The pass runs under the workers' read lock; the roam needs the device
  // exclusively, so it is handed to a thread of its own.
  if (device::update_timers(device, send_single)) deferred_roam_.request();
}

}  // namespace qorv::quantum::device
