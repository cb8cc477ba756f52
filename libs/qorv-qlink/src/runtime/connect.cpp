/*
 * Connects a road's TCP stream by racing one background dial, which may use the whole limit,
 * against a run of short foreground dials, and returns the first socket either brings. Each
 * foreground attempt lasts at most 500 ms. After a failure the foreground pauses, 50 ms after
 * errors the local stack reports at once and 500 ms after others, and during that pause it waits
 * on the background result. A RoadConnector supplies the dialer, the pacer that reads and waits on
 * time, and a close flag. bypass_stream_dialer is one such dialer: it tries each address in turn
 * with the kill switch's bypass mark.
 */
#include "qorv-qlink/connect.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "qorv-core/thread.hpp"
#include "qorv-hostnet/kill_switch.hpp"

namespace qorv::qlink {
namespace {

using namespace std::chrono_literals;
using core::SocketAddress;
using transport::TransportError;

// Each foreground attempt gets at most this much of what remains of the limit, so one silent
// address costs at most 500 ms before the next try.
constexpr auto kAttemptLimit = 500ms;
constexpr auto kQuickPause = 50ms;
constexpr auto kPause = 500ms;
// Stack size of the background dial's thread.
constexpr std::size_t kSynStack = 65536;

// Errors the local stack answers at once: retrying soon costs nothing.
std::chrono::milliseconds pause_after(const TransportError& e) {
  // Only io errors carry a system code worth reading; any other kind, a time-out for one, takes
  // the full 500 ms pause.
  if (e.kind != transport::TransportErrorKind::io) return kPause;
  switch (e.sys.value()) {
    case EACCES:
    case EPERM:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ENETDOWN: return kQuickPause;
    default: return kPause;
  }
}

// The background attempt's result. The call joins the attempt's thread
// before it returns: `over` ends the attempt's waits, and a socket it still
// brings is closed.
struct SynSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Set only while `over` is false, so a dial that ends after the call has returned leaves nothing
  // here; `done` tells the foreground that the dial ended, whether or not it kept a result.
  std::optional<std::expected<TcpPtr, TransportError>> result;
  bool done = false;
  std::atomic<bool> over{false};
};

class SystemPacer final : public ConnectPacer {
 public:
  core::MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, core::MonoTime until,
                  const std::function<bool()>& ready) override {
    // Returns the predicate's value on waking, so false means the time ran out with nothing ready.
    return cv.wait_until(lock, until, ready);
  }
};

RoadError closed_error() { return {RoadErrorClass::interrupted, {}}; }

}  // namespace

std::string RoadError::message() const {
  switch (cls) {
    case RoadErrorClass::interrupted: return "road closed";
    case RoadErrorClass::timed_out: return "no road connect";
    case RoadErrorClass::dial: return cause.message();
  }
  // Reached only for a value outside the enum's named classes.
  return "road error";
}

ConnectPacer& ConnectPacer::system() {
  static SystemPacer pacer;
  return pacer;
}

StreamDialer bypass_stream_dialer() {
  return [](std::span<const SocketAddress> addresses, std::chrono::nanoseconds limit,
            const std::atomic<bool>* cancel) -> std::expected<TcpPtr, TransportError> {
    auto deadline = transport::Clock::now() + std::chrono::duration_cast<transport::Clock::duration>(limit);
    // What an empty address list returns.
    TransportError last = TransportError::of(transport::TransportErrorKind::host_not_found);
    for (const auto& a : addresses) {
      auto s = transport::connect_tcp(a, {.mark = hostnet::kBypassMark, .cancel = cancel}, deadline);
      if (s) return s;
      last = s.error();
      // A time-out means the shared deadline is spent and a cancel means the caller gave up, so
      // neither tries the remaining addresses; any other error moves on to the next address.
      if (last.kind == transport::TransportErrorKind::timed_out || transport::is_cancelled_error(last)) break;
    }
    return std::unexpected(last);
  };
}

