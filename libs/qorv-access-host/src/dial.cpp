/*
 * Turns one engine request and its route into a layered connection over a TCP stream the caller
 * supplies, then runs the HTTP exchange or the WebSocket upgrade on it. Dial::start checks the
 * route and fixes the names and TLS contexts: the ordinary context, a pinned one for relays and
 * edges, and an ECH one for direct routes given a list. connect forms the request before
 * open_layers stacks the idle guard, the edge's TLS and WebSocket, the relay's TLS and CONNECT
 * tunnel, and the backend's TLS. send, reuse and upgrade use the resulting session_. The shared
 * IdleState links the guard to the dial: it switches the time-out off and on and reports whether
 * that time-out, not the deadline, ended a read.
 */
#include "qorv-access-host/dial.hpp"

#include <cerrno>

#include "qorv-core/encoding.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::accesshost {
namespace {

constexpr std::string_view kDialLogTarget = "qorv::engine::dial";

using transport::Deadline;
using transport::StreamPtr;
using transport::TransportError;
using transport::TransportErrorKind;

// The layer or step a failure came from; it prefixes the error message and decides the failure
// code of some error kinds.
enum class Stage { outer_tls, upgrade, relay_tls, connect, backend_tls, request };

// The TCP connection as the dial's sessions see it: every read is bounded
// by the idle time-out counted from the last bytes received, and says so
// when that bound, not the caller's deadline, ran out.
class IdleGuard final : public transport::ByteStream {
 public:
  // The idle clock starts here, so the first read's bound counts from when the layers begin to
  // open.
  IdleGuard(StreamPtr inner, std::chrono::milliseconds idle, std::shared_ptr<Dial::IdleState> state)
      : inner_(std::move(inner)), idle_(idle), state_(std::move(state)), last_rx_(transport::Clock::now()) {}

  // With the guard active, a read waits until the earlier of the caller's deadline and last_rx_ +
  // idle_. Example: idle 8000 ms, last bytes 3 s ago, deadline 20 s away: the read waits at most 5
  // s, and a time-out then sets fired.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    // Inactive (a sent-once request once written, a kept session, an open channel): only the
    // caller's deadline bounds the read.
    if (!state_->active) return inner_->read_some(out, deadline);
    // reuse raises restart, so a kept connection's wait between requests is not counted against
    // the next answer.
    if (state_->restart) {
      state_->restart = false;
      last_rx_ = transport::Clock::now();
    }
    const auto idle_end = last_rx_ + idle_;
    auto n = inner_->read_some(out, std::min(deadline, idle_end));
    // Only a read that returned bytes resets the clock; end of stream leaves it.
    if (n && *n > 0) last_rx_ = transport::Clock::now();
    // fired is set only when the idle end came strictly before the deadline, so a time-out where
    // both coincide is reported as the deadline.
    if (!n && n.error().kind == TransportErrorKind::timed_out && idle_end < deadline) state_->fired = true;
    return n;
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    return inner_->write_all(data, deadline);
  }
  void shutdown_send() override { inner_->shutdown_send(); }

 private:
  StreamPtr inner_;
  std::chrono::milliseconds idle_;
  std::shared_ptr<Dial::IdleState> state_;
  transport::Clock::time_point last_rx_;
};

// The backend session as one exchange sees it: the exchange writes the whole
// request before its first read, so that read marks the request written.
class WrittenMark final : public transport::ByteStream {
 public:
  // Holds a reference, so it must not outlive the session it wraps.
  WrittenMark(transport::ByteStream& inner, std::function<void()> on_written)
      : inner_(inner), on_written_(std::move(on_written)) {}
  // on_written_ runs once, just before the first read; every later read passes straight through.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    if (!written_) {
      written_ = true;
      on_written_();
    }
    return inner_.read_some(out, deadline);
  }
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    return inner_.write_all(data, deadline);
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  // Copied into a failed exchange's error, so the caller knows whether the request had left.
  bool written() const { return written_; }

 private:
  transport::ByteStream& inner_;
  std::function<void()> on_written_;
  bool written_ = false;
};

