/*
 * Keeps a push WebSocket open to the service on its own thread and queues its text frames for the
 * session to act on. PushChannel::start checks the URL and secret, fills the missing parts of the
 * dialer and spawns "qorv-push", which dials with a bearer header, reads frames into a queue of 16
 * and redials after a doubling back-off. The session drains the queue through act_on_push_frames.
 * The thread and the channel share a stop flag and the live socket, so a stop can cut a handshake
 * or a read short.
 */
#include "session/push_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "access/access_stack.hpp"
#include "access/connectors.hpp"
#include "access/cp_request.hpp"
#include "access/system_resolver.hpp"
#include "qorv-client/connect.hpp"
#include "qorv-core/channel.hpp"
#include "qorv-core/fd.hpp"
#include "qorv-core/thread.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-log/thread_work.hpp"
#include "session/session.hpp"

namespace qorv::service::session {

struct PushChannel::State {
  // The socket of the dial or channel under way, held as a duplicate
  // descriptor: a stop shuts it down, which ends a TLS or upgrade handshake
  // (or a message half read) at once instead of at its own deadline.
  class Socket {
   public:
    void hold(int socket) {
      std::lock_guard l(mu_);
      // The held socket is a close-on-exec duplicate of the dialled one, so it can be shut down
      // from another thread. A stop that came before the hold shuts it at once.
      fd_ = core::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
      if (stopped_ && fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    void release() {
      std::lock_guard l(mu_);
      fd_.reset();
    }
    void stop() {
      std::lock_guard l(mu_);
      stopped_ = true;
      if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }

   private:
    std::mutex mu_;
    core::UniqueFd fd_;
    bool stopped_ = false;
  };

  core::Receiver<std::string> frames;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Socket> live = std::make_shared<Socket>();
  core::Thread thread;
};

namespace {

constexpr std::string_view kPushTarget = "qorv_service::session::push";
constexpr std::size_t kFrameQueue = 16;
constexpr std::size_t kMessageMax = 4096;
constexpr auto kWaitStep = std::chrono::milliseconds(50);

using Ms = std::chrono::milliseconds;

struct Thread {
  std::string url;
  BearerValue bearer;
  PushLinks links;
  core::Sender<std::string> frames;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PushChannel::State::Socket> live;

  core::MonoTime now() const { return links.clock.clock->monotonic(); }

  // Why the open channel dropped; none when the thread is to end.
  std::optional<std::string_view> run_open(transport::WebSocketClient& ws) {
    const PushTiming& t = links.timing;
    core::MonoTime last_frame = now(), last_ping = last_frame;
    for (;;) {
      if (stop->load()) return std::nullopt;
      const core::MonoTime at = now();
      // The deadline counts from the last message of any kind, pongs included; a silent channel is
      // dropped and redialled.
      if (at - last_frame >= t.read_deadline) return "read deadline passed";
      if (at - last_ping >= t.ping_interval) {
        static constexpr std::string_view kPing = "ping";
        if (!ws.send({reinterpret_cast<const std::uint8_t*>(kPing.data()), kPing.size()}, false,
                     transport::deadline_after(t.dial_timeout)))
          return "ping failed";
        last_ping = at;
      }
      auto ready = ws.wait_readable(transport::deadline_after(t.read_timeout));
      if (!ready) return "read failed";
      if (!*ready) {
        // A read wait that times out with nothing readable calls the quiet hook, if set, and goes
        // round again.
        if (links.clock.quiet) links.clock.quiet();
        continue;
      }
      // A message has begun; the rest of it follows within the dial time.
      auto message = ws.receive(transport::deadline_after(t.dial_timeout));
      if (!message) return message.error().kind == transport::TransportErrorKind::closed ? "closed by peer" : "read failed";
      last_frame = now();
      // Binary messages and pong replies refresh the deadline but are not queued.
      if (message->binary || message->data == "pong") continue;
      // Waits while the queue is full; fails once the session let go of it.
      if (!frames.send(std::move(message->data))) return std::nullopt;
    }
  }

