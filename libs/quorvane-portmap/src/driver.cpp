/*
 * Runs port mapping as coroutines on one executor: start_port_map_task spawns port_map_task with
 * an unbounded runtime queue, and that task spawns run_port_map_driver with a queue of four. The
 * driver walks the protocols each round, calls each on the blocking pool through off_thread,
 * stores the result in the shared CurrentMapping, then waits for a renewal or failure delay or for
 * a command. The task copies that mapping into the PortMapSlot whenever its own queue stays quiet,
 * forwards Remap, and on Stop waits for the driver to release and end. CommandQueue uses two
 * timers as wake-up signals and takes no lock.
 */
#include "driver_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"

namespace qorv::portmap {

namespace {

constexpr const char* kTarget = "qorv::net::meshsock";
constexpr const char* kModule = "quorvane_portmap::driver::port_map_driver";

// The error code absorbs the operation_aborted of a cancel, so cancelling a timer simply resumes
// the waiter; the queue signals this way.
asio::awaitable<void> wait_on(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs a blocking call on `pool` and resumes on the caller's executor.
template <typename R, typename F>
asio::awaitable<R> off_thread(asio::thread_pool& pool, F f) {
  // The lambda runs on a pool thread, and an exception it throws comes back through this co_await
  // to the caller.
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace

CommandQueue::CommandQueue(asio::any_io_executor ex, std::size_t capacity)
    : capacity_(capacity), ready_(ex), room_(ex) {}

bool CommandQueue::try_push(PortMapCommand c) {
  // A capacity_ of 0 skips the size test, so an open unbounded queue accepts every command.
  if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
  queue_.push_back(c);
  // Cancelling ready_ wakes a reader parked in next_within. With no reader waiting it does
  // nothing, and the next read finds the queue non-empty and skips its wait.
  ready_.cancel();
  return true;
}

asio::awaitable<void> CommandQueue::push(PortMapCommand c) {
  while (!closed_ && capacity_ != 0 && queue_.size() >= capacity_) {
    // An expiry at max means only room_.cancel(), from a pop or a close, ends the wait; the loop
    // then tests again.
    room_.expires_at(asio::steady_timer::time_point::max());
    co_await wait_on(room_);
  }
  // If the queue was closed meanwhile, try_push drops the command; a drained closed queue still
  // reads as Stop.
  try_push(c);
}

asio::awaitable<std::optional<PortMapCommand>> CommandQueue::next_within(std::chrono::steady_clock::duration wait) {
  // A push or a close cancels ready_ and ends the wait early; otherwise it runs the full `wait`.
  if (queue_.empty() && !closed_) {
    ready_.expires_after(wait);
    co_await wait_on(ready_);
  }
  if (!queue_.empty()) {
    const PortMapCommand c = queue_.front();
    queue_.pop_front();
    // Wakes a push that is waiting for room.
    room_.cancel();
    co_return c;
  }
  if (closed_) co_return PortMapCommand::Stop;
  co_return std::nullopt;
}

void CommandQueue::close() {
  closed_ = true;
  ready_.cancel();
  room_.cancel();
}

// The driver asks the protocols in this order in every round.
ProtocolList default_protocols() {
  ProtocolList list;
  list.push_back(make_upnp_protocol());
  list.push_back(make_pcp_protocol());
  list.push_back(make_natpmp_protocol());
  return list;
}

asio::awaitable<void> run_port_map_driver(asio::thread_pool& blocking, ProtocolList protocols,
                                          std::uint16_t internal_port, std::shared_ptr<CurrentMapping> current,
                                          std::shared_ptr<CommandQueue> commands, DriverTimes times) {
  // The lifetime asked for: 7200 s until a mapping is held, then the last granted lease, which
  // stays after failed rounds and after a Remap.
  std::chrono::seconds lifetime{7200};

  // Takes the mapping out of current under the lock before the slow call, so the task does not
  // copy a mapping being released. It releases through the first protocol of the same kind, and a
  // failure is only logged.
  auto release = [&]() -> asio::awaitable<void> {
    std::optional<PortMapping> held;
    {
      std::lock_guard l(current->mu);
      held = std::exchange(current->mapping, std::nullopt);
    }
    if (!held) co_return;
    for (auto& p : protocols) {
      if (p->kind() != held->kind) continue;
      PortMapProtocol* proto = p.get();
      const PortMapping m = *held;
      std::expected<void, PortMapError> r;
      try {
        r = co_await off_thread<std::expected<void, PortMapError>>(blocking, [proto, m] { return proto->release_mapping(m); });
      } catch (const std::exception& e) {
        QORV_WARN(kTarget, "port-map: release failed on a malformed answer", {"protocol", to_string(held->kind)},
                  {"error", e.what()}, {"module", kModule});
        break;
      }
      if (!r) QORV_DEBUG(kTarget, "port-map: release failed", {"protocol", to_string(held->kind)}, {"module", kModule});
      break;
    }
  };

  for (;;) {
    std::chrono::milliseconds wait = times.all_failed;
    // A round that throws is logged and taken as a failed one: the next
    // round comes after the failure's wait, and commands go on being taken.
    try {
      std::optional<PortMapping> acquired;
      for (auto& p : protocols) {
        PortMapProtocol* proto = p.get();
        // This is the mapping from the previous round, since current is not written during the
        // walk; it lets PCP reuse its nonce and UPnP propose its port.
        const auto held = current->get();
        std::expected<PortMapping, PortMapError> r;
        try {
          r = co_await off_thread<std::expected<PortMapping, PortMapError>>(
              blocking,
              [proto, internal_port, lifetime, held] { return proto->request_mapping(internal_port, lifetime, held); });
        } catch (const std::exception& e) {
          // What a gateway sends must never end the driver: this protocol
          // failed this round, the others and the next round still run.
          QORV_WARN(kTarget, "port-map: protocol step failed on a malformed answer",
                    {"protocol", to_string(proto->kind())}, {"error", e.what()}, {"module", kModule});
          continue;
        }
        if (!r) {
          QORV_DEBUG(kTarget, "port-map: protocol failed, trying next", {"protocol", to_string(proto->kind())},
                     {"module", kModule});
          continue;
        }
        acquired = *r;
        // The first protocol that maps ends the round, and later ones are not asked.
        break;
      }
      if (acquired) {
        QORV_INFO(kTarget, "port-map: mapping acquired", {"protocol", to_string(acquired->kind)},
                  {"lease_s", acquired->lease_s}, {"module", kModule});
        lifetime = std::chrono::seconds(acquired->lease_s);
        // The next round starts after times.renew of the granted lease, unless a command comes
        // first.
        wait = times.renew(acquired->lease_s);
      }
      {
        std::lock_guard l(current->mu);
        current->mapping = acquired;  // a mapping held before and not renewed runs out on the gateway
      }
    } catch (...) {
      // Catches what the inner catch lets through, such as a non-std exception. The store above is
      // then skipped, so current keeps what it held.
      log::log_failed_pass("port-map round");
    }
    const auto command = co_await commands->next_within(wait);
    // A timeout starts the next round, which is the renewal.
    if (!command) continue;
    // Remap and Stop both release first; after a Remap the loop maps again with no held mapping.
    co_await release();
    if (*command == PortMapCommand::Stop) co_return;
  }
}

asio::awaitable<void> port_map_task(asio::thread_pool& blocking, std::uint16_t listen_port,
                                    std::shared_ptr<CommandQueue> runtime_commands,
                                    std::shared_ptr<PortMapSlot> slot, std::function<ProtocolList()> make_protocols,
                                    PortMapTaskOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto current = std::make_shared<CurrentMapping>();
  // With capacity 4, try_push drops Remaps beyond that, while push(Stop) waits for room.
  auto driver_commands = std::make_shared<CommandQueue>(ex, 4);
  struct Ended {
    bool done = false;
    asio::steady_timer timer;
  };
  // Shared with the completion handler, so the flag and the timer live until both sides are done.
  auto ended = std::make_shared<Ended>(Ended{false, asio::steady_timer(ex)});
  asio::co_spawn(ex,
                 run_port_map_driver(blocking, make_protocols(), listen_port, current, driver_commands,
                                     options.driver),
                 [ended](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       QORV_ERROR(kTarget, "port-map: driver ended on an error", {"error", e.what()}, {"module", kModule});
                     } catch (...) {
                       QORV_ERROR(kTarget, "port-map: driver ended on an error", {"module", kModule});
                     }
                   }
                   // Set on every driver end, normal or failed, so a Stop does not wait on a
                   // driver that has already ended.
                   ended->done = true;
                   ended->timer.cancel();
                 });
  for (;;) {
    const auto command = co_await runtime_commands->next_within(options.slot_copy);
    // The runtime queue was quiet for slot_copy: publish the current external address, or clear
    // the slot when nothing is held.
    if (!command) {
      auto m = current->get();
      slot->set(m ? std::optional(m->external) : std::nullopt);
      continue;
    }
    if (*command == PortMapCommand::Remap) {
      driver_commands->try_push(PortMapCommand::Remap);
      continue;
    }
    // Any command other than Remap, including the Stop a closed queue yields, ends the task once
    // the driver has released and returned.
    co_await driver_commands->push(PortMapCommand::Stop);
    while (!ended->done) {
      ended->timer.expires_at(asio::steady_timer::time_point::max());
      co_await wait_on(ended->timer);
    }
    co_return;
  }
}

std::shared_ptr<CommandQueue> start_port_map_task(asio::io_context& context, asio::thread_pool& blocking,
                                                  std::uint16_t listen_port, std::shared_ptr<PortMapSlot> slot,
                                                  std::function<ProtocolList()> make_protocols) {
  // Unbounded, so the try_push in send_command fails only after close.
  auto commands = std::make_shared<CommandQueue>(context.get_executor(), 0);
  asio::co_spawn(context,
                 port_map_task(blocking, listen_port, commands, std::move(slot), std::move(make_protocols)),
                 asio::detached);
  return commands;
}

// Must run on the context's thread, because the queue has no lock.
void send_command(CommandQueue& commands, PortMapCommand c) {
  if (c == PortMapCommand::Stop) {
    // Closing means Stop cannot be dropped for lack of room; commands already queued are still
    // read before it.
    commands.close();
  } else {
    commands.try_push(c);
  }
}

}  // namespace qorv::portmap