// The relay session's records as the edge's WebSocket carries them: each
// write goes out in binary messages of at most 16384 bytes.
class PieceStream final : public transport::ByteStream {
 public:
  static constexpr std::size_t kPiece = 16384;
  explicit PieceStream(StreamPtr inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    return inner_->read_some(out, deadline);
  }
  // Example: 40000 bytes go out as messages of 16384, 16384 and 7232 bytes. The first failed write
  // returns its error and nothing after it is sent; empty data sends nothing.
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    while (!data.empty()) {
      auto piece = data.first(std::min(data.size(), kPiece));
      if (auto w = inner_->write_all(piece, deadline); !w) return w;
      data = data.subspan(piece.size());
    }
    return {};
  }
  void shutdown_send() override { inner_->shutdown_send(); }

 private:
  StreamPtr inner_;
};

// The stage matters only for HTTP, head-size and WebSocket errors: during CONNECT or the edge
// upgrade they mean the relay or edge refused, elsewhere a protocol fault.
DialFailure failure_of(const TransportError& e, Stage stage, bool idle_fired) {
  switch (e.kind) {
    case TransportErrorKind::timed_out:
      return idle_fired ? DialFailure::idle : DialFailure::deadline;
    case TransportErrorKind::io:
      // Only ECONNREFUSED counts as refused; any other errno is a connection failure.
      return e.sys.value() == ECONNREFUSED ? DialFailure::refused : DialFailure::connection;
    case TransportErrorKind::closed:
    case TransportErrorKind::host_not_found:
      return DialFailure::connection;
    case TransportErrorKind::tls:
    case TransportErrorKind::pin_mismatch:
    case TransportErrorKind::bad_certificate:
      return DialFailure::tls;
    case TransportErrorKind::invalid_dns_name:
    case TransportErrorKind::http:
    case TransportErrorKind::head_too_large:
      return stage == Stage::connect ? DialFailure::relay_refused : DialFailure::protocol;
    case TransportErrorKind::body_too_large:
      return DialFailure::too_large;
    case TransportErrorKind::websocket:
      return stage == Stage::upgrade ? DialFailure::relay_refused : DialFailure::protocol;
    case TransportErrorKind::refused:
      return DialFailure::relay_refused;
  }
  // Reached only for a kind that no case handles.
  return DialFailure::connection;
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::outer_tls: return "edge session";
    case Stage::upgrade: return "edge upgrade";
    case Stage::relay_tls: return "relay session";
    case Stage::connect: return "CONNECT";
    case Stage::backend_tls: return "backend session";
    case Stage::request: return "request";
  }
  return "dial";
}

// Every error starts with ECH not offered and no retry list; the ECH path in open_layers and
// send_request overwrite these. Example message: "relay session: " followed by the transport's
// text.
DialError error_of(const TransportError& e, Stage stage, bool idle_fired) {
  return DialError{failure_of(e, stage, idle_fired), EchOutcome::not_offered, {},
                   std::string(stage_name(stage)) + ": " + e.message()};
}

// None when the text is no valid server name; start turns a missing relay, outer or backend name
// into a protocol failure.
std::optional<transport::ServerName> name_of(std::string_view text) {
  auto n = transport::ServerName::parse(text);
  if (!n) return std::nullopt;
  return *n;
}

