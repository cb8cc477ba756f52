#include "qorv-engine-host/streams.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "qorv-core/encoding.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-engine-host/dial.hpp"
#include "qorv-engine-host/ech_memory.hpp"
#include "qorv-engine/vetting.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::enginehost {

using engine::StreamEvent;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamsLogTarget = "qorv::engine::stream";
constexpr auto kParkWait = 30s;
constexpr std::uint8_t kReuseFailed = 11;
// How long an ECH attempt has to itself before a plain one races it.
constexpr auto kEchHeadStart = 700ms;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StreamEvent event_of(StreamEvent::Kind kind) {
  StreamEvent e;
  e.kind = kind;
  return e;
}

StreamEvent closed_event(std::uint8_t reason) {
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

class StreamThread {
 public:
  StreamThread(std::shared_ptr<EngineHostContext> host, StreamTask task, SteadyTime deadline)
      : host_(std::move(host)), task_(std::move(task)), deadline_(deadline) {}

  void run() {
    const auto& action = task_.action;
    const auto* direct = std::get_if<engine::DirectRoute>(&action.route);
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
      ech = choose_ech(host_->cache, direct->host, action.ech, now_seconds());
    }
    const auto began = std::chrono::steady_clock::now();
    auto attempt = open(ech);
    if (!attempt) return close(attempt.error());
    auto connected = event_of(StreamEvent::Kind::connected);
    connected.peer = attempt->connection.peer.to_string();
    if (!task_.link.deliver(connected, false) || task_.link.closed()) return;

    auto answer = attempt->dial.offers_ech() ? race(*attempt, ech, began) : exchange(*attempt);
    if (!answer) return close(static_cast<std::uint8_t>(answer.error().code));
    serve(*attempt, std::move(answer->answer));
  }

 private:
  // Builds the dial and has the resolver open its connection.
  std::expected<Attempt, std::uint8_t> open(const std::optional<std::string>& ech) {
    auto dial = Dial::start(task_.action.route, task_.action.request, host_->tls, ech);
    if (!dial) return std::unexpected(static_cast<std::uint8_t>(dial.error()));
    if (!host_->resolver) return std::unexpected(static_cast<std::uint8_t>(engine::dns::ConnectFailure::no_address));
    auto connection =
        host_->resolver->connect(dial->connect_host(), dial->connect_port(), deadline_, &task_.link.closed_flag());
    if (!connection) return std::unexpected(static_cast<std::uint8_t>(connection.error()));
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

  std::expected<DialAnswer, DialError> exchange(Attempt& attempt) {
    auto answer =
        attempt.dial.exchange(cancellable(std::move(attempt.connection.stream)), deadline_, [this] { written(); });
    report(attempt, answer);
    return answer;
  }

  // The ECH attempt runs its handshakes on a thread of its own. When it has
  // no session 700 ms after it began (a path that drops ECH silently would
  // otherwise cost the whole idle time-out), a plain attempt of the same
  // route races it; the first with its sessions carries the request and
  // the other is cut off. An ECH attempt that fails before that goes the
  // way of a refusal (the server's newer list, else plain).
  std::expected<DialAnswer, DialError> race(Attempt& attempt, const std::optional<std::string>& offered,
                                            SteadyTime began) {
    using Sessions = std::expected<EchOutcome, DialError>;
    struct Leg {
      Attempt* attempt = nullptr;
      std::optional<Sessions> result;
      std::optional<core::Thread> thread;
      // A second descriptor of the leg's socket: cutting the leg off through
      // it is safe even after the leg itself closed its own.
      int cut_fd = -1;
    };
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
    } shared;
    const SteadyTime deadline = deadline_;
    auto start = [&](Leg& leg) {
      leg.cut_fd = ::fcntl(leg.attempt->fd, F_DUPFD_CLOEXEC, 0);
      auto t = core::spawn("qorv-stream-leg", [this, &shared, &leg, deadline] {
        auto r = leg.attempt->dial.connect(cancellable(std::move(leg.attempt->connection.stream)), deadline);
        std::lock_guard l(shared.mu);
        leg.result = std::move(r);
        shared.cv.notify_all();
      });
      if (t) {
        leg.thread = std::move(*t);
      } else {
        std::lock_guard l(shared.mu);
        leg.result = std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "no thread"});
      }
    };
    auto finish = [&](Leg& leg, bool cut) {
      if (cut && leg.cut_fd >= 0) ::shutdown(leg.cut_fd, SHUT_RDWR);
      if (leg.thread && leg.thread->joinable()) leg.thread->join();
      if (leg.cut_fd >= 0) ::close(std::exchange(leg.cut_fd, -1));
    };
    Leg primary{&attempt, {}, {}};
    Leg fallback;
    std::optional<Attempt> plain;
    bool plain_tried = false;
    start(primary);
    const SteadyTime fallback_at = began + kEchHeadStart;
    std::unique_lock l(shared.mu);
    for (;;) {
      const bool primary_won = primary.result && primary.result->has_value();
      const bool fallback_won = fallback.result && fallback.result->has_value();
      if (primary_won || fallback_won) {
        l.unlock();
        finish(primary, !primary_won);
        finish(fallback, !fallback_won);
        Leg& winner = primary_won ? primary : fallback;
        report(*winner.attempt, *winner.result);
        const EchOutcome ech = **winner.result;
        if (primary_won) {
          if (ech == EchOutcome::accepted) ech_outcome(true, now_seconds());
        } else {
          // The plain attempt won: ECH failed on this path.
          if (primary.result) learn_from(attempt, offered, primary.result->error());
          ech_outcome(false, now_seconds());
          attempt = std::move(*plain);
        }
        return attempt.dial.send(ech, deadline_, [this] { written(); });
      }
      if (primary.result && !plain_tried) {
        // Failed before the plain attempt began.
        l.unlock();
        finish(primary, false);
        report(attempt, *primary.result);
        return after_ech_refusal(attempt, offered, primary.result->error());
      }
      const auto now = std::chrono::steady_clock::now();
      const bool primary_failed = primary.result.has_value();
      const bool fallback_failed = fallback.result.has_value();
      if ((primary_failed && fallback_failed) || now >= deadline_ || task_.link.closed()) {
        l.unlock();
        finish(primary, !primary_failed);
        finish(fallback, !fallback_failed);
        if (primary_failed) learn_from(attempt, offered, primary.result->error());
        if (fallback_failed) return std::unexpected(fallback.result->error());
        return std::unexpected(DialError{DialFailure::deadline, EchOutcome::not_offered, {}, "stream deadline"});
      }
      if (!plain_tried && now >= fallback_at) {
        plain_tried = true;
        l.unlock();
        auto opened = open(std::nullopt);
        l.lock();
        if (!opened) {
          fallback.result =
              std::unexpected(DialError{static_cast<DialFailure>(opened.error()), EchOutcome::not_offered, {}, "plain"});
          continue;
        }
        plain = std::move(*opened);
        fallback.attempt = &*plain;
        l.unlock();
        start(fallback);
        l.lock();
        continue;
      }
      // Wakes for a result, the head start's end, or every 100 ms to see
      // whether the engine closed the stream.
      auto wake = std::min<SteadyTime>(deadline_, now + 100ms);
      if (!plain_tried) wake = std::min(wake, fallback_at);
      shared.cv.wait_until(l, wake);
    }
  }

  void learn_from(const Attempt& attempt, const std::optional<std::string>& offered, const DialError& error) {
    std::lock_guard l(host_->cache_mu);
    learn_ech(host_->cache, attempt.dial.connect_host(), offered, error, now_seconds());
  }

  // The resolver learns whether an address the system gave for the host
  // carried a session.
  template <typename T>
  void report(const Attempt& attempt, const std::expected<T, DialError>& answer) {
    const auto& host = attempt.dial.connect_host();
    if (!host_->resolver || engine::parse_ip(host)) return;
    if (!answer && answer.error().code != DialFailure::tls) return;
    host_->resolver->report_address(host, attempt.connection.peer.ip_text(), answer.has_value());
  }

  // An ECH dial that failed: the cache learns from the refusal; the
  // server's newer configuration gets one attempt, else the route is dialled
  // without ECH when the failure allows it.
  std::expected<DialAnswer, DialError> after_ech_refusal(Attempt& attempt, const std::optional<std::string>& offered,
                                                         DialError error) {
    const auto& host = attempt.dial.connect_host();
    const auto now = now_seconds();
    {
      std::lock_guard l(host_->cache_mu);
      learn_ech(host_->cache, host, offered, error, now);
    }
    std::optional<std::string> next;
    if (error.ech == EchOutcome::rejected_with_list)
      next = core::base64_encode(error.retry_list);
    else if (error.ech != EchOutcome::rejected_without_list && !ech_may_fall_back(error.code))
      return std::unexpected(std::move(error));
    auto retry = open(next);
    if (!retry) return std::unexpected(DialError{static_cast<DialFailure>(retry.error()), EchOutcome::not_offered, {}, ""});
    attempt = std::move(*retry);
    auto answer = exchange(attempt);
    if (answer) ech_outcome(answer->ech == EchOutcome::accepted, now);
    return answer;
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
  void serve(Attempt& attempt, engine::HttpAnswer answer) {
    StreamLink link = task_.link;
    for (;;) {
      auto event = event_of(StreamEvent::Kind::answer);
      event.answer = std::move(answer);
      // Whether the route may keep a connection is the core's call
      // (engine::connection_parkable); here only whether this one can.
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
        (void)link.deliver(closed_event(kReuseFailed), true);
        return;
      }
      task_ = std::move(*next);
      deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(task_.action.timeout_ms);
      auto reused = attempt.dial.reuse(task_.action.request, deadline_, [this] { written(); });
      if (!reused) {
        (void)link.deliver(closed_event(static_cast<std::uint8_t>(reused.error().code)), true);
        return;
      }
      answer = std::move(reused->answer);
    }
  }

  void close(std::uint8_t reason) { (void)task_.link.deliver(closed_event(reason), true); }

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

}  // namespace qorv::enginehost
