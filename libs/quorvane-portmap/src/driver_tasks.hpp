// The port-mapping driver and the port-mapping task, coroutines on one
// single-threaded executor (the mesh I/O thread).
//
// The driver walks the protocols in order (UPnP, PCP, NAT-PMP) until one
// maps, keeps the mapping as the current mapping, asks again after half the
// lease (a renewal is a new request through the first protocol that
// answers), and releases it on Remap and on Stop. The protocol calls block,
// so they run on `blocking`, a pool the executor's owner keeps, while the
// executor goes on. A coroutine waiting on such a call is held by the pool,
// not by the executor: the owner stops and joins the pool after the
// executor's thread and destroys it before the executor's context, so a call
// in progress at a stop completes into a stopped but living context, which
// then destroys the coroutine with itself.
//
// The task sits between the runtime and the driver: it copies the current
// mapping into the runtime's PortMapSlot every 5 s and passes the runtime's
// commands on (a Remap that finds the driver's queue full is dropped; Stop
// waits for room, then for the driver's release).
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "quorvane-portmap/driver.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorv::portmap {

namespace asio = boost::asio;

// A command queue living on one executor (all calls on its thread).
class CommandQueue {
 public:
  // capacity 0: unbounded.
  CommandQueue(asio::any_io_executor ex, std::size_t capacity);
  // False when full or closed (the command is dropped).
  bool try_push(PortMapCommand c);
  // Waits for room.
  asio::awaitable<void> push(PortMapCommand c);
  // The next command, waiting at most `wait`; none when the wait ran out.
  // A closed and drained queue reads as Stop.
  asio::awaitable<std::optional<PortMapCommand>> next_within(std::chrono::steady_clock::duration wait);
  void close();
  std::size_t size() const { return queue_.size(); }

 private:
  std::size_t capacity_;
  std::deque<PortMapCommand> queue_;
  bool closed_ = false;
  asio::steady_timer ready_;
  asio::steady_timer room_;
};

asio::awaitable<void> run_port_map_driver(asio::thread_pool& blocking, ProtocolList protocols,
                                          std::uint16_t internal_port, std::shared_ptr<CurrentMapping> current,
                                          std::shared_ptr<CommandQueue> commands, DriverTimes times = {});

// `make_protocols` builds the driver's list (default_protocols normally).
asio::awaitable<void> port_map_task(asio::thread_pool& blocking, std::uint16_t listen_port,
                                    std::shared_ptr<CommandQueue> runtime_commands,
                                    std::shared_ptr<PortMapSlot> slot,
                                    std::function<ProtocolList()> make_protocols = default_protocols,
                                    PortMapTaskOptions options = {});

}  // namespace qorv::portmap