bool same_name(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

// The Host header's text: an IPv6 literal in brackets.
std::string authority_of(const transport::ServerName& name) {
  if (name.is_ip() && name.text().find(':') != std::string::npos) return "[" + name.text() + "]";
  return name.text();
}

bool is_channel(const access::EngineRequest& request) { return request.endpoint == client::endpoint::session_ws; }

// The session channel's upgrade request: the client sets the upgrade's own
// headers, so the caller's copies of them are dropped.
struct Upgrade {
  transport::RequestTarget target;
  transport::HeaderValue host;
  transport::WebSocketOptions options;
};

// A path, Host value or header the transport rejects fails with a protocol error. cap bounds each
// message and the body of a refusal answer alike.
std::expected<Upgrade, DialError> upgrade_request(const access::EngineRequest& request,
                                                  const transport::ServerName& backend, std::uint32_t cap) {
  auto target = transport::RequestTarget::make(request.path);
  auto host = transport::HeaderValue::make(authority_of(backend));
  if (!target || !host)
    return std::unexpected(DialError{DialFailure::protocol, EchOutcome::not_offered, {}, "bad upgrade request"});
  Upgrade u{*target, *host, {}};
  u.options.message_max = cap;
  u.options.answer.body_max = cap;  // a declined upgrade's answer is passed on like any answer
  u.options.exact_reads = true;
  for (const auto& [name, value] : request.headers) {
    // Matched case-insensitively, so "HOST" or "Sec-WebSocket-Key" from the caller are dropped
    // too.
    if (same_name(name, "host") || same_name(name, "connection") || same_name(name, "upgrade") ||
        same_name(name, "sec-websocket-key") || same_name(name, "sec-websocket-version"))
      continue;
    auto n = transport::HeaderName::make(name);
    auto v = transport::HeaderValue::make(value);
    if (!n || !v) return std::unexpected(DialError{DialFailure::protocol, EchOutcome::not_offered, {}, "bad header"});
    u.options.headers.push_back({*n, *v});
  }
  return u;
}

}  // namespace

// Errors on an open channel's traffic are mapped as request-stage errors with no idle firing,
// since an open channel runs without the idle time-out.
DialFailure channel_failure(const transport::TransportError& error) {
  return failure_of(error, Stage::request, false);
}

// Opens nothing: it checks the route and fixes the connect host, names and contexts. A name that
// does not parse fails with protocol, a pin that does not decode or build fails with tls, an edge
// without a pin is unformable.
std::expected<Dial, DialFailure> Dial::start(const access::DialRoute& route, const access::EngineRequest& request,
                                             const EngineTls& tls, const std::optional<std::string>& ech_list) {
  Dial d;
  d.route_ = route;
  d.request_ = request;
  d.answer_cap_ = client::build_api_request(request.endpoint).answer_cap;
  d.ordinary_ = tls.context;

  // Dereferences the pin; both callers check that it is set first.
  auto pinned = [](const std::optional<std::string>& pin)
      -> std::expected<std::shared_ptr<const transport::TlsContext>, DialFailure> {
    auto bytes = decode_pin(*pin);
    if (!bytes) return std::unexpected(DialFailure::tls);
    auto ctx = pinned_tls_config(*bytes);
    if (!ctx) return std::unexpected(DialFailure::tls);
    return *ctx;
  };

  if (const auto* direct = std::get_if<access::DirectRoute>(&route)) {
    d.connect_host_ = direct->host;
    d.backend_name_ = name_of(direct->host);
    // ECH is set up only when the route asks for it and a list is given. A list that does not
    // parse leaves the dial without ECH silently; a context that cannot be built is logged and the
    // dial goes on without ECH.
    if (direct->use_ech && ech_list) {
      if (auto config = transport::ech_config_from_base64(*ech_list)) {
        auto ctx = transport::EchTlsContext::create(tls.client_config(), *config);
        if (ctx)
          d.ech_context_ = *ctx;
        else
          QORV_INFO(kDialLogTarget, "the ECH configuration was refused; dialling without ECH",
                    {"error", ctx.error().message()});
      }
    }
  } else if (const auto* fronted = std::get_if<access::FrontedRoute>(&route)) {
    d.connect_host_ = fronted->host;
    d.backend_name_ = name_of(fronted->host);
  } else if (const auto* relayed = std::get_if<access::RelayedRoute>(&route)) {
    // The TCP connection goes to the relay's address and port, its TLS is checked against
    // tls_name, and the backend's name is the host part of the target.
    d.connect_host_ = relayed->address;
    d.connect_port_ = relayed->port;
    d.relay_name_ = name_of(relayed->tls_name);
    d.backend_name_ = name_of(access::target_host(relayed->target));
    if (!d.relay_name_) return std::unexpected(DialFailure::protocol);
    if (relayed->pin) {
      auto ctx = pinned(relayed->pin);
      if (!ctx) return std::unexpected(ctx.error());
      d.relay_context_ = *ctx;
    } else {
      // A relay with no pin is trusted by the ordinary roots.
      d.relay_context_ = tls.context;
    }
  } else {
    // Any other route is an edge route.
    const auto& edge = std::get<access::EdgeRoute>(route);
    if (!edge.pin) return std::unexpected(DialFailure::unformable);
    d.connect_host_ = edge.host;
    // Only edge routes set an idle limit here: 8000 ms.
    d.idle_ = std::chrono::milliseconds(8000);
    d.outer_name_ = name_of(edge.host);
    d.relay_name_ = name_of(edge.inner_name);
    d.backend_name_ = name_of(access::target_host(edge.target));
    if (!d.outer_name_ || !d.relay_name_) return std::unexpected(DialFailure::protocol);
    auto ctx = pinned(edge.pin);
    if (!ctx) return std::unexpected(ctx.error());
    d.relay_context_ = *ctx;
    // Checked now so that open_layers can build the edge's Host and path without checking them
    // again.
    if (!transport::RequestTarget::make(edge.path) || !transport::HeaderValue::make(edge.host))
      return std::unexpected(DialFailure::protocol);
  }
  // Every route needs a backend name for the backend session and the Host header.
  if (!d.backend_name_) return std::unexpected(DialFailure::protocol);
  return d;
}

