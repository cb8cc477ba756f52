/*
 * Opens and configures TUN queues and wraps one epoll instance that the device's worker threads
 * share. Each watched descriptor gets an EventHandler, kept in a vector indexed by fd under
 * `mutex_`. register_handler installs a handler, replacing any earlier one for that fd, and adds
 * it to epoll; notifiers (eventfd), timers (timerfd) and readers are all built on it. wait_one
 * waits for up to 16 events per thread and runs one handler per call, keeping the rest in a
 * thread-local stash. After the handler runs, it re-arms one-shot registrations only if that
 * handler is still the registered one.
 */
#include "quorvane-quantum/device/event_poll.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/device/values.hpp"

namespace qorv::quantum::device {

namespace {
// Log target for the poll errors reported by wait_one.
constexpr const char* kEventPollTarget = "qorv::net::packet";
}

// Falls back to "IoError" only for a value outside the enumerators listed here.
std::string_view device_error_name(DeviceErrorKind kind) {
  switch (kind) {
    case DeviceErrorKind::IoError: return "IoError";
    case DeviceErrorKind::Socket: return "Socket";
    case DeviceErrorKind::Bind: return "Bind";
    case DeviceErrorKind::FCntl: return "FCntl";
    case DeviceErrorKind::EventQueue: return "EventQueue";
    case DeviceErrorKind::IOCtl: return "IOCtl";
    case DeviceErrorKind::Connect: return "Connect";
    case DeviceErrorKind::SetSockOpt: return "SetSockOpt";
    case DeviceErrorKind::InvalidTunnelName: return "InvalidTunnelName";
    case DeviceErrorKind::InvalidTunnelFileDescriptor: return "InvalidTunnelFileDescriptor";
    case DeviceErrorKind::GetSockName: return "GetSockName";
    case DeviceErrorKind::Timer: return "Timer";
    case DeviceErrorKind::IfaceRead: return "IfaceRead";
    case DeviceErrorKind::DropPrivileges: return "DropPrivileges";
    case DeviceErrorKind::ApiSocket: return "ApiSocket";
    case DeviceErrorKind::Crypto: return "Crypto";
    case DeviceErrorKind::KeyCharacter: return "KeyCharacter";
    case DeviceErrorKind::KeySize: return "KeySize";
    case DeviceErrorKind::ReplyKeyHex: return "ReplyKeyHex";
    case DeviceErrorKind::ReplyKeyBase64: return "ReplyKeyBase64";
    case DeviceErrorKind::ReplyKeyLength: return "ReplyKeyLength";
    case DeviceErrorKind::Port: return "Port";
    case DeviceErrorKind::PortRangeStart: return "PortRangeStart";
    case DeviceErrorKind::PortRangeEnd: return "PortRangeEnd";
    case DeviceErrorKind::PortSet: return "PortSet";
    case DeviceErrorKind::PaddingEmpty: return "PaddingEmpty";
    case DeviceErrorKind::PaddingMin: return "PaddingMin";
    case DeviceErrorKind::PaddingMax: return "PaddingMax";
    case DeviceErrorKind::PaddingSize: return "PaddingSize";
    case DeviceErrorKind::PaddingOrder: return "PaddingOrder";
    case DeviceErrorKind::DurationEmpty: return "DurationEmpty";
    case DeviceErrorKind::Duration: return "Duration";
    case DeviceErrorKind::DurationZero: return "DurationZero";
    case DeviceErrorKind::DurationTooLarge: return "DurationTooLarge";
    case DeviceErrorKind::PqMode: return "PqMode";
    case DeviceErrorKind::ObfuscationMode: return "ObfuscationMode";
    case DeviceErrorKind::SetRequest: return "SetRequest";
    case DeviceErrorKind::NoDevice: return "NoDevice";
  }
  return "IoError";
}

// Text from value_error_text takes precedence. Otherwise name-only kinds print bare, socket-setup
// and crypto kinds append `text`, and the rest append the strerror text and number, e.g. os_error
// 13 gives "Name(<strerror text> (os error 13))".
std::string DeviceError::debug() const {
  std::string out(device_error_name(kind));
  if (std::string value = value_error_text(*this); !value.empty()) return out + "(" + value + ")";
  switch (kind) {
    case DeviceErrorKind::InvalidTunnelName:
    case DeviceErrorKind::InvalidTunnelFileDescriptor:
    case DeviceErrorKind::NoDevice: return out;
    case DeviceErrorKind::Bind:
    case DeviceErrorKind::Connect:
    case DeviceErrorKind::SetSockOpt:
    case DeviceErrorKind::GetSockName:
    case DeviceErrorKind::DropPrivileges:
    case DeviceErrorKind::Crypto:
      return out + "(" + text + ")";
    default:
      return out + "(" + std::strerror(os_error) + " (os error " + std::to_string(os_error) + "))";
  }
}

// A negative fd means nothing to close; tun_set_nonblocking sets -1 after closing, so the
// descriptor is not closed twice.
TunQueue::~TunQueue() {
  if (fd >= 0) ::close(fd);
}

// True for an optional sign followed only by digits that parse_unsigned accepts under the bound
// 0x80000000.
bool tun_name_is_descriptor(std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  auto v = parse_unsigned(digits, 0x80000000ULL);
  if (!v) return false;
  // With a leading '-' any accepted value passes; otherwise the value must fit an int, e.g.
  // "2147483647" passes and "2147483648" does not.
  return name.front() == '-' ? true : *v <= 0x7FFFFFFFULL;
}

// An unset variable is not zero; only the exact string "0" counts.
static bool env_is_zero(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "0") == 0;
}

