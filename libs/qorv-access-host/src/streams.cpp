#include "qorv-access-host/streams.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-access-host/dial.hpp"
#include "qorv-access-host/ech_memory.hpp"
#include "qorv-access/vetting.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::accesshost {

using access::StreamEvent;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamsLogTarget = "qorv::engine::stream";
constexpr auto kParkWait = 30s;
// How long an ECH attempt has to itself before a plain one races it.
constexpr auto kEchHeadStart = 700ms;
// A race looks this often whether the engine closed the stream.
constexpr auto kRacePoll = 100ms;
// An open session channel looks at least this often whether the engine
// queued a message or closed the stream; a message that has begun to
// arrive, and one being written, may take this long.
constexpr auto kChannelPoll = 100ms;
constexpr auto kChannelWrite = 10s;

StreamEvent event_of(StreamEvent::Kind kind) {
  StreamEvent e;
  e.kind = kind;
  return e;
}

StreamEvent closed_event(CloseReason reason) {
  auto e = event_of(StreamEvent::Kind::closed);
  e.reason = reason;
  return e;
}

// A parked connection may serve another request only when nothing is
// pending on it and it is still open.
bool idle_and_open(int fd) {
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool ech_may_fall_back(DialFailure code) {
  switch (code) {
    case DialFailure::deadline:
    case DialFailure::refused:
    case DialFailure::tls:
    case DialFailure::idle:
    case DialFailure::connection: return true;
    default: return false;
  }
}

struct Attempt {
  Dial dial;
  RaceConnection connection;
  int fd = -1;
};

// Why an attempt ended without its sessions: the resolver's race found no
// connection, or the dial could not start or failed. Each code keeps its
// own meaning until the stream closes: only close_reason_of puts both into
// the one byte the core reads.
using AttemptFailure = std::variant<access::dns::ConnectFailure, DialFailure>;

CloseReason close_reason_of(const AttemptFailure& failure) {
  using access::dns::ConnectFailure;
  if (const auto* dial = std::get_if<DialFailure>(&failure)) return close_reason(*dial);
  switch (std::get<ConnectFailure>(failure)) {
    case ConnectFailure::cancelled: return CloseReason::cancelled;
    case ConnectFailure::network_changed: return CloseReason::resend;
    case ConnectFailure::no_address:
    case ConnectFailure::failed:
    case ConnectFailure::refused: break;
  }
  // The core reads the race's own codes 0 to 2 as they come.
  return static_cast<CloseReason>(std::get<ConnectFailure>(failure));
}

class StreamThread {
 public:
  StreamThread(std::shared_ptr<EngineHostContext> host, StreamTask task, SteadyTime deadline)
      : host_(std::move(host)), task_(std::move(task)), deadline_(deadline) {}

  // A stream that throws ends its thread alone (the failure is reported);
  // the engine hears it closed, as a stream the host could not run.
  void run() {
    try {
      run_task();
    } catch (...) {
      close(CloseReason::no_stream);
      throw;
    }
  }

 private:
  void run_task() {
    const auto& action = task_.action;
    const auto* direct = std::get_if<access::DirectRoute>(&action.route);
    // The first connection on a network takes over what the core kept
    // about ECH there.
    if (!host_->resolving.exchange(true)) {
      const auto [failures, hold] = task_.link.ech_gate();
      std::lock_guard l(host_->cache_mu);
      host_->cache.failures = failures;
      if (hold > 0) host_->cache.hold = hold;
    }
    std::optional<std::string> ech;
    if (direct && direct->use_ech && action.ech) {
      std::lock_guard l(host_->cache_mu);
      ech = choose_ech(host_->cache, direct->host, action.ech, host_->clock->unix_seconds());
    }
    const auto began = std::chrono::steady_clock::now();
    auto attempt = open(ech);
    if (!attempt) return close(close_reason_of(attempt.error()));
    auto connected = event_of(StreamEvent::Kind::connected);
    connected.peer = attempt->connection.peer;
    if (!task_.link.deliver(connected, false) || task_.link.closed()) return;

    auto sessions = attempt->dial.offers_ech() ? race(*attempt, ech, began) : connect(*attempt);
    if (!sessions) return close(close_reason_of(sessions.error()));
    if (action.request.endpoint == client::endpoint::session_ws) return channel(*attempt);
    auto answer = attempt->dial.send(*sessions, deadline_, [this] { written(); });
    if (!answer) return close(close_reason(answer.error().code));
    serve(*attempt, std::move(answer->answer));
  }

  // Builds the dial and has the resolver open its connection.
  std::expected<Attempt, AttemptFailure> open(const std::optional<std::string>& ech) {
    auto dial = Dial::start(task_.action.route, task_.action.request, host_->tls, ech);
    if (!dial) return std::unexpected(dial.error());
    if (!host_->resolver) return std::unexpected(access::dns::ConnectFailure::no_address);
    auto connection =
        host_->resolver->connect(dial->connect_host(), dial->connect_port(), deadline_, &task_.link.closed_flag());
    if (!connection) return std::unexpected(connection.error());
    const int fd = connection->stream->fd();
    return Attempt{std::move(*dial), std::move(*connection), fd};
  }

  // The core learns that the request went out as soon as it has been
  // written: a failure from then on may follow its arrival at the backend.
  void written() { (void)task_.link.deliver(event_of(StreamEvent::Kind::sent), false); }

  // The connection as the dial reads it: its waits end once the engine
  // closed the stream this thread serves (it stops, or gave up on it).
  transport::StreamPtr cancellable(transport::StreamPtr stream) {
    return std::make_unique<transport::CancellableStream>(std::move(stream), [this] { return task_.link.closed(); });
  }

  std::expected<EchOutcome, AttemptFailure> connect(Attempt& attempt) {
    auto sessions = attempt.dial.connect(cancellable(std::move(attempt.connection.stream)), deadline_);
    report(attempt, sessions);
    if (!sessions) return std::unexpected(sessions.error().code);
    return *sessions;
  }

  // One attempt of an ECH race.
  struct Leg {
    std::optional<Attempt> attempt;
    bool ech = false;
    std::optional<std::string> offered;  // the ECH configurations it offered
    std::optional<std::expected<EchOutcome, DialError>> result;  // under mu, set by the leg's thread as its last act
    std::optional<AttemptFailure> unopened;  // its connection could not be opened (result says so too)
    std::optional<core::Thread> thread;
    // A second descriptor of the leg's socket: cutting the leg off through
    // it is safe even after the leg itself closed its own.
    int cut_fd = -1;
    bool settled = false;  // its failure was taken into account
    bool started() const { return attempt.has_value(); }
    bool waiting() const { return !attempt && !result; }  // not started and not failed to open
  };

  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    // The catalogue's (or cache's) ECH attempt, the one with the server's
    // newer configurations, the plain attempt.
    std::array<Leg, 3> legs;
    Leg& primary() { return legs[0]; }
    Leg& renewed() { return legs[1]; }
    Leg& plain() { return legs[2]; }
    SteadyTime plain_at{};  // the end of the ECH attempt's head start
    std::optional<AttemptFailure> last_error;
    bool plain_now = false;  // the plain attempt starts without waiting for the head start's end
  };

  // What the legs that ended since the last look call for.
  struct Ended {
    std::optional<std::string> newer;  // the server's newer ECH configurations, for one more ECH attempt
    std::optional<DialError> fatal;    // a failure a plain attempt would not get around
  };

  // The ECH attempt runs its handshakes on a thread of its own. When it has
  // no sessions 700 ms after it began (a path that drops ECH silently would
  // otherwise cost the whole idle time-out), a plain attempt of the same
  // route races it. An ECH attempt that ends without sessions teaches the
  // host cache; a refusal that hands over the server's newer configurations
  // starts one more ECH attempt with them (once), beside a plain attempt
  // that may already run; any other refusal or failure that allows it
  // starts the plain attempt at once. The first attempt with its sessions
  // carries the request and the others are cut off; `attempt` becomes it.
  std::expected<EchOutcome, AttemptFailure> race(Attempt& attempt, const std::optional<std::string>& offered,
                                                 SteadyTime began) {
    Race race;
    race.plain_at = began + kEchHeadStart;
    race.primary().ech = true;
    race.primary().offered = offered;
    start_leg(race, race.primary(), std::move(attempt));
    std::unique_lock l(race.mu);
    for (;;) {
      if (Leg* winner = with_sessions(race)) {
        l.unlock();
        return take_winner(race, *winner, attempt);
      }
      const Ended ended = settle_ended(race);
      const auto now = std::chrono::steady_clock::now();
      auto failure = ended.fatal ? std::optional<AttemptFailure>(ended.fatal->code) : race_over(race, ended, now);
      if (failure) {
        l.unlock();
        finish_legs(race, nullptr);
        return std::unexpected(*failure);
      }
      if (ended.newer || (race.plain().waiting() && (race.plain_now || now >= race.plain_at))) {
        Leg& leg = ended.newer ? race.renewed() : race.plain();
        l.unlock();
        open_leg(race, leg, ended.newer);
        l.lock();
        continue;
      }
      // Wakes for a result, the head start's end, or every poll to see
      // whether the engine closed the stream.
      auto wake = std::min<SteadyTime>(deadline_, now + kRacePoll);
      if (race.plain().waiting()) wake = std::min(wake, race.plain_at);
      race.cv.wait_until(l, wake);
    }
  }

  // Runs the leg's handshakes on a thread of its own.
  void start_leg(Race& race, Leg& leg, Attempt opened) {
    leg.attempt = std::move(opened);
    leg.cut_fd = ::fcntl(leg.attempt->fd, F_DUPFD_CLOEXEC, 0);
    const SteadyTime deadline = deadline_;
    auto t = core::spawn("qorv-stream-leg", [this, &race, &leg, deadline] {
      auto r = leg.attempt->dial.connect(cancellable(std::move(leg.attempt->connection.stream)), deadline);
      std::lock_guard l(race.mu);
      leg.result = std::move(r);
      race.cv.notify_all();
    });
    if (t) {
      leg.thread = std::move(*t);
    } else {
      std::lock_guard l(race.mu);
      leg.result = std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "no thread"});
    }
  }

  // Opens a leg's connection and starts it; a failed open fails the leg.
  void open_leg(Race& race, Leg& leg, const std::optional<std::string>& ech) {
    leg.ech = ech.has_value();
    leg.offered = ech;
    auto opened = open(ech);
    if (opened) return start_leg(race, leg, std::move(*opened));
    std::lock_guard l(race.mu);
    leg.unopened = opened.error();
    leg.result = std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "connect"});
  }

  // Joins the leg's thread, cutting its connection off first when `cut`.
  static void finish_leg(Leg& leg, bool cut) {
    if (cut && leg.cut_fd >= 0) ::shutdown(leg.cut_fd, SHUT_RDWR);
    if (leg.thread && leg.thread->joinable()) leg.thread->join();
    if (leg.cut_fd >= 0) ::close(std::exchange(leg.cut_fd, -1));
  }

  // Cuts off and joins every leg but `keep`.
  static void finish_legs(Race& race, const Leg* keep) {
    for (auto& leg : race.legs)
      if (&leg != keep) finish_leg(leg, true);
  }

  // The first leg that has its sessions (under mu).
  static Leg* with_sessions(Race& race) {
    for (auto& leg : race.legs)
      if (leg.result && leg.result->has_value()) return &leg;
    return nullptr;
  }

  // The winner carries the request: the others are cut off, and the host
  // cache counts whether ECH worked on this path.
  EchOutcome take_winner(Race& race, Leg& winner, Attempt& attempt) {
    finish_legs(race, &winner);
    finish_leg(winner, false);
    report(*winner.attempt, *winner.result);
    const EchOutcome ech = **winner.result;
    if (!winner.ech)
      ech_outcome(false, host_->clock->unix_seconds());  // ECH failed on this path
    else if (ech == EchOutcome::accepted)
      ech_outcome(true, host_->clock->unix_seconds());
    attempt = std::move(*winner.attempt);
    return ech;
  }

  // Takes the legs that ended without their sessions into account, once
  // each (under mu).
  Ended settle_ended(Race& race) {
    Ended ended;
    for (auto& leg : race.legs) {
      if (!leg.result || leg.settled) continue;
      leg.settled = true;
      const DialError& error = leg.result->error();
      race.last_error = leg.unopened ? *leg.unopened : AttemptFailure(error.code);
      if (!leg.ech) continue;
      if (!leg.started()) {
        race.plain_now = true;  // its connection could not be opened
        continue;
      }
      learn_from(*leg.attempt, leg.offered, error);
      if (error.ech == EchOutcome::rejected_with_list && &leg == &race.primary()) {
        ended.newer = core::base64_encode(error.retry_list);
      } else if (error.ech != EchOutcome::rejected_with_list && error.ech != EchOutcome::rejected_without_list &&
                 !ech_may_fall_back(error.code)) {
        ended.fatal = error;
      } else {
        race.plain_now = true;
      }
    }
    return ended;
  }

  // The race's failure once nothing runs and nothing is left to start (the
  // last leg's own), or once the deadline passed or the engine closed the
  // stream; none while it goes on (under mu).
  std::optional<AttemptFailure> race_over(Race& race, const Ended& ended, SteadyTime now) {
    const bool running =
        std::any_of(race.legs.begin(), race.legs.end(), [](const Leg& g) { return g.started() && !g.result; });
    const bool pending_start = ended.newer || race.plain().waiting();
    const bool exhausted = !running && !pending_start;
    if (!exhausted && now < deadline_ && !task_.link.closed()) return std::nullopt;
    if (exhausted && race.last_error) return race.last_error;
    return DialFailure::deadline;
  }

  void learn_from(const Attempt& attempt, const std::optional<std::string>& offered, const DialError& error) {
    std::lock_guard l(host_->cache_mu);
    learn_ech(host_->cache, attempt.dial.connect_host(), offered, error, host_->clock->unix_seconds());
  }

  // The resolver learns whether an address the system gave for the host
  // carried a session.
  template <typename T>
  void report(const Attempt& attempt, const std::expected<T, DialError>& answer) {
    const auto& host = attempt.dial.connect_host();
    if (!host_->resolver || core::IpAddress::parse(host)) return;
    if (!answer && answer.error().code != DialFailure::tls) return;
    host_->resolver->report_address(host, attempt.connection.peer.ip, answer.has_value());
  }

  // The session channel: the upgrade, then until the engine closes the
  // stream, the buffers the engine queued go out as one message each and
  // every message that comes in is handed to the engine. Once open, the
  // channel outlives the stream's deadline: it lasts as long as the
  // engine and the server keep it.
  void channel(Attempt& attempt) {
    written();
    auto opened = attempt.dial.upgrade(deadline_);
    if (!opened) return close(close_reason(opened.error().code));
    auto answer = event_of(StreamEvent::Kind::answer);
    if (auto* refusal = std::get_if<access::HttpAnswer>(&*opened)) {
      answer.answer = std::move(*refusal);
      (void)task_.link.deliver(std::move(answer), true);
      return;
    }
    auto ws = std::move(std::get<std::unique_ptr<transport::WebSocketClient>>(*opened));
    answer.answer.status = 101;
    if (!task_.link.deliver(std::move(answer), false)) return;
    while (!task_.link.closed()) {
      while (auto out = task_.link.take_outgoing()) {
        const auto bytes = core::as_bytes(*out);
        auto sent = ws->send(bytes, !core::is_valid_utf8(*out), transport::deadline_after(kChannelWrite));
        if (!sent) return close(close_reason(channel_failure(sent.error())));
      }
      auto readable = ws->wait_readable(transport::deadline_after(kChannelPoll));
      if (!readable) return close(close_reason(channel_failure(readable.error())));
      if (!*readable) continue;
      auto message = ws->receive(transport::deadline_after(kChannelWrite));
      if (!message) return close(close_reason(channel_failure(message.error())));
      auto data = event_of(StreamEvent::Kind::data);
      data.data = std::move(message->data);
      if (!task_.link.deliver(std::move(data), false)) return;
    }
  }

  // The host cache counts the outcome; the core keeps the count for the
  // network.
  void ech_outcome(bool worked, std::int64_t now) {
    std::uint32_t failures = 0;
    std::int64_t hold = 0;
    {
      std::lock_guard l(host_->cache_mu);
      if (worked)
        host_->cache.record_success();
      else
        host_->cache.record_failure(now);
      failures = host_->cache.failures;
      hold = host_->cache.hold.value_or(0);
    }
    task_.link.report_ech(failures, hold);
  }

  // Delivers the answer; a connection the server keeps open is parked for
  // the core's next request on it.
  void serve(Attempt& attempt, access::HttpAnswer answer) {
    StreamLink link = task_.link;
    for (;;) {
      auto event = event_of(StreamEvent::Kind::answer);
      event.answer = std::move(answer);
      // Whether the route may keep a connection is the core's call
      // (access::connection_parkable); here only whether this one can.
      const bool parkable = task_.action.parkable && attempt.dial.can_reuse();
      if (!parkable) {
        (void)link.deliver(std::move(event), true);
        return;
      }
      auto [tx, rx] = core::channel<StreamTask>();
      if (!link.deliver_and_park(std::move(event), std::move(tx))) return;
      auto next = rx.recv_for(kParkWait);
      if (!next && next.error() == core::RecvError::timeout) {
        link.unpark();
        next = rx.try_recv();
      }
      if (!next) return;
      link = next->link;
      if (!idle_and_open(attempt.fd)) {
        (void)link.deliver(closed_event(CloseReason::resend), true);
        return;
      }
      task_ = std::move(*next);
      deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(task_.action.timeout_ms);
      auto reused = attempt.dial.reuse(task_.action.request, deadline_, [this] { written(); });
      if (!reused) {
        (void)link.deliver(closed_event(close_reason(reused.error().code)), true);
        return;
      }
      answer = std::move(reused->answer);
    }
  }

  void close(CloseReason reason) { (void)task_.link.deliver(closed_event(reason), true); }

  std::shared_ptr<EngineHostContext> host_;
  StreamTask task_;
  SteadyTime deadline_;
};

}  // namespace

StreamRunner stream_runner(std::shared_ptr<EngineHostContext> host) {
  return [host](StreamTask task) -> std::expected<void, std::error_code> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(task.action.timeout_ms);
    auto body = std::make_shared<StreamThread>(host, std::move(task), deadline);
    return host->stream_threads.spawn("qorv-stream", [body] { body->run(); });
  };
}

}  // namespace qorv::accesshost
