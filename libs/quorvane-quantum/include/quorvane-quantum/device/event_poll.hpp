// The engine's event polls (epoll with boxed handlers, eventfd notifiers,
// timerfd timers), TUN queues, and the engine's error enum.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/fd.hpp"
#include "quorvane-quantum/device/error.hpp"

namespace qorv::quantum::device {

// Descriptor ownership is qorv-core's; the engine names it unqualified.
using core::UniqueFd;

// One TUN queue; the descriptor closes with the last reference.
struct TunQueue {
  std::string name;
  int fd = -1;
  bool vnet_hdr = false;
  // Cleared for good once the interface refused a coalesced frame written
  // through this queue; read without ordering by every worker writing here.
  std::atomic<bool> coalescing_allowed{true};
  ~TunQueue();
};

// True when `name` is a signed 32-bit decimal number (an already open TUN
// descriptor to adopt).
bool tun_name_is_descriptor(std::string_view name);
std::expected<std::shared_ptr<TunQueue>, DeviceError> tun_open_queue(std::string_view name);
std::expected<void, DeviceError> tun_set_nonblocking(TunQueue& queue);
std::expected<unsigned, DeviceError> tun_get_mtu(std::string_view name);

enum class HandlerAction : std::uint8_t { Continue = 0, Yield = 1, Exit = 2 };

class Device;
struct WorkerScratch;

// A handler's action: called on a worker with the device (under the read
// guard) and the worker's scratch buffers.
using EventAction = std::function<HandlerAction(const Device&, WorkerScratch&)>;

struct EventHandler {
  EventAction action;
  std::uint32_t events = 0;
  int fd = -1;
  bool is_notifier = false;
  bool drain = false;
  bool rearm = false;
  UniqueFd owned;  // notifiers and timers own their descriptor
};

class EventPoll {
 public:
  static std::expected<std::shared_ptr<EventPoll>, DeviceError> create();
  ~EventPoll();
  EventPoll(const EventPoll&) = delete;
  EventPoll& operator=(const EventPoll&) = delete;

  // Replaces any handler of the same descriptor.
  std::expected<int, DeviceError> register_handler(std::unique_ptr<EventHandler> handler);
  void unregister(int fd);
  void trigger(int fd);
  void reset(int fd);
  std::expected<int, DeviceError> add_notifier(EventAction action);
  std::expected<int, DeviceError> add_timer(std::uint64_t seconds, std::uint32_t nanos, EventAction action);
  // A TUN queue or UDP socket reader: level-triggered, or one-shot.
  std::expected<int, DeviceError> add_reader(int fd, bool level, EventAction action);

  int epfd() const { return epfd_.get(); }
  bool has_handler(int fd) const;

  // Runs the handler of one event, waiting without a timeout when the
  // thread has none left from its last wait (which takes several); the
  // worker loop's inner step.
  HandlerAction wait_one(const Device& device, WorkerScratch& scratch);

 private:
  EventPoll() = default;
  std::shared_ptr<EventHandler> take(int fd);
  void rearm(const EventHandler& h);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EventHandler>> handlers_;
  UniqueFd epfd_;
};

}  // namespace qorv::quantum::device
