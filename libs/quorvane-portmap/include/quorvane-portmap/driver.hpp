// The records the port-mapping driver and task share with the runtime (the
// coroutines themselves are in driver_tasks.hpp, which includes Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane-portmap/protocols.hpp"

namespace qorv::portmap {

enum class PortMapCommand : std::uint8_t { Remap = 0, Stop = 1 };

// The driver's and the task's command queue (driver_tasks.hpp).
class CommandQueue;

// The driver's current mapping. Its lock is only ever held for a copy,
// never across a wait, so it cannot stall the executor.
struct CurrentMapping {
  std::mutex mu;
  std::optional<PortMapping> mapping;
  std::optional<PortMapping> get() {
    std::lock_guard l(mu);
    return mapping;
  }
};

// What the runtime reads: the mapped endpoint, or none.
struct PortMapSlot {
  std::mutex mu;
  std::optional<SocketAddress> endpoint;
  std::optional<SocketAddress> get() {
    std::lock_guard l(mu);
    return endpoint;
  }
  void set(std::optional<SocketAddress> e) {
    std::lock_guard l(mu);
    endpoint = std::move(e);
  }
};

using ProtocolList = std::vector<std::unique_ptr<PortMapProtocol>>;
// UPnP, PCP, NAT-PMP.
ProtocolList default_protocols();

// How long the driver waits between walks; tests shorten them.
struct DriverTimes {
  std::chrono::milliseconds all_failed{30000};
  std::function<std::chrono::milliseconds(std::uint32_t lease_s)> renew = renew_delay;
};

struct PortMapTaskOptions {
  std::chrono::milliseconds slot_copy{5000};
  DriverTimes driver;
};

}  // namespace qorv::portmap