std::expected<std::shared_ptr<TunQueue>, DeviceError> tun_open_queue(std::string_view name) {
  auto q = std::make_shared<TunQueue>();
  q->name = std::string(name);
  // A numeric name adopts that descriptor as is; TUNGETIFF only tells whether it was set up with
  // virtio-net headers, and any ioctl failure leaves vnet_hdr false.
  if (tun_name_is_descriptor(name)) {
    q->fd = std::stoi(q->name);
    ifreq ifr{};
    q->vnet_hdr = ::ioctl(q->fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    return q;
  }
  // Interface names hold at most 15 characters plus the terminating NUL; the zeroed ifreq supplies
  // the NUL in the copy below.
  if (name.size() > 15) return std::unexpected(DeviceError{DeviceErrorKind::InvalidTunnelName, 0, {}});
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::Socket, errno));
  // Stored before the ioctls, so every later error return closes the descriptor through the
  // queue's destructor.
  q->fd = fd;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  auto set_flags = [&](short flags) {
    ifr.ifr_flags = flags;
    return ::ioctl(fd, TUNSETIFF, &ifr) == 0;
  };
  const short plain = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE;
  // QV_TUN_OFFLOAD=0 skips the offload attempt entirely.
  if (env_is_zero("QV_TUN_OFFLOAD")) {
    if (!set_flags(plain)) return std::unexpected(DeviceError::os(DeviceErrorKind::IOCtl, errno));
    return q;
  }
  // Tries virtio-net headers plus checksum and TSO offload; if either ioctl fails, the plain flags
  // are set again below.
  if (set_flags(static_cast<short>(plain | IFF_VNET_HDR)) &&
      ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0) {
    q->vnet_hdr = true;
    return q;
  }
  if (!set_flags(plain)) return std::unexpected(DeviceError::os(DeviceErrorKind::IOCtl, errno));
  return q;
}