// Each layer takes ownership of the stream below it, so on any failure the TCP stream is gone. The
// order is fixed: idle guard, edge TLS and WebSocket, relay TLS and CONNECT, then the backend's
// TLS.
std::expected<StreamPtr, DialError> Dial::open_layers(StreamPtr tcp, Deadline deadline, EchOutcome& ech) {
  idle_state_ = std::make_shared<IdleState>();
  // A reference, so each error_of call reads the flag as it stands at that failure.
  const bool& idle_fired = idle_state_->fired;
  StreamPtr stream = std::make_unique<IdleGuard>(std::move(tcp), idle_, idle_state_);

  // An access edge: TLS to the edge, then the WebSocket whose binary
  // messages carry the relay's session.
  if (const auto* edge = std::get_if<access::EdgeRoute>(&route_)) {
    // The edge's own session uses the ordinary trust; the pinned context checks the relay session
    // carried inside its WebSocket.
    auto outer = transport::open_tls(std::move(stream), ordinary_, *outer_name_, deadline);
    if (!outer) return std::unexpected(error_of(outer.error(), Stage::outer_tls, idle_fired));
    transport::WebSocketOptions options;
    options.message_max = kEdgeMessageMax;
    auto ws = transport::WebSocketClient::open(std::move(*outer), *transport::HeaderValue::make(edge->host),
                                               *transport::RequestTarget::make(edge->path), options, deadline);
    if (!ws) return std::unexpected(error_of(ws.error(), Stage::upgrade, idle_fired));
    stream = std::make_unique<PieceStream>(transport::as_byte_stream(std::move(*ws)));
  }

  // A relay: its session, then the CONNECT tunnel to the target.
  if (relay_context_) {
    auto relay = transport::open_tls(std::move(stream), relay_context_, *relay_name_, deadline);
    if (!relay) return std::unexpected(error_of(relay.error(), Stage::relay_tls, idle_fired));
    const std::string& target = std::holds_alternative<access::RelayedRoute>(route_)
                                    ? std::get<access::RelayedRoute>(route_).target
                                    : std::get<access::EdgeRoute>(route_).target;
    auto authority = transport::HeaderValue::make(target);
    if (!authority) return std::unexpected(DialError{DialFailure::relay_refused, EchOutcome::not_offered, {}, "bad target"});
    // The tunnel is opened on the relay session in place, and that session then carries the
    // backend's bytes.
    if (auto t = transport::open_connect_tunnel(**relay, *authority, deadline, 8191, true); !t)
      return std::unexpected(error_of(t.error(), Stage::connect, idle_fired));
    stream = std::move(*relay);
  }

  if (ech_context_) {
    auto session = transport::open_tls_ech(std::move(stream), ech_context_, *backend_name_, deadline);
    if (!session) {
      DialError e = error_of(session.error().error, Stage::backend_tls, idle_fired);
      // Any failure of the ECH handshake other than the deadline or the idle bound is reported as
      // tls.
      e.code = e.code == DialFailure::deadline || e.code == DialFailure::idle ? e.code : DialFailure::tls;
      const auto& retry = session.error().retry_configs;
      // Retry configurations that parse give rejected_with_list and are handed back; otherwise an
      // error text containing "ech" in any case gives rejected_without_list; otherwise
      // not_rejected.
      if (retry && transport::ech_config_from_bytes(*retry)) {
        e.ech = EchOutcome::rejected_with_list;
        e.retry_list = *retry;
      } else if (core::ascii_lower(e.detail).find("ech") != std::string::npos) {
        e.ech = EchOutcome::rejected_without_list;
      } else {
        e.ech = EchOutcome::not_rejected;
      }
      return std::unexpected(std::move(e));
    }
    ech = EchOutcome::accepted;
    return std::move(*session);
  }
  auto session = transport::open_tls(std::move(stream), ordinary_, *backend_name_, deadline);
  if (!session) return std::unexpected(error_of(session.error(), Stage::backend_tls, idle_fired));
  return std::move(*session);
}