std::expected<TcpPtr, RoadError> road_connect(const RoadConnector& connector, std::span<const SocketAddress> addresses,
                                              std::chrono::nanoseconds limit, const std::atomic<bool>* stop) {
  // True once the road's close flag or the caller's stop is set; checked before each foreground
  // attempt.
  auto closed = [&] { return (connector.closed && connector.closed->load()) || (stop && stop->load()); };
  // A foreground attempt lasts 500 ms at most; it ends early on the stop,
  // else on the road's close.
  const std::atomic<bool>* foreground_cancel = stop ? stop : connector.closed.get();
  if (closed()) return std::unexpected(closed_error());
  ConnectPacer& pacer = *connector.pacer;
  // A negative limit becomes zero: the deadline is then now, the loop returns its initial
  // timed_out error before any foreground attempt, and the background dial gets no time.
  limit = std::max(limit, std::chrono::nanoseconds::zero());

  SynSlot slot;
  auto syn = core::spawn(
      "qorv-qlink-syn",
      [&slot, &dialer = connector.dialer, list = std::vector<SocketAddress>(addresses.begin(), addresses.end()),
       limit] {
        auto r = dialer(list, limit, &slot.over);
        std::lock_guard lock(slot.mu);
        // A result that comes after `over` is set is dropped together with r.
        if (!slot.over) slot.result = std::move(r);
        slot.done = true;
        slot.cv.notify_all();
      },
      kSynStack);
  // With no background thread, one foreground dial gets the whole limit.
  if (!syn) {
    auto r = connector.dialer(addresses, limit, foreground_cancel);
    if (!r) return std::unexpected(RoadError{RoadErrorClass::dial, r.error()});
    return std::move(*r);
  }
  // Whatever way the call ends, the background attempt ends with it: its
  // waits are called off and its thread joined; a socket it brought that
  // did not win is closed.
  struct Finish {
    SynSlot& s;
    core::Thread& thread;
    ~Finish() {
      s.over = true;
      thread.join();
      // The join comes first, so the thread can no longer write `result`; resetting it then drops
      // a socket the background brought that the call did not take.
      s.result.reset();
    }
  } finish{slot, *syn};

  const core::MonoTime deadline = pacer.now() + limit;
  // The error returned when the deadline passes before any attempt has failed.
  RoadError last{RoadErrorClass::timed_out, {}};
  bool background_failed = false;
  for (;;) {
    if (closed()) return std::unexpected(closed_error());
    const core::MonoTime start = pacer.now();
    if (start >= deadline) return std::unexpected(last);
    auto attempt =
        connector.dialer(addresses, std::min<std::chrono::nanoseconds>(deadline - start, kAttemptLimit),
                         foreground_cancel);
    if (attempt) return std::move(*attempt);
    last = {RoadErrorClass::dial, attempt.error()};

    auto spent = pacer.now() - start;
    // The pause counts from the attempt's start. An attempt that failed with EHOSTUNREACH after 10
    // ms waits 40 ms more. One that used its full 500 ms waits not at all, but the wait below
    // still checks the background result.
    auto wait = std::max<std::chrono::nanoseconds>(pause_after(attempt.error()) - spent, {});
    core::MonoTime until = std::min(pacer.now() + wait, deadline);
    std::unique_lock lock(slot.mu);
    if (background_failed) {
      // Once the background dial has failed, only the pause is left to wait out, so the predicate
      // never ends the wait early.
      pacer.wait_until(lock, slot.cv, until, [] { return false; });
      continue;
    }
    // A wait that times out goes on to the next foreground attempt; a finished background dial is
    // taken at once.
    if (!pacer.wait_until(lock, slot.cv, until, [&] { return slot.done; })) continue;
    // `done` implies a result here, because `over` is set only while this function is returning.
    auto background = std::move(*slot.result);
    slot.result.reset();
    if (background) return std::move(*background);
    last = {RoadErrorClass::dial, background.error()};
    background_failed = true;
  }
}

}  // namespace qorv::qlink
