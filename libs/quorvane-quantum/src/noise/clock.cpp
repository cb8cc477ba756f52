#include "quorvane-quantum/noise/clock.hpp"

#include <time.h>

namespace qorv::quantum {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return read(CLOCK_BOOTTIME); }
  std::chrono::nanoseconds wall_now() const override { return read(CLOCK_REALTIME); }

 private:
  static std::chrono::nanoseconds read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qorv::quantum