  // Waits `d`, in steps of at most 50 ms; false when told to stop.
  bool wait(Ms d) {
    const core::MonoTime until = now() + d;
    while (now() < until) {
      if (stop->load()) return false;
      // The step is at most 50 ms and rounds the rest up; for example, 120 ms waits 50, 50 and
      // then 20. A pause hook replaces the sleep when one is set.
      const auto step = std::min<Ms>(kWaitStep, std::chrono::ceil<Ms>(until - now()));
      if (links.clock.pause) links.clock.pause(step);
      else std::this_thread::sleep_for(step);
    }
    return !stop->load();
  }

  // Dials the channel once and reads it until it drops; false when the
  // thread is to end.
  bool run_channel(const transport::WebSocketDialer& dialer, const transport::WebSocketDialOptions& options,
                   Ms& backoff) {
    auto ws = transport::websocket_dial(url, dialer, options);
    if (!ws) {
      live->release();
      if (ws.error().why == transport::WebSocketDialFailure::upgrade_refused)
        QORV_DEBUG(kPushTarget, "push: upgrade refused", {"status", ws.error().status});
      QORV_DEBUG(kPushTarget, "push: dial failed; retrying", {"why", transport::dial_failure_text(ws.error().why)});
      // A failed dial still returns true, so the thread waits the back-off and dials again.
      return true;
    }
    QORV_DEBUG(kPushTarget, "push: session channel open");
    const core::MonoTime opened = now();
    auto why = run_open(**ws);
    ws->reset();
    live->release();
    if (!why) return false;
    QORV_DEBUG(kPushTarget, "push: channel dropped; redialling", {"why", *why});
    // A channel that stayed open at least the read deadline resets the back-off to its start value
    // before the next wait.
    if (now() - opened >= links.timing.read_deadline) backoff = links.timing.initial_backoff;
    return true;
  }