// Host comes from the backend name (an IPv6 literal bracketed), and the caller's Host and
// Content-Length are dropped. A method, path or Host the transport rejects makes the request
// unformable; a bad caller header gives a connection failure.
std::expected<transport::HttpRequest, DialError> Dial::http_request() const {
  auto method = transport::Method::make(request_.method);
  auto target = transport::RequestTarget::make(request_.path);
  auto host = transport::HeaderValue::make(authority_of(*backend_name_));
  if (!method || !target || !host)
    return std::unexpected(DialError{DialFailure::unformable, EchOutcome::not_offered, {}, "request cannot be formed"});
  transport::HttpRequest http{*method, *target, *host, {}, request_.body};
  for (const auto& [name, value] : request_.headers) {
    if (same_name(name, "host") || same_name(name, "content-length")) continue;
    auto n = transport::HeaderName::make(name);
    auto v = transport::HeaderValue::make(value);
    if (!n || !v) return std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "bad header"});
    http.headers.push_back({*n, *v});
  }
  return http;
}

std::expected<DialAnswer, DialError> Dial::send_request(const transport::HttpRequest& http, EchOutcome ech,
                                                         Deadline deadline, const Written& written) {
  transport::HttpLimits limits;
  limits.body_max = answer_cap_;
  const bool once = client::sent_once(request_.endpoint);
  // The request is written in full before this runs, so a sent-once endpoint loses its idle bound
  // only once it can no longer be sent again.
  WrittenMark mark(*session_, [&] {
    // Silence from a backend that is slow to act on such a request is no
    // reason to give up on it: it cannot be sent again.
    if (once) idle_state_->active = false;
    if (written) written();
  });
  auto answer = transport::http_exchange(mark, http, limits, deadline);
  if (!answer) {
    // A failed exchange drops the session, so neither send nor reuse can use it afterwards.
    session_.reset();
    auto e = error_of(answer.error(), Stage::request, idle_state_->fired);
    e.ech = ech;
    e.written = mark.written();
    return std::unexpected(std::move(e));
  }
  // The connection stays open for another request unless the server said
  // otherwise or the body ran until the connection closed.
  auto connection = answer->header("connection");
  // Example: an answer with Content-Length and no Connection header keeps the session.
  // "Connection: Close", or an answer with neither length header, drops it. The test looks for
  // "close" anywhere in the lower-cased value.
  const bool delimited = answer->header("content-length") || answer->header("transfer-encoding");
  if (!delimited || (connection && core::ascii_lower(*connection).find("close") != std::string::npos))
    session_.reset();
  else
    idle_state_->active = false;  // an open connection waits without a time-out of the dial's own
  access::HttpAnswer out{static_cast<std::uint16_t>(answer->status), std::move(answer->headers),
                         std::move(answer->body)};
  return DialAnswer{std::move(out), ech};
}

