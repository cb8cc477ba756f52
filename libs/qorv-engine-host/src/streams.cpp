#include "qorv-engine-host/streams.hpp"

#include <sys/socket.h>

#include <cerrno>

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

constexpr std::string_view kLogTarget = "qorv::engine::stream";
constexpr auto kParkWait = 30s;
constexpr std::uint8_t kReuseFailed = 11;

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
    auto attempt = open(ech);
    if (!attempt) return close(attempt.error());
    auto connected = event_of(StreamEvent::Kind::connected);
    connected.peer = attempt->connection.peer.to_string();
    if (!task_.link.deliver(connected, false) || task_.link.closed()) return;

    auto answer = exchange(*attempt);
    if (answer && answer->ech == EchOutcome::accepted) ech_outcome(true, now_seconds());
    // A request the backend acts on once that may have reached it is not
    // sent again without ECH.
    if (!answer && attempt->dial.offers_ech() &&
        !(answer.error().written && client::sent_once(action.request.endpoint)))
      answer = after_ech_refusal(*attempt, ech, answer.error());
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

  std::expected<DialAnswer, DialError> exchange(Attempt& attempt) {
    auto answer = attempt.dial.exchange(std::move(attempt.connection.stream), deadline_, [this] { written(); });
    report(attempt, answer);
    return answer;
  }

  // The resolver learns whether an address the system gave for the host
  // carried a session.
  void report(const Attempt& attempt, const std::expected<DialAnswer, DialError>& answer) {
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
    auto thread = core::spawn("qorv-stream", [body] { body->run(); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return {};
  };
}

}  // namespace qorv::enginehost