// On failure the descriptor is closed and marked -1, so the queue is unusable afterwards but its
// destructor stays harmless.
std::expected<void, DeviceError> tun_set_nonblocking(TunQueue& queue) {
  int flags = ::fcntl(queue.fd, F_GETFL);
  if (flags < 0 || ::fcntl(queue.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(queue.fd);
    queue.fd = -1;
    return std::unexpected(DeviceError::os(DeviceErrorKind::FCntl, err));
  }
  return {};
}

std::expected<unsigned, DeviceError> tun_get_mtu(std::string_view name) {
  // A descriptor-named queue has no interface name to query, so it reports a fixed 1500.
  if (tun_name_is_descriptor(name)) return 1500u;
  if (name.size() > 15) return std::unexpected(DeviceError{DeviceErrorKind::InvalidTunnelName, 0, {}});
  // Any AF_INET socket can answer SIOCGIFMTU; UniqueFd closes it on every return.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(DeviceError::os(DeviceErrorKind::Socket, errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(s.get(), SIOCGIFMTU, &ifr) < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::IOCtl, errno));
  return static_cast<unsigned>(ifr.ifr_mtu);
}

std::expected<std::shared_ptr<EventPoll>, DeviceError> EventPoll::create() {
  // The size argument only has to be positive. FD_CLOEXEC is set afterwards, and a failure to set
  // it is ignored.
  int fd = ::epoll_create(1);
  if (fd < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::EventQueue, errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::shared_ptr<EventPoll> poll(new EventPoll());
  poll->epfd_.reset(fd);
  return poll;
}

EventPoll::~EventPoll() = default;

// Returns the fd as the handler's id.
std::expected<int, DeviceError> EventPoll::register_handler(std::unique_ptr<EventHandler> handler) {
  int fd = handler->fd;
  std::uint32_t events = handler->events;
  std::shared_ptr<EventHandler> old;
  {
    std::lock_guard lock(mutex_);
    // The table grows to fd+1 slots, so lookups index by fd directly.
    if (handlers_.size() <= static_cast<std::size_t>(fd)) handlers_.resize(static_cast<std::size_t>(fd) + 1);
    // `old` lives until return, so a replaced handler is released outside the lock after its epoll
    // registration is removed.
    old = std::move(handlers_[static_cast<std::size_t>(fd)]);
    if (old) ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    handlers_[static_cast<std::size_t>(fd)] = std::shared_ptr<EventHandler>(std::move(handler));
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
    int err = errno;
    // Drops the new handler again so the table matches epoll, taking any descriptor the handler
    // owns with it.
    take(fd);
    return std::unexpected(DeviceError::os(DeviceErrorKind::EventQueue, err));
  }
  return fd;
}

std::shared_ptr<EventHandler> EventPoll::take(int fd) {
  std::lock_guard lock(mutex_);
  // A negative fd converts to a huge size_t, so it also yields null here.
  if (static_cast<std::size_t>(fd) >= handlers_.size()) return nullptr;
  return std::move(handlers_[static_cast<std::size_t>(fd)]);
}

void EventPoll::unregister(int fd) {
  assert(fd >= 0 && "assertion failed: index >= 0");
  if (fd < 0) return;
  // EPOLL_CTL_DEL runs only if a handler was present, so a repeated unregister does nothing.
  if (auto h = take(fd)) ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool EventPoll::has_handler(int fd) const {
  std::lock_guard lock(mutex_);
  return fd >= 0 && static_cast<std::size_t>(fd) < handlers_.size() && handlers_[static_cast<std::size_t>(fd)];
}

void EventPoll::trigger(int fd) {
  std::shared_ptr<EventHandler> h;
  {
    std::lock_guard lock(mutex_);
    if (fd >= 0 && static_cast<std::size_t>(fd) < handlers_.size()) h = handlers_[static_cast<std::size_t>(fd)];
  }
  assert(h && "Expected an event");
  assert(h->is_notifier && "Can only trigger a notification event");
  // Release builds return silently where the asserts would fire; the handler is copied under the
  // lock, so the write happens outside it.
  if (!h || !h->is_notifier) return;
  // Keeps the eventfd readable until reset; a second write would overflow
  // the counter and fails, which is fine.
  std::uint64_t v = 0xFFFFFFFFFFFFFFFEULL;
  [[maybe_unused]] auto n = ::write(fd, &v, sizeof v);
}

void EventPoll::reset(int fd) {
  std::shared_ptr<EventHandler> h;
  {
    std::lock_guard lock(mutex_);
    if (fd >= 0 && static_cast<std::size_t>(fd) < handlers_.size()) h = handlers_[static_cast<std::size_t>(fd)];
  }
  assert(h && "Expected an event");
  assert(h->is_notifier && "Can only trigger a notification event");
  if (!h || !h->is_notifier) return;
  std::uint64_t v;
  // A non-semaphore eventfd read returns and zeroes the counter, ending readability; if the
  // counter is already zero, the nonblocking read fails and is ignored.
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

std::expected<int, DeviceError> EventPoll::add_notifier(EventAction action) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::EventQueue, errno));
  auto h = std::make_unique<EventHandler>();
  h->action = std::move(action);
  // Level-triggered, so the notifier keeps firing until reset; `rearm` reissues the same events
  // after each run.
  h->events = EPOLLIN;
  h->fd = fd;
  h->is_notifier = true;
  h->rearm = true;
  h->owned.reset(fd);
  return register_handler(std::move(h));
}

std::expected<int, DeviceError> EventPoll::add_timer(std::uint64_t seconds, std::uint32_t nanos, EventAction action) {
  // CLOCK_BOOTTIME keeps counting through suspend; CLOCK_MONOTONIC is the fallback where it is
  // unavailable.
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::unexpected(DeviceError::os(DeviceErrorKind::Timer, errno));
  UniqueFd owned(fd);
  itimerspec period{};
  period.it_interval.tv_sec = static_cast<time_t>(seconds);
  period.it_interval.tv_nsec = nanos;
  // The first expiry equals the period. Zero seconds and zero nanos disarm the timer, so it never
  // fires, and nanos of 1e9 or more make settime fail with a Timer error.
  period.it_value = period.it_interval;
  if (::timerfd_settime(fd, 0, &period, nullptr) < 0)
    return std::unexpected(DeviceError::os(DeviceErrorKind::Timer, errno));
  auto h = std::make_unique<EventHandler>();
  h->action = std::move(action);
  // One-shot: each expiry fires once, then rearm drains the expiration count and re-enables it.
  h->events = EPOLLIN | EPOLLONESHOT;
  h->fd = fd;
  h->drain = true;
  h->rearm = true;
  h->owned = std::move(owned);
  return register_handler(std::move(h));
}

std::expected<int, DeviceError> EventPoll::add_reader(int fd, bool level, EventAction action) {
  auto h = std::make_unique<EventHandler>();
  h->action = std::move(action);
  // A level reader stays enabled; an edge reader is one-shot and re-enabled after each handler
  // run. The fd is not owned.
  h->events = level ? EPOLLIN : (EPOLLIN | EPOLLONESHOT);
  h->fd = fd;
  h->rearm = !level;
  return register_handler(std::move(h));
}

void EventPoll::rearm(const EventHandler& h) {
  if (h.drain) {
    char buf[256];
    // Reads until read returns 0 or fails, e.g. with EAGAIN on the nonblocking timerfd; a
    // timerfd's 8-byte count fits the buffer.
    while (::read(h.fd, buf, sizeof buf) > 0) {
    }
  }
  if (h.rearm) {
    epoll_event ev{};
    ev.events = h.events;
    ev.data.fd = h.fd;
    ::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, h.fd, &ev);
  }
}

