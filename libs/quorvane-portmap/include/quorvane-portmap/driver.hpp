// The records the port-mapping driver and task share with the runtime, and
// how the runtime starts the task and passes it commands (the coroutines
// themselves are private to this library: they include Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane-portmap/protocols.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace qorv::portmap {

enum class PortMapCommand : std::uint8_t { Remap = 0, Stop = 1 };

// The driver's and the task's command queue; it lives on the executor the
// task runs on.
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

// Starts a port-mapping task on `context`, a single-threaded executor, with
// its gateway calls on `blocking`; the task fills `slot`. Returns the task's
// command queue (unbounded), made on the calling thread: from then on it is
// the executor's, to be given commands only on the executor's thread.
std::shared_ptr<CommandQueue> start_port_map_task(boost::asio::io_context& context,
                                                  boost::asio::thread_pool& blocking, std::uint16_t listen_port,
                                                  std::shared_ptr<PortMapSlot> slot,
                                                  std::function<ProtocolList()> make_protocols = default_protocols);

// On the executor's thread: a Remap goes into the queue (dropped when it is
// full or closed); a Stop closes the queue, which the task reads as Stop.
void send_command(CommandQueue& commands, PortMapCommand c);

}  // namespace qorv::portmap