// connect and send in one step; an error of either is returned as it is.
std::expected<DialAnswer, DialError> Dial::exchange(StreamPtr tcp, Deadline deadline, const Written& written) {
  auto ech = connect(std::move(tcp), deadline);
  if (!ech) return std::unexpected(std::move(ech.error()));
  return send(*ech, deadline, written);
}

// Leaves session_ open; send or upgrade must follow. The request is checked first, so one that
// cannot be formed costs no handshakes.
std::expected<EchOutcome, DialError> Dial::connect(StreamPtr tcp, Deadline deadline) {
  // The request first: one that cannot be formed never opens a session.
  if (is_channel(request_)) {
    if (auto u = upgrade_request(request_, *backend_name_, answer_cap_); !u) return std::unexpected(u.error());
  } else if (auto http = http_request(); !http) {
    return std::unexpected(http.error());
  }
  // not_rejected until open_layers raises it to accepted on a completed ECH handshake.
  EchOutcome ech = offers_ech() ? EchOutcome::not_rejected : EchOutcome::not_offered;
  auto session = open_layers(std::move(tcp), deadline, ech);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);
  return ech;
}

// Builds the request again from request_, so send works only after a connect that succeeded.
std::expected<DialAnswer, DialError> Dial::send(EchOutcome ech, Deadline deadline, const Written& written) {
  if (!session_) return std::unexpected(DialError{DialFailure::connection, ech, {}, "no session"});
  auto http = http_request();
  if (!http) return std::unexpected(http.error());
  return send_request(*http, ech, deadline, written);
}

// Uses the session a previous exchange kept open. ECH is reported as accepted when offered, as a
// kept session exists only after its handshake succeeded.
std::expected<DialAnswer, DialError> Dial::reuse(const access::EngineRequest& request, Deadline deadline,
                                                  const Written& written) {
  if (!session_) return std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "not reusable"});
  request_ = request;
  answer_cap_ = client::build_api_request(request.endpoint).answer_cap;
  auto http = http_request();
  if (!http) return std::unexpected(http.error());
  // The idle guard goes back on with its clock restarted for the new answer.
  idle_state_->active = true;
  idle_state_->restart = true;
  return send_request(*http, offers_ech() ? EchOutcome::accepted : EchOutcome::not_offered, deadline, written);
}

// connect then upgrade; errors pass through unchanged.
std::expected<Dial::Channel, DialError> Dial::open_channel(StreamPtr tcp, Deadline deadline) {
  auto sessions = connect(std::move(tcp), deadline);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  return upgrade(deadline);
}

std::expected<Dial::Channel, DialError> Dial::upgrade(Deadline deadline) {
  if (!session_) return std::unexpected(DialError{DialFailure::connection, EchOutcome::not_offered, {}, "no session"});
  auto u = upgrade_request(request_, *backend_name_, answer_cap_);
  if (!u) return std::unexpected(u.error());
  transport::HttpResponse refusal;
  u->options.refusal = &refusal;
  // session_ moves into the WebSocket client, so send and reuse fail afterwards with "no session".
  auto ws = transport::WebSocketClient::open(std::move(session_), u->host, u->target, u->options, deadline);
  if (!ws) {
    // A declined upgrade with a status becomes an ordinary answer in the Channel, not an error;
    // only a failure without a status is reported as a request-stage error.
    if (refusal.status != 0)
      return Channel{access::HttpAnswer{static_cast<std::uint16_t>(refusal.status), std::move(refusal.headers),
                                        std::move(refusal.body)}};
    return std::unexpected(error_of(ws.error(), Stage::request, idle_state_->fired));
  }
  idle_state_->active = false;  // an open channel has no idle time-out
  return Channel{std::move(*ws)};
}

}  // namespace qorv::accesshost