namespace {
// The events one epoll_wait returned on this thread that its handlers have
// not yet run for; a handler that asks the worker to yield or exit leaves
// the rest for the thread's next wait on the same poll (a one-shot reader
// whose event was dropped would never fire again).
struct EventStash {
  // Events taken per epoll_wait.
  static constexpr int kMax = 16;
  // The poll that filled the stash; a thread switching to another poll discards the remaining
  // events.
  const EventPoll* poll = nullptr;
  epoll_event events[kMax];
  int count = 0;
  int next = 0;
};
thread_local EventStash t_stash;
}  // namespace

HandlerAction EventPoll::wait_one(const Device& device, WorkerScratch& scratch) {
  EventStash& stash = t_stash;
  // Refills only when the stash is empty or belongs to another poll, blocking with no timeout.
  if (stash.poll != this || stash.next >= stash.count) {
    stash.poll = this;
    stash.count = stash.next = 0;
    int n = ::epoll_wait(epfd_.get(), stash.events, EventStash::kMax, -1);
    if (n == -1) {
      // EINTR is expected from signals and is not logged.
      if (errno != EINTR) QORV_ERROR(kEventPollTarget, "Poll error", {"error", std::strerror(errno)});
      return HandlerAction::Continue;
    }
    if (n < 1) {
      QORV_ERROR(kEventPollTarget, "Poll error", {"error", "unexpected number of events returned"});
      return HandlerAction::Continue;
    }
    stash.count = n;
  }
  // `next` advances before the handler runs, so a handler that yields does not see the same event
  // again.
  const epoll_event ev = stash.events[stash.next++];
  int fd = ev.data.fd;
  // On hang-up the handler is dropped without being run.
  if (ev.events & EPOLLHUP) {
    unregister(fd);
    return HandlerAction::Continue;
  }
  std::shared_ptr<EventHandler> h;
  {
    std::lock_guard lock(mutex_);
    if (static_cast<std::size_t>(fd) < handlers_.size()) h = handlers_[static_cast<std::size_t>(fd)];
  }
  // The fd may have been unregistered after epoll_wait returned.
  if (!h) return HandlerAction::Continue;
  // Runs without the lock, so handlers may register or unregister descriptors themselves.
  HandlerAction action = h->action(device, scratch);
  // The handler may have been replaced or removed meanwhile; re-arm only the
  // registration that is still in place.
  bool current;
  {
    std::lock_guard lock(mutex_);
    current = static_cast<std::size_t>(fd) < handlers_.size() && handlers_[static_cast<std::size_t>(fd)] == h;
  }
  if (current) rearm(*h);
  return action;
}

}  // namespace qorv::quantum::device