  void run() {
    // The daemon's resolver and connect give up once the stop is raised.
    access::AccessCancelScope cancel(stop);
    transport::WebSocketDialer dialer = links.dialer;
    // Each successful TCP connect is held in live, so a stop can shut the socket during the TLS or
    // upgrade handshake.
    dialer.connect = [connect = links.dialer.connect, live = live](std::span<const core::SocketAddress> addresses,
                                                                   Ms within) {
      auto tcp = connect(addresses, within);
      if (tcp) live->hold((*tcp)->fd());
      return tcp;
    };
    const PushTiming& t = links.timing;
    const transport::WebSocketDialOptions options{
        .message_max = kMessageMax,
        .dial_timeout = t.dial_timeout,
        .headers = {{*transport::HeaderName::make("Authorization"), bearer.header()}},
        .exact_reads = true,
    };
    Ms backoff = t.initial_backoff;
    while (!stop->load()) {
      // One channel, dialled and read until it drops. One that throws fails
      // alone: it is logged, and the thread redials after the back-off.
      bool ends = false;
      if (!qorv::log::run_pass("push channel", [&] { ends = !run_channel(dialer, options, backoff); }))
        live->release();
      if (ends || !wait(backoff)) return;
      // For example, with a start of 1 s and a cap of 30 s the waits between failing dials go 1,
      // 2, 4, 8, 16, 30, 30 s.
      backoff = std::min(backoff * 2, t.backoff_cap);
    }
  }
};

transport::WebSocketDialer complete(transport::WebSocketDialer dialer,
                                    std::shared_ptr<const hostnet::BindState> bypass) {
  // Only the missing parts of the dialer come from push_dialer; when all three are set, none is
  // built.
  if (dialer.resolve && dialer.connect && dialer.tls) return dialer;
  auto daemon = push_dialer(std::move(bypass));
  if (!dialer.resolve) dialer.resolve = std::move(daemon.resolve);
  if (!dialer.connect) dialer.connect = std::move(daemon.connect);
  if (!dialer.tls) dialer.tls = std::move(daemon.tls);
  return dialer;
}

}  // namespace

std::optional<BearerValue> BearerValue::make(std::string_view secret) {
  auto value = transport::HeaderValue::make("Bearer " + std::string(secret));
  if (!value) return std::nullopt;
  return BearerValue(std::move(*value));
}

transport::WebSocketDialer push_dialer(std::shared_ptr<const hostnet::BindState> bypass) {
  transport::WebSocketDialer d;
  d.resolve = [](const std::string& host, std::uint16_t port) { return access::resolve_host_with_timeout(host, port); };
  d.connect = [bypass = std::move(bypass)](std::span<const core::SocketAddress> addresses, Ms within) {
    return access::connect_any_within(addresses, within, bypass.get());
  };
  // If the TLS context cannot be created, d.tls stays empty.
  if (auto tls = transport::TlsContext::create(access::shared_tls_config())) d.tls = *tls;
  return d;
}

std::unique_ptr<PushChannel> PushChannel::start(std::string_view url, std::string_view secret, PushLinks links) {
  // A URL that is not wss or a secret that is not a valid header value starts no thread and
  // returns null.
  if (!url.starts_with("wss://")) {
    QORV_WARN(kPushTarget, "push: the connect answer named no wss channel; not dialling");
    return nullptr;
  }
  auto bearer = BearerValue::make(secret);
  if (!bearer) {
    QORV_WARN(kPushTarget, "push: the session secret is not a valid header value; not dialling");
    return nullptr;
  }
  links.dialer = complete(std::move(links.dialer), links.bypass);
  auto [tx, rx] = core::bounded_channel<std::string>(kFrameQueue);
  auto state = std::make_shared<State>();
  state->frames = std::move(rx);
  auto body = std::make_shared<Thread>(
      Thread{std::string(url), std::move(*bearer), std::move(links), std::move(tx), state->stop, state->live});
  auto started = core::spawn("qorv-push", [body] { body->run(); });
  if (!started) {
    QORV_ERROR(kPushTarget, "push: could not start the channel thread", {"error", started.error().message()});
    return nullptr;
  }
  state->thread = std::move(*started);
  return std::unique_ptr<PushChannel>(new PushChannel(std::move(state)));
}

PushChannel::~PushChannel() {
  // The order matters: the stop flag first, then closing the queue so a blocked send fails, then
  // shutting the socket so a read or handshake ends, and only then the join.
  state_->stop->store(true);
  state_->frames.close();
  state_->live->stop();
  state_->thread.join();
}

std::vector<std::string> PushChannel::take_frames() {
  auto waiting = state_->frames.drain();
  return {std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end())};
}

void act_on_push_frames(PushChannel* channel, const PushActions& actions) {
  if (!channel) return;
  for (const std::string& text : channel->take_frames()) {
    auto frame = client::read_frame(text);
    if (!frame) continue;
    if (frame->t == "budget_low") {
      if (actions.budget_low) actions.budget_low();
    } else if (frame->t == "revoked") {
      // A revoked frame with reason quota_exceeded runs the quota action, and any other reason
      // reconnects in place. Unreadable frames, unknown types and unset actions are skipped.
      const auto& act = frame->reason == "quota_exceeded" ? actions.quota_exceeded : actions.reconnect_in_place;
      if (act) act();
    }
  }
}

void start_push_channel(LinuxHost& host, std::string_view url, std::string_view secret, PushLinks links) {
  // The old channel stops first, so at most one runs per host; a failed start leaves host.push
  // empty.
  stop_push_channel(host);
  if (!links.bypass && host.access) links.bypass = host.access->bypass();
  host.push = PushChannel::start(url, secret, std::move(links));
}

void stop_push_channel(LinuxHost& host) { host.push.reset(); }

}  // namespace qorv::service::session
