// The push channel: while a session is connected, the backend pushes short
// text frames over a WebSocket named in the connect answer and opened with
// the answer's session secret as a bearer token. The thread "qorv-push"
// dials it, keeps it alive with text pings, queues every received frame
// (16 at most; it waits while the queue is full) and redials with back-off
// until it is told to stop. The one-second session pass takes the frames
// and acts on them (act_on_push_frames).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv-core/clock.hpp"
#include "qorv-transport/websocket.hpp"

namespace qorv::hostnet {
class BindState;
}

namespace qorv::service::session {

struct LinuxHost;

struct PushTiming {
  std::chrono::milliseconds ping_interval{25'000};  // a text "ping" after this long without one
  std::chrono::milliseconds read_deadline{70'000};  // silence that drops the channel
  std::chrono::milliseconds read_timeout{250};      // the longest wait for a frame in one go
  std::chrono::milliseconds initial_backoff{1'000};
  std::chrono::milliseconds backoff_cap{60'000};
  std::chrono::milliseconds dial_timeout{10'000};
};

// How the channel's time passes. It reads `clock`; while it waits for a
// redial it calls `pause` with steps of at most 50 ms (the default sleeps),
// and after a read found nothing for read_timeout it calls `quiet` (real
// time has passed by itself: the default does nothing). A test hands in a
// manual clock and lets both move it.
struct PushClock {
  const core::Clock* clock = &core::Clock::system();
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<void()> quiet;
};

// "Bearer " and the session secret, as an HTTP header value. The secret is
// in no log line and no debug form.
class BearerValue {
 public:
  // None when the secret cannot be part of a header value.
  static std::optional<BearerValue> make(std::string_view secret);
  const transport::HeaderValue& header() const { return value_; }
  std::string debug() const { return "Bearer <redacted>"; }

 private:
  explicit BearerValue(transport::HeaderValue value) : value_(std::move(value)) {}
  transport::HeaderValue value_;
};

struct PushLinks {
  transport::WebSocketDialer dialer;  // empty parts: the daemon's (push_dialer)
  // The routing bypass the daemon's dial follows; none: it never does.
  std::shared_ptr<const hostnet::BindState> bypass;
  PushClock clock;
  PushTiming timing;
};

// The daemon's dial: the name resolved with the bounded resolver, the
// socket through `bypass` while it is active (so it leaves beside the
// tunnel), TLS with the control plane's shared configuration.
transport::WebSocketDialer push_dialer(std::shared_ptr<const hostnet::BindState> bypass);

class PushChannel {
 public:
  // Starts the thread; none (logged) for a URL that is not "wss://", a
  // secret that is no header value, or a thread that did not start.
  static std::unique_ptr<PushChannel> start(std::string_view url, std::string_view secret, PushLinks links = {});
  // Tells the thread to stop, releases the queue (a thread waiting on a
  // full queue wakes), shuts down the socket of a dial or channel under way
  // and joins the thread.
  ~PushChannel();
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  // The frames received and not yet taken, oldest first; never waits.
  std::vector<std::string> take_frames();

  struct State;

 private:
  explicit PushChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// What the session does about a frame.
struct PushActions {
  std::function<void()> budget_low;          // "budget_low": the Notice session.budget_low
  std::function<void()> quota_exceeded;      // "revoked" for "quota_exceeded"
  std::function<void()> reconnect_in_place;  // any other "revoked"
};

// The pass's push step: every waiting frame is read and acted on; a frame
// that does not read, or of another kind, is dropped without a log line.
void act_on_push_frames(PushChannel* channel, const PushActions& actions);

// The host's push slot: start replaces any running channel (or leaves none
// when the new one does not start), dialling through the routing bypass of
// the host's control-plane access unless `links` names one; stop drops it.
void start_push_channel(LinuxHost& host, std::string_view url, std::string_view secret, PushLinks links = {});
void stop_push_channel(LinuxHost& host);

}  // namespace qorv::service::session
